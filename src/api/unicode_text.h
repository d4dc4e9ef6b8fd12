// Unicode-aware trimming and upper-casing for keywords and provider names, without ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornitel::api {

// Unicode White_Space is ASCII spaces and controls 09-0D, NEL, NBSP, U+1680, the U+2000 block,
// line/paragraph separators, narrow NBSP, U+205F and the ideographic space U+3000. Invalid
// UTF-8 is never treated as space.

// Byte length of the white-space character that `text` starts with, else 0.
std::size_t white_space_length(std::string_view text);

// Removes white space from both ends.
std::string_view trim_unicode(std::string_view text);

// The fields between runs of white space; leading and trailing white space is ignored.
std::vector<std::string_view> split_at_white_space(std::string_view text);

// Full upper-case mapping for the scripts stock names and keywords use: ASCII, Latin-1
// (with ß -> "SS", ÿ -> Ÿ, µ -> Μ), Latin Extended-A (with ı -> I, ſ -> S, ŉ -> ʼN), Greek
// (with final sigma and accented vowels) and Cyrillic, and full-width Latin (ａ -> Ａ).
// Everything else, CJK included, is copied unchanged, as are invalid UTF-8 bytes.
std::string to_upper_unicode(std::string_view text);

} // namespace vornitel::api
