// The push configuration file and the page's edits of it (see push_config.h).
#include "lib/push_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace vornitel::lib {

namespace {

using nlohmann::json;

// Turns JSON into checked push targets and back, with one reader for both the stored file and the
// page's edit. load_push_config passes that reader no current configuration, so each entry must
// bring its own id; apply_push_edit passes the current one, so an entry with a known id starts
// from the stored target. save_push_config writes a configuration out without checking it again,
// so it relies on the reader having done so. Nothing is remembered between calls: a caller that
// edits has to load, apply and save as one sequence under its own lock.
constexpr const char* INVALID = "推送配置无效: ";

// Reads errno as it is at the moment of the call, so on error paths it has to run before close or
// unlink, which can overwrite it.
std::string errno_text() { return std::strerror(errno); }

std::string new_target_id() {
  std::random_device random;
  constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  std::uint32_t word = random();
  // One 32-bit draw gives eight hex digits, lowest four bits first: 0x1234abcd becomes "dcba4321".
  // Uniqueness is not checked here; read_targets refuses a repeated id.
  for (int i = 0; i < 8; ++i, word >>= 4) {
    id += HEX[word & 0xF];
  }
  return id;
}

bool printable_ascii(const std::string& s) {
  for (const char c : s) {
    // Bytes of non-ASCII text fail on either kind of platform: as negative values where char is
    // signed, as values above 0x7E where it is not. The space, 0x20, is refused too.
    if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

bool has_control(const std::string& s) {
  for (const char c : s) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and Chinese names would
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return true;
    }
  }
  return false;
}

// Makes every missing folder of `dir` with mode 0700.
bool make_dirs(const std::string& dir) {
  // The search starts after the leading slash, which would otherwise give an empty first part. For
  // "/a/b" the loop makes "/a", then "/a/b", and stops when no further slash is found.
  std::size_t pos = 1;
  while (pos <= dir.size()) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    if (pos == std::string::npos) {
      break;
    }
    ++pos;
  }
  return true;
}

// The keys have to match the ones read_target looks up, or a saved value would be lost or refused
// at the next load.
json target_to_file(const PushTarget& t) {
  return {
      {"id",       t.id                                  },
      {"kind",     std::string(webhook_kind_name(t.kind))},
      {"name",     t.name                                },
      {"url",      t.url                                 },
      {"secret",   t.secret                              },
      {"minLevel", level_name(t.min_level)               },
      {"enabled",  t.enabled                             },
  };
}

// One target of the file or of the page's edit. `stored` is the target of the same id, when
// there is one, whose address and secret stand where the edit leaves them out.
Result<PushTarget> read_target(const json& v, const PushTarget* stored, bool from_file) {
  if (!v.is_object()) {
    return fail("不是一个对象");
  }
  PushTarget t;
  // Starting from a copy means that name, level and enabled also keep their stored values when the
  // edit omits them. Only kind must be given every time.
  if (stored != nullptr) {
    t = *stored;
  } else if (from_file) {
    const auto id = v.find("id");
    if (id == v.end() || !id->is_string() || id->get<std::string>().empty()) {
      return fail("缺少 id");
    }
    t.id = id->get<std::string>();
  } else {
    // Reached for a new target and also for an edit whose id matches nothing stored; the id that
    // was sent is not used.
    t.id = new_target_id();
  }
  const auto kind = v.find("kind");
  const auto parsed_kind = kind != v.end() && kind->is_string()
                               ? api::webhook_kind_from(kind->get<std::string>())
                               : std::nullopt;
  if (!parsed_kind) {
    return fail("类型应为 wecom、dingtalk、feishu 或 json");
  }
  t.kind = *parsed_kind;
  const auto name = v.find("name");
  if (name != v.end() && !name->is_null()) {
    if (!name->is_string() || has_control(name->get<std::string>()) ||
        name->get<std::string>().size() > MAX_PUSH_NAME) {
      return fail("名称应为不超过 40 个字的文字");
    }
    t.name = name->get<std::string>();
  }
  const auto url = v.find("url");
  if (url != v.end() && !url->is_null()) {
    if (!url->is_string()) {
      return fail("地址应为文字");
    }
    t.url = url->get<std::string>();
  }
  // Checked after the merge, so a kept address is tested again, and a new target without one is
  // tested as an empty string.
  if (auto problem = api::webhook_url_problem(t.url)) {
    return fail("地址无效: " + *problem);
  }
  const auto secret = v.find("secret");
  if (secret != v.end() && !secret->is_null()) {
    if (!secret->is_string()) {
      return fail("密钥应为文字");
    }
    t.secret = secret->get<std::string>();
  }
  if (!t.secret.empty() && (t.secret.size() > MAX_PUSH_SECRET || !printable_ascii(t.secret))) {
    return fail("密钥应为不超过 256 个可见 ASCII 字符");
  }
  const auto level = v.find("minLevel");
  if (level != v.end() && !level->is_null()) {
    // A value that is not a string is mapped to 0, the rank of an unknown level, so both end in
    // the same error.
    const int rank = level->is_string() ? level_rank(level->get<std::string>()) : 0;
    if (rank == 0) {
      return fail("最低级别应为 L1、L2 或 L3");
    }
    t.min_level = rank;
  }
  const auto enabled = v.find("enabled");
  if (enabled != v.end() && !enabled->is_null()) {
    if (!enabled->is_boolean()) {
      return fail("enabled 应为 true 或 false");
    }
    t.enabled = enabled->get<bool>();
  }
  return t;
}

Result<PushConfig> read_targets(const json& targets, const PushConfig* current, bool from_file) {
  if (!targets.is_array()) {
    return fail(std::string(INVALID) + "targets 应为数组");
  }
  if (targets.size() > MAX_PUSH_TARGETS) {
    return fail(std::string(INVALID) + "最多 " + std::to_string(MAX_PUSH_TARGETS) + " 个目标");
  }
  PushConfig out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const PushTarget* stored = nullptr;
    const json& v = targets[i];
    if (current != nullptr && v.is_object()) {
      const auto id = v.find("id");
      if (id != v.end() && id->is_string()) {
        // Ids in a loaded configuration are unique, so at most one target matches. Two entries of
        // an edit may both match it, and the check below then refuses the second.
        for (const PushTarget& t : current->targets) {
          if (t.id == id->get<std::string>()) {
            stored = &t;
          }
        }
      }
    }
    auto t = read_target(v, stored, from_file);
    if (!t) {
      return fail(std::string(INVALID) + "第 " + std::to_string(i + 1) + " 个目标: " + t.error());
    }
    for (const PushTarget& seen : out.targets) {
      if (seen.id == t->id) {
        return fail(std::string(INVALID) + "第 " + std::to_string(i + 1) + " 个目标: id 重复");
      }
    }
    out.targets.push_back(std::move(*t));
  }
  return out;
}

} // namespace

int level_rank(const std::string& level) {
  if (level == "L1") {
    return 1;
  }
  if (level == "L2") {
    return 2;
  }
  if (level == "L3") {
    return 3;
  }
  return 0;
}

std::string level_name(int rank) {
  // Appended, not "L" + to_string(...): GCC 12 at -O3 warns (-Wrestrict) about the insert that
  // operator+(const char*, std::string&&) makes.
  std::string name = "L";
  // Clamps before naming, so 0 gives "L1" and 7 gives "L3", and the result is a name that
  // level_rank accepts.
  name += std::to_string(rank < 1 ? 1 : rank > 3 ? 3 : rank);
  return name;
}

Result<std::string> push_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return fail("推送配置: 找不到用户配置目录（XDG_CONFIG_HOME 与 HOME 均未设置）");
    }
    base = std::string(home) + "/.config";
  }
  // Removes trailing slashes, so a base of "/cfg//" leads to "/cfg/vornitel/push.json".
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  return base + "/vornitel/push.json";
}

Result<PushConfig> load_push_config(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, which is then reported
  // as a read error. O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return PushConfig{};
    }
    return fail("推送配置读取失败 (" + path + "): " + errno_text());
  }
  // A file left readable by others (copied in by hand, say) is closed to them again.
  struct stat st {};
  // Works on the open descriptor, so the mode is checked and changed on the same file that is
  // read. Mode 0644 leaves 044 after the mask and is tightened. A failure here does not stop the
  // load.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const std::string why = errno_text();
      ::close(fd);
      return fail("推送配置读取失败 (" + path + "): " + why);
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text can exceed 1 MiB by at most one buffer before the read
    // is given up; exactly 1 MiB is still accepted.
    if (text.size() > 1024 * 1024) {
      ::close(fd);
      return fail("推送配置读取失败 (" + path + "): 文件过大");
    }
  }
  ::close(fd);
  // With exceptions off, a syntax error yields a discarded value that is not an object, so broken
  // JSON, an empty file and a wrong shape all meet the same error below.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("targets")) {
    return fail("推送配置读取失败 (" + path + "): 不是有效的配置文件，请修正或删除它");
  }
  auto config = read_targets(doc["targets"], nullptr, /*from_file=*/true);
  if (!config) {
    return fail("推送配置读取失败 (" + path + "): " + config.error());
  }
  return config;
}

Result<bool> save_push_config(const std::string& path, const PushConfig& config) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!make_dirs(dir)) {
    return fail("推送配置保存失败 (" + dir + "): " + errno_text());
  }
  json targets = json::array();
  for (const PushTarget& t : config.targets) {
    targets.push_back(target_to_file(t));
  }
  const std::string text =
      json{
          {"version", 1      },
          {"targets", targets}
  }
          .dump(2) +
      "\n";
  // mkstemp overwrites the six X characters in place, so afterwards tmp holds the real name needed
  // for rename and unlink. Staying in the target's folder keeps the rename within one file system.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data()); // mode 0600 from the start
  if (fd < 0) {
    return fail("推送配置保存失败 (" + path + "): " + errno_text());
  }
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text; the loop continues from the first byte not yet
    // written.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const std::string why = errno_text();
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("推送配置保存失败 (" + path + "): " + why);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name is not switched to content that has
  // yet to reach the disk. On failure the previous file stays in place.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(tmp.c_str());
    return fail("推送配置保存失败 (" + path + "): " + why);
  }
  return true;
}

Result<PushConfig> apply_push_edit(const PushConfig& current, const json& edit) {
  return read_targets(edit, &current, /*from_file=*/false);
}

std::string mask_url(const std::string& url) {
  const std::size_t sep = url.find("://");
  // Skips the slashes of the scheme, which would otherwise be taken for the start of the path. A
  // rest of "/send?key=abc12345" is shown as "/…2345", with scheme and host unchanged.
  const std::size_t start = sep == std::string::npos ? 0 : sep + 3;
  const std::size_t path = url.find_first_of("/?", start);
  if (path == std::string::npos) {
    return url;
  }
  const std::string rest = url.substr(path);
  if (rest.size() <= 4) {
    return url;
  }
  return url.substr(0, path) + "/…" + rest.substr(rest.size() - 4);
}

std::string mask_secret(const std::string& secret) {
  if (secret.empty()) {
    return "";
  }
  // Four characters of a short secret would give away too much of it; from 12 characters on they
  // are a third at most.
  if (secret.size() < 12) {
    return "••••";
  }
  return "••••" + secret.substr(secret.size() - 4);
}

} // namespace vornitel::lib
