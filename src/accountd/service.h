// The account service's rules, apart from HTTP: QR sessions and their codes, confirmation by a
// pushed message, the one-time hand-out of a token, profiles, blocking. The clock and the code
// generator come in from outside, so the tests can run a session past its expiry.
#pragma once

#include "accountd/store.h"
#include "accountd/wechat.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vornitel::accountd {

constexpr std::int64_t SESSION_SECONDS = 300;
constexpr std::int64_t PUSH_CLOCK_SKEW_SECONDS = 300;
constexpr std::int64_t TOKEN_SECONDS = 30 * 24 * 3600;
constexpr std::size_t NICKNAME_MAX_CHARS = 32;
constexpr const char* DEFAULT_NICKNAME = "微信用户";
constexpr const char* APP_ID = "vornitel";

struct ServiceOptions {
  std::string wechat_token;                     // empty: pushes are refused
  std::optional<std::int64_t> dev_auto_confirm; // seconds; demo and tests only
  std::int64_t qr_per_minute = 20;              // per client address
  std::int64_t codes_per_10_minutes = 10;       // per sender: guessing another's code is slow
  // Wrong codes in any rolling minute, whoever sends them: with many senders an attacker still
  // gets no more than this many guesses a minute, so at most 50 during a session's 5 minutes,
  // a chance of 50 in 1,000,000 (1 in 20,000) to hit a given session. Right codes never count.
  std::int64_t wrong_codes_per_minute = 10;
};

constexpr std::int64_t WRONG_CODE_WINDOW_SECONDS = 60;

// What the official account answers its sender.
constexpr const char* REPLY_SIGNED_IN = "登录成功，请回到 Vornitel 继续使用。";
constexpr const char* REPLY_BLOCKED = "您的账号已被禁用，无法登录。";
constexpr const char* REPLY_UNKNOWN_CODE =
    "验证码无效或已过期，请在 Vornitel 中刷新二维码后重新发送。";
constexpr const char* REPLY_TOO_MANY = "尝试次数过多，请 10 分钟后再试。";
// While the shared budget of wrong codes is spent: nothing was checked, send it again soon.
constexpr const char* REPLY_TRY_LATER = "系统繁忙，验证码暂未核对，请 1 分钟后重新发送。";
constexpr const char* REPLY_HINT = "请回复 Vornitel 登录页二维码下方的 6 位验证码。";
constexpr const char* REPLY_WELCOME =
    "欢迎关注！请回复 Vornitel 登录页二维码下方的 6 位验证码完成登录。";

struct ServiceDeps {
  std::function<std::int64_t()> now;           // seconds since the epoch
  std::function<std::string()> new_code;       // six digits
  std::function<void(const std::string&)> log; // one line, no newline
};

// {"key": "value"}: most answers of the service are one member.
inline nlohmann::json one_member(const std::string& key, const std::string& value) {
  nlohmann::json out = nlohmann::json::object();
  out[key] = value;
  return out;
}

struct NewSession {
  std::string id;
  std::string code;
};

enum class PushCheck { ok, disabled, stale, forged, replayed };

enum class NicknameChange { changed, invalid, unauthorized, blocked };

class AccountService {
public:
  AccountService(Store& store, ServiceOptions options, ServiceDeps deps);

  // A new QR session; nothing when `client` has asked too often this minute.
  std::optional<NewSession> start_session(const std::string& client);

  // The status answer for the page's poll.
  nlohmann::json session_status(const std::string& id);

  // Signature, clock and nonce of a push (or of the console's address check).
  PushCheck check_push(const std::string& signature, const std::string& timestamp,
                       const std::string& nonce);

  // Acts on a pushed message; the text to send back to its sender, or empty for no reply.
  std::string handle_message(const PushMessage& message);

  // The user behind a bearer token, or nothing (unknown, revoked, expired). A revoked token of
  // a user who is blocked now still names that user, so that the page's profile check learns
  // of the block; it does nothing else, and it stays dead after an unblock.
  std::optional<User> user_for_token(const std::string& token);

  // Deletes expired sessions and tokens, old nonces and old rate counters.
  Purged purge();

  NicknameChange change_nickname(const std::string& token, const std::string& requested,
                                 User& changed);

  std::int64_t now() const { return deps_.now(); }

  static nlohmann::json user_json(const User& user);

  // " \t" and U+3000 trimmed from both ends; nothing when the rest is empty, longer than
  // NICKNAME_MAX_CHARS characters, not UTF-8, or holds control characters.
  static std::optional<std::string> clean_nickname(const std::string& requested);

private:
  std::optional<User> confirm_for(const Session& session, const std::string& openid);

  Store& store_;
  ServiceOptions options_;
  ServiceDeps deps_;
};

} // namespace vornitel::accountd
