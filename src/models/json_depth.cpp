// A single pass over the text with a counter: no stack, no allocation, linear time.
#include "models/json_depth.h"

namespace vornitel::models {

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
    case '"':
      in_string = true;
      break;
    case '[':
    case '{':
      if (++depth > limit) {
        return false;
      }
      break;
    case ']':
    case '}':
      // A stray closer only makes the text malformed; the parser refuses it.
      if (depth > 0) {
        --depth;
      }
      break;
    default:
      break;
    }
  }
  return true;
}

std::string too_deep_cause(std::size_t limit) {
  return "JSON nested deeper than " + std::to_string(limit) + " levels";
}

} // namespace vornitel::models
