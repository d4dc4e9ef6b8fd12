// Text checks shared by the core and the account service: ASCII digits and one UTF-8 decoder,
// so that both read untrusted text by the same rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vornitel::common {

// True for a non-empty text of ASCII digits only.
bool all_digits(std::string_view text);

// One code point and how many bytes it took.
struct Utf8Char {
  char32_t value;
  std::size_t length;
};

// The code point that starts at text[at]; nothing for a truncated, malformed or overlong
// sequence, a surrogate, a value above U+10FFFF, or `at` at or past the end.
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at);

} // namespace vornitel::common
