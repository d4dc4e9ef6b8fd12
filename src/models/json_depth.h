// How deeply a JSON text nests, measured without recursion, so that text from outside (provider
// answers, call envelopes, command arguments) is refused before anything walks it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornitel::models {

// Deepest nesting of arrays and objects accepted in any JSON text from outside. Real answers
// and calls nest a handful of levels. The JSON library writes (and compares, and copies)
// documents recursively, so a line nested 100,000 levels deep would overflow a thread's stack
// the moment it is echoed back.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// True when no array or object in `text` opens more than `limit` levels deep (the outermost
// value is level 1; brackets inside strings do not count). Meant for text about to be parsed:
// on malformed text the answer is merely safe, and the parser refuses that text anyway.
bool nesting_within(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// The cause given when nesting_within refuses a text: "JSON nested deeper than 256 levels".
std::string too_deep_cause(std::size_t limit = MAX_JSON_DEPTH);

} // namespace vornitel::models
