// Embedded page files: inflating, Content-Type and the AUTH_BASE substitution in config.js.
#include "shell/page_files.h"

#include <zlib.h>

#include "shell/content_policy.h"
#include "shell/embedded_files.h"

namespace vornitel::shell {

// Turns the gzip blobs compiled into the program into answers held in memory. The PageFiles
// constructor inflates each entry, puts the account address into config.js and stores the text by
// file name; get then looks names up and takes the Content-Type from the extension. Inflating
// counts as good only if the stream ends at exactly the recorded size: longer data runs out of
// output room and shorter data fails the total_out test.
std::optional<std::string> inflate_file(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  z_stream zs{};
  // 16 + MAX_WBITS: the blobs carry gzip framing. WebKit does not undo Content-Encoding on
  // custom-scheme responses, so the page must be served already inflated.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::nullopt;
  }
  zs.next_in = const_cast<Bytef*>(file.gz);
  zs.avail_in = static_cast<uInt>(file.gz_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  if (out.empty() && rc == Z_BUF_ERROR) {
    rc = inflate(&zs, Z_FINISH); // an empty file still has a stream end to read
  }
  const bool ok = rc == Z_STREAM_END && zs.total_out == file.size;
  inflateEnd(&zs);
  if (!ok) {
    return std::nullopt;
  }
  return out;
}

std::string_view mime_type(std::string_view name) {
  // The size test keeps the subtraction from wrapping on short names. The match is case-sensitive,
  // and "a.json" does not count as ".js" because its last three characters are "son".
  const auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) {
    return "text/html; charset=utf-8";
  }
  if (ends(".css")) {
    return "text/css; charset=utf-8";
  }
  if (ends(".js")) {
    return "text/javascript; charset=utf-8";
  }
  if (ends(".json")) {
    return "application/json";
  }
  if (ends(".png")) {
    return "image/png";
  }
  if (ends(".svg")) {
    return "image/svg+xml";
  }
  return "application/octet-stream";
}

std::string with_auth_base(std::string_view config_js, std::string_view auth_base) {
  constexpr std::string_view key = "AUTH_BASE:";
  std::size_t line_start = 0;
  while (line_start < config_js.size()) {
    std::size_t line_end = config_js.find('\n', line_start);
    if (line_end == std::string_view::npos) {
      line_end = config_js.size();
    }
    const std::string_view line = config_js.substr(line_start, line_end - line_start);
    const std::size_t indent = line.find_first_not_of(" \t");
    // The key must be the first thing after the indent, so a line starting with "//" is passed
    // over.
    if (indent != std::string_view::npos && line.substr(indent, key.size()) == key) {
      const std::size_t open = line.find('"', indent + key.size());
      const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
      if (close != std::string_view::npos) {
        // For a line `  AUTH_BASE: "x",` open is 13 and close is 15: both quotes stay and only x
        // is replaced. The address goes in verbatim, so it must not contain a quote or a
        // backslash.
        std::string out(config_js.substr(0, line_start + open + 1));
        out += auth_base;
        out += config_js.substr(line_start + close);
        return out;
      }
    }
    line_start = line_end + 1;
  }
  return std::string(config_js);
}

PageFiles::PageFiles(std::string_view auth_base, std::string& error)
    : policy_(content_security_policy(auth_base)) {
  for (std::size_t i = 0; i < PAGE_FILES_COUNT; ++i) {
    const EmbeddedFile& f = PAGE_FILES[i];
    auto text = inflate_file(f);
    if (!text) {
      error = std::string("the embedded file ") + f.name + " is damaged";
      // Drops the files already inflated, so get answers 404 to every path instead of serving half
      // a page.
      files_.clear();
      return;
    }
    if (std::string_view(f.name) == "config.js") {
      *text = with_auth_base(*text, auth_base);
    }
    files_.emplace(f.name, std::move(*text));
  }
}

Resource PageFiles::get(std::string_view path) const {
  // "/" becomes index.html and "//a.css" becomes a.css; what remains must equal a stored name
  // exactly.
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  if (path.empty()) {
    path = "index.html";
  }
  const auto it = files_.find(path);
  Resource r = it == files_.end()
                   ? Resource{404, "text/plain; charset=utf-8", "not found", {}}
                   : Resource{200, std::string(mime_type(it->first)), it->second, {}};
  r.headers.emplace_back("Content-Security-Policy", policy_);
  return r;
}

} // namespace vornitel::shell
