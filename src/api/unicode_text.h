// Unicode-aware trimming and upper-casing for keywords and provider names, without ICU.
#pragma once

#include <string>
#include <string_view>

namespace vornitel::api {

// Removes Unicode White_Space (ASCII spaces and controls 09-0D, NEL, NBSP, the U+2000 block,
// line/paragraph separators, narrow NBSP, U+205F and the ideographic space U+3000) from both
// ends. Invalid UTF-8 is never treated as space.
std::string_view trim_unicode(std::string_view text);

// Full upper-case mapping for the scripts stock names and keywords use: ASCII, Latin-1
// (with ß -> "SS", ÿ -> Ÿ, µ -> Μ), Latin Extended-A (with ı -> I, ſ -> S, ŉ -> ʼN), Greek
// (with final sigma and accented vowels) and Cyrillic, and full-width Latin (ａ -> Ａ).
// Everything else, CJK included, is copied unchanged, as are invalid UTF-8 bytes.
std::string to_upper_unicode(std::string_view text);

} // namespace vornitel::api
