// UTF-8 decoding just deep enough for trimming and upper-casing.
#include "api/unicode_text.h"

#include <cstdint>

#include "common/text.h"

namespace vornitel::api {

namespace {

constexpr char32_t INVALID = 0xFFFFFFFF;

// Decodes the code point starting at text[i]; `len` receives its byte length (1 for an
// invalid byte, which the callers then copy through unchanged).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto c = common::decode_utf8_at(text, i);
  len = c ? c->length : 1;
  return c ? c->value : INVALID;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool odd(char32_t cp) { return (cp & 1) != 0; }
bool even(char32_t cp) { return (cp & 1) == 0; }

// Simple (one-to-one) upper-case mapping of the covered blocks; unmapped code points return
// themselves. The few one-to-many mappings are handled by the caller.
char32_t upper_simple(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') {
    return cp - 0x20;
  }
  if (cp < 0x80) {
    return cp;
  }
  // Latin-1 Supplement
  if (cp == 0xB5) {
    return 0x39C; // micro sign -> Greek capital mu
  }
  if ((cp >= 0xE0 && cp <= 0xFE) && cp != 0xF7) {
    return cp - 0x20;
  }
  if (cp == 0xFF) {
    return 0x178;
  }
  // Latin Extended-A: mostly capital/small pairs; which member is small flips after 0x0138
  // and again after 0x0149.
  if (cp >= 0x100 && cp <= 0x17F) {
    if (cp == 0x131) {
      return 'I';
    }
    if (cp == 0x17F) {
      return 'S';
    }
    if ((cp <= 0x137 && odd(cp) && cp != 0x131) || (cp >= 0x139 && cp <= 0x148 && even(cp)) ||
        (cp >= 0x14A && cp <= 0x177 && odd(cp)) || (cp >= 0x179 && cp <= 0x17E && even(cp))) {
      return cp - 1;
    }
    return cp;
  }
  // Greek
  if (cp >= 0x370 && cp <= 0x3FF) {
    if (cp >= 0x3B1 && cp <= 0x3CB && cp != 0x3C2) {
      return cp - 0x20;
    }
    switch (cp) {
    case 0x3C2:
      return 0x3A3; // final sigma
    case 0x3AC:
      return 0x386;
    case 0x3AD:
    case 0x3AE:
    case 0x3AF:
      return cp - 0x25;
    case 0x3CC:
      return 0x38C;
    case 0x3CD:
    case 0x3CE:
      return cp - 0x3F;
    default:
      return cp;
    }
  }
  // Cyrillic
  if (cp >= 0x430 && cp <= 0x44F) {
    return cp - 0x20;
  }
  if (cp >= 0x450 && cp <= 0x45F) {
    return cp - 0x50;
  }
  if (cp >= 0x460 && cp <= 0x52F) {
    if (cp == 0x4CF) {
      return 0x4C0;
    }
    if ((cp <= 0x481 && odd(cp)) || (cp >= 0x48A && cp <= 0x4BF && odd(cp)) ||
        (cp >= 0x4C1 && cp <= 0x4CE && even(cp)) || (cp >= 0x4D0 && odd(cp))) {
      return cp - 1;
    }
    return cp;
  }
  // Full-width Latin small letters
  if (cp >= 0xFF41 && cp <= 0xFF5A) {
    return cp - 0x20;
  }
  return cp;
}

} // namespace

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  std::size_t len = 0;
  const char32_t cp = decode_at(text, 0, len);
  return cp != INVALID && is_white_space(cp) ? len : 0;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (const std::size_t len = white_space_length(text.substr(begin))) {
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 0;
    const char32_t cp = decode_at(text, start, len);
    if (cp == INVALID || start + len != end || !is_white_space(cp)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t ws = white_space_length(text.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) {
        fields.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += ws;
    } else {
      if (start == std::string_view::npos) {
        start = i;
      }
      ++i;
    }
  }
  if (start != std::string_view::npos) {
    fields.push_back(text.substr(start));
  }
  return fields;
}

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    const char32_t cp = decode_at(text, i, len);
    if (cp == INVALID) {
      out.push_back(text[i]);
    } else if (cp == 0xDF) { // ß
      out += "SS";
    } else if (cp == 0x149) { // ŉ
      encode(0x2BC, out);
      out.push_back('N');
    } else if (cp == 0x390 || cp == 0x3B0) { // ΐ ΰ: base capital + dialytika + tonos
      encode(cp == 0x390 ? 0x399 : 0x3A5, out);
      encode(0x308, out);
      encode(0x301, out);
    } else {
      encode(upper_simple(cp), out);
    }
    i += len;
  }
  return out;
}

} // namespace vornitel::api
