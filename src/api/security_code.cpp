// Market prefix, Eastmoney id and query encoding of security codes.
#include "api/security_code.h"

namespace vornitel::api {

namespace {

// Both mappings below share this test so they agree: 920001 gives "bj" and "0.920001", while
// 900901 gives "sh" and "1.900901".
bool is_beijing_92(std::string_view code) { return code.starts_with("92"); }

} // namespace

std::string urlencoding_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xE4 is negative, and b >> 4 would index before
    // HEX.
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High four bits first: '&' is 0x26, so it becomes %26.
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0x0F]);
    }
  }
  return out;
}

std::string market_prefix(std::string_view code) {
  if (is_beijing_92(code)) {
    return "bj";
  }
  // front() is undefined on an empty view, so '\0' stands in and reaches the default.
  switch (code.empty() ? '\0' : code.front()) {
  case '4':
  case '8':
    return "bj";
  case '5':
  case '6':
  case '9':
    return "sh";
  case '7':
    return "sz";
  default: // 0-3, a non-digit, or an empty code
    return "sz";
  }
}

std::string eastmoney_secid(std::string_view code) {
  const char first = code.empty() ? '\0' : code.front();
  // Keep these digits equal to the "sh" cases of market_prefix, or the providers would be asked
  // about different markets.
  const bool shanghai = !is_beijing_92(code) && (first == '5' || first == '6' || first == '9');
  return std::string(shanghai ? "1." : "0.") + std::string(code);
}

} // namespace vornitel::api
