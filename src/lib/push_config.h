// The push targets and their secrets, kept by the native half in one file under the user's
// config folder ($XDG_CONFIG_HOME/vornitel/push.json, else ~/.config/vornitel/push.json),
// readable by the owner only. The page never holds them: it reads them masked and sends back
// only what the user changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/webhook.h"
#include "models/result.h"

namespace vornitel::lib {

inline constexpr std::size_t MAX_PUSH_TARGETS = 10;
inline constexpr std::size_t MAX_PUSH_SECRET = 256;
inline constexpr std::size_t MAX_PUSH_NAME = 120; // bytes: 40 Chinese characters

struct PushTarget {
  std::string id; // assigned here, stable across saves
  api::WebhookKind kind = api::WebhookKind::Json;
  std::string name;
  std::string url;
  std::string secret;
  int min_level = 1; // 1..3 for "L1".."L3": alerts below it are not sent to this target
  bool enabled = true;
};

struct PushConfig {
  std::vector<PushTarget> targets;
};

// The file's path from XDG_CONFIG_HOME (when absolute) or HOME; an error text when neither.
Result<std::string> push_config_path();

// A missing file is an empty configuration; an unreadable or malformed one is an error that
// names the file (it is never overwritten silently).
Result<PushConfig> load_push_config(const std::string& path);

// Writes the whole configuration through a temporary file created with mode 0600 in the same
// folder (made with 0700 when missing) and renamed over the old one, so a reader sees the old
// or the new file, never half of one, and no other user can read it at any moment.
Result<bool> save_push_config(const std::string& path, const PushConfig& config);

// The page's edit (an array of targets) applied to `current`: a target keeps its stored address
// and secret when the edit leaves them null or absent; a secret of "" removes it. Targets not in
// the edit are dropped. Every value is checked; the first fault is reported with its target's
// place ("推送配置无效: 第 2 个目标: ...").
Result<PushConfig> apply_push_edit(const PushConfig& current, const nlohmann::json& edit);

// What the page may see: the address with its path cut to the last four characters, the
// secret as dots and its last four characters (nothing of a short one).
std::string mask_url(const std::string& url);
std::string mask_secret(const std::string& secret);

// "L1".."L3" <-> 1..3; 0 for anything else.
int level_rank(const std::string& level);
std::string level_name(int rank);

} // namespace vornitel::lib
