// The page's file calls (see file_calls.h).
#include "shell/file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "models/models.h"

namespace vornitel::shell {

namespace {

using nlohmann::json;

// Checks a file call's arguments and turns them into a dialog request, then reads or writes the
// path the user picked. Bridge calls file_dialog_request first, on the thread that shows the
// dialog, and read_picked_file or write_picked_file later on a separate thread. Both return their
// result as compact JSON or a message, and give the page the file's name without its folder.
std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string base64(const std::string& bytes) {
  // Every 3 bytes or part of 3 become 4 characters, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes need 8 + 1 = 9; the resize below then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// A proposed name as a plain file name: no folders, no controls, not hidden, not too long.
std::string plain_file_name(std::string name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) ? '_' : c;
  }
  // Runs after the separators are replaced, so ../a.csv becomes .._a.csv and then _a.csv. A name
  // of dots alone ends up empty and gets the default name.
  while (!out.empty() && (out.front() == '.' || out.front() == ' ')) {
    out.erase(0, 1);
  }
  if (out.size() > 120) {
    std::size_t end = 120;
    // Steps back over UTF-8 continuation bytes so that no character is cut in half. With one ASCII
    // letter followed by three-byte characters, byte 120 lies inside the character starting at
    // 118, so the name is cut to 118 bytes.
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) {
      --end;
    }
    out.resize(end);
  }
  return out.empty() ? "vornitel.csv" : out;
}

// A missing argument and one of the wrong type both read as an empty string, which the callers
// replace with a default.
std::string text_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

lib::CommandOutcome failure(const char* what, const std::string& path, const std::string& why) {
  return {false, std::string(what) + base_name(path) + ": " + why};
}

} // namespace

bool is_file_call(std::string_view cmd) { return cmd == OPEN_FILE_CALL || cmd == SAVE_FILE_CALL; }

// Fails only for a save, when the text is missing or too large, so the user is not asked for a
// place first. save_text is left untouched for an open.
Result<FileDialogRequest> file_dialog_request(std::string_view cmd, const json& args,
                                              std::string& save_text) {
  FileDialogRequest request;
  request.save = cmd == SAVE_FILE_CALL;
  request.title = text_arg(args, "title").substr(0, 200);
  if (request.save) {
    const auto text = args.find("text");
    if (text == args.end() || !text->is_string()) {
      return fail("invalid args for command `" + std::string(cmd) + "`: missing string `text`");
    }
    if (text->get_ref<const std::string&>().size() > MAX_PICKED_FILE) {
      return fail("导出内容过大（最多 8 MiB）");
    }
    save_text = text->get<std::string>();
    request.suggested_name = plain_file_name(text_arg(args, "suggestedName"));
    if (request.title.empty()) {
      request.title = "导出";
    }
    request.filters = {
        {"CSV 表格 (*.csv)", {"*.csv", "*.CSV"}},
        {"所有文件",       {"*"}             },
    };
  } else {
    if (request.title.empty()) {
      request.title = "导入";
    }
    request.filters = {
        {"表格或文本 (*.csv, *.txt)", {"*.csv", "*.CSV", "*.txt", "*.TXT"}},
        {"所有文件",                   {"*"}                               },
    };
  }
  return request;
}

lib::CommandOutcome read_picked_file(const std::string& path) {
  constexpr const char* WHAT = "读取文件失败: ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failure(WHAT, path, std::strerror(errno));
  }
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file tested is the one read.
  // Folders and devices are refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(WHAT, path, "不是普通文件");
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // The reason is taken before close, which may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return failure(WHAT, path, why);
    }
    if (n == 0) {
      break;
    }
    // Counted while reading, before the append, so a file that grows meanwhile cannot pass the
    // limit. Exactly 8 MiB is still accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_PICKED_FILE) {
      ::close(fd);
      return failure(WHAT, path, "文件过大（最多 8 MiB）");
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  models::OrderedJson out = models::OrderedJson::object();
  out["cancelled"] = false;
  out["name"] = base_name(path);
  out["size"] = bytes.size();
  out["base64"] = base64(bytes);
  return {true, models::dump_compact(out)};
}

lib::CommandOutcome write_picked_file(const std::string& path, const std::string& text) {
  constexpr const char* WHAT = "保存文件失败: ";
  // An existing file is emptied at once; the mode applies only to a newly created one and is
  // reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return failure(WHAT, path, std::strerror(errno));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so each round continues from what is already written.
    // An empty text skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return failure(WHAT, path, why);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems, network ones among them, report a failed write only at close, so success is
  // not announced before it.
  if (::close(fd) != 0) {
    return failure(WHAT, path, std::strerror(errno));
  }
  models::OrderedJson out = models::OrderedJson::object();
  out["cancelled"] = false;
  out["name"] = base_name(path);
  out["size"] = text.size();
  return {true, models::dump_compact(out)};
}

} // namespace vornitel::shell
