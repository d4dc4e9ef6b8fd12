// The files compiled into the app: the page (PAGE_FILES) and the window icon (ICON_FILES), each
// a gzip stream produced at build time by vornitel_embed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornitel::shell {

struct EmbeddedFile {
  const char* name;
  const unsigned char* gz;
  std::size_t gz_size;
  std::size_t size; // size after inflating
};

extern const EmbeddedFile PAGE_FILES[];
extern const std::size_t PAGE_FILES_COUNT;
extern const EmbeddedFile ICON_FILES[];
extern const std::size_t ICON_FILES_COUNT;

// The file's bytes, or nothing when the stream is damaged or not the announced size.
std::optional<std::string> inflate_file(const EmbeddedFile& file);

} // namespace vornitel::shell
