// Escaping of logged text.
#include "accountd/log_text.h"

#include <cstdio>

namespace vornitel::accountd {
namespace {

// Makes outside text fit for a log line: escape_for_log walks the bytes once, copies printable
// ASCII and valid UTF-8, and writes the rest and the backslash as escapes, asking utf8_sequence
// how many bytes belong together.
void hex_escape(std::string& out, unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  out += text;
}

// The length of the valid UTF-8 sequence at `i` (2 to 4 bytes), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // The smallest code point that needs each length. C3 A9 gives (3 << 6) | 0x29 = 0xe9, not below
  // 0x80, so the length is 2; C0 AF gives 0x2f, an overlong slash, and is refused.
  static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

} // namespace

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      hex_escape(out, b);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (const std::size_t len = utf8_sequence(text, i); len == 0) {
      // Only this byte is escaped and the scan goes on at the next, so a valid character after a
      // stray byte still gets through.
      hex_escape(out, b);
    } else if (len == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080..U+009F: the C1 controls, CSI among them.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += esc;
      i += 2;
      continue;
    } else {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    ++i;
  }
  return out;
}

} // namespace vornitel::accountd
