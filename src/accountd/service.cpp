// QR sessions, push handling, token hand-out and profile changes over a Store.
#include "accountd/service.h"

#include "accountd/crypto.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace vornitel::accountd {
namespace {

// A confirmation near the end of a session is still handed out at the next polls.
constexpr std::int64_t DELIVERY_GRACE_SECONDS = 60;
// Attempts to find a free code before giving up; with a million codes and a few pending
// sessions the first draw nearly always succeeds.
constexpr int CODE_DRAWS = 50;
constexpr const char* DEV_OPENID = "dev-auto-confirm";
// Kept a little longer than any timestamp the push check still lets through.
constexpr std::int64_t NONCE_KEEP_SECONDS = 2 * PUSH_CLOCK_SKEW_SECONDS + 60;

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Enough to match log lines with each other; the full id would let a reader of the log poll
// session_status for the token.
std::string short_id(const std::string& id) { return id.substr(0, 8); }

std::string trim_ascii(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// One decoded character with its half-open byte range, so clean_nickname can count characters yet
// cut the original bytes.
struct CodePoint {
  char32_t value;
  std::size_t begin; // byte offsets in the text
  std::size_t end;
};

// Decodes UTF-8; nothing for malformed, overlong or surrogate sequences.
std::optional<std::vector<CodePoint>> decode_utf8(const std::string& s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xe0) == 0xc0) {
      len = 2;
      cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3;
      cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    // Must come before the loop below, which would otherwise read past the end of a text cut off
    // inside a character.
    if (i + static_cast<std::size_t>(len) > s.size()) {
      return std::nullopt;
    }
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xc0) != 0x80) {
        return std::nullopt;
      }
      // Each continuation byte adds six bits: E4 B8 AD starts with 4, becomes 0x138 and ends as
      // 0x4E2D.
      cp = (cp << 6) | (b & 0x3f);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0, which is below 0x80, so this overlong form is refused.
    static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return std::nullopt;
    }
    out.push_back({cp, i, i + static_cast<std::size_t>(len)});
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// What clean_nickname trims from the ends, including the full-width space U+3000. Line breaks are
// not in it, so they count as control characters even at the ends.
bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\u3000'; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

} // namespace

AccountService::AccountService(Store& store, ServiceOptions options, ServiceDeps deps)
    : store_(store), options_(std::move(options)), deps_(std::move(deps)) {
  // The code source and the log have fallbacks; the clock has none, so the caller must supply
  // deps.now.
  if (!deps_.new_code) {
    deps_.new_code = random_six_digits;
  }
  if (!deps_.log) {
    deps_.log = [](const std::string&) {};
  }
}

std::optional<NewSession> AccountService::start_session(const std::string& client) {
  const std::int64_t now = deps_.now();
  // Counters work in fixed windows named by their start: at now = 125 the window is 120. The limit
  // itself still passes, only a higher count is refused.
  if (store_.count_event("qr:" + client, now - now % 60) > options_.qr_per_minute) {
    return std::nullopt;
  }
  Session s;
  s.state = "pending";
  s.created_at = now;
  s.expires_at = now + SESSION_SECONDS;
  if (options_.dev_auto_confirm) {
    s.auto_confirm_at = now + *options_.dev_auto_confirm;
  }
  for (int draw = 0; draw < CODE_DRAWS; ++draw) {
    // Both id and code are drawn anew on each attempt, so a clash in either is resolved by the
    // next draw.
    s.id = random_hex(16);
    s.code = deps_.new_code();
    if (store_.add_session(s, now)) {
      return NewSession{s.id, s.code};
    }
  }
  throw StoreError("no free verification code");
}

// Answers one poll of the sign-in page. While the session is pending the answer is "waiting",
// until handle_message or the automatic confirmation below settles it; a confirmed session then
// yields its token to a single poll.
nlohmann::json AccountService::session_status(const std::string& id) {
  const std::int64_t now = deps_.now();
  auto s = store_.session(id);
  if (!s) {
    return one_member("error", "unknown");
  }
  if (s->state == "pending") {
    if (now >= s->expires_at) {
      return one_member("error", "expired");
    }
    if (!s->auto_confirm_at || now < *s->auto_confirm_at) {
      return one_member("status", "waiting");
    }
    // An empty result is not an error here: another poll or process may have settled the session
    // first. The local copy is stale in either case, so the session is read again and its stored
    // state decides.
    if (auto user = confirm_for(*s, DEV_OPENID)) {
      deps_.log("dev-auto-confirm: session " + short_id(s->id) + " confirmed for user " + user->id +
                " without any push");
    }
    s = store_.session(id); // settled by now, here or by another process
    if (!s) {
      return one_member("error", "unknown");
    }
  }
  if (s->state == "blocked") {
    return one_member("status", "blocked");
  }
  if (s->state == "cancelled") {
    return one_member("error", "cancelled"); // signed out everywhere before the token was taken
  }
  if (s->state != "confirmed") {
    return one_member("error", "used");
  }
  // With expires_at = 1000, a session confirmed at 998 still gives its token at 1059 and is
  // refused from 1060 on. purge() leaves the same grace, so the two must change together.
  if (now >= s->expires_at + DELIVERY_GRACE_SECONDS) {
    return one_member("error", "expired");
  }
  const auto user = store_.user(s->user_id);
  if (!user) {
    return one_member("error", "unknown");
  }
  if (user->status == "blocked") {
    return one_member("status", "blocked"); // blocked between the confirmation and this poll
  }
  // Made here, at the first poll after the confirmation, so the token itself is never stored.
  const std::string token = random_token();
  // The store gets only the hash, so this answer is the one place where the token appears. Its
  // lifetime starts at delivery, not at the confirmation.
  if (!store_.deliver_session(s->id, sha256_hex(token), now, now + TOKEN_SECONDS)) {
    return one_member("error", "used"); // a concurrent poll took it
  }
  nlohmann::json answer = one_member("status", "confirmed");
  answer["user"] = user_json(*user);
  answer["token"] = token;
  return answer;
}

PushCheck AccountService::check_push(const std::string& signature, const std::string& timestamp,
                                     const std::string& nonce) {
  if (options_.wechat_token.empty()) {
    return PushCheck::disabled;
  }
  const std::int64_t now = deps_.now();
  // Keeps std::stoll from throwing: it gets at least one digit, no sign or blank, and at most 12
  // digits, which fit easily in 64 bits.
  if (!all_digits(timestamp) || timestamp.size() > 12) {
    return PushCheck::stale;
  }
  const std::int64_t ts = std::stoll(timestamp);
  if (ts > now + PUSH_CLOCK_SKEW_SECONDS || ts < now - PUSH_CLOCK_SKEW_SECONDS) {
    return PushCheck::stale;
  }
  if (nonce.empty() || nonce.size() > 64 ||
      !equal_in_constant_time(signature, push_signature(options_.wechat_token, timestamp, nonce))) {
    return PushCheck::forged;
  }
  // Last on purpose: only a push with a valid signature may record a nonce, so forged ones neither
  // fill the store nor use up a nonce. A timestamp the full skew ahead stays acceptable for twice
  // the skew, which is why NONCE_KEEP_SECONDS is built on that span.
  if (!store_.remember_nonce(nonce, now, NONCE_KEEP_SECONDS)) {
    return PushCheck::replayed;
  }
  return PushCheck::ok;
}

// Turns one push into the reply text; an empty string means there is nothing to say. Text that is
// not a six-digit code gets the hint before any counter is touched, so ordinary chat costs the
// sender no attempts.
std::string AccountService::handle_message(const PushMessage& m) {
  if (m.from_user.empty()) {
    return {};
  }
  if (m.msg_type == "event") {
    return m.event == "subscribe" ? REPLY_WELCOME : "";
  }
  if (m.msg_type != "text") {
    return {};
  }
  const std::string code = trim_ascii(m.content);
  if (code.size() != 6 || !all_digits(code)) {
    return REPLY_HINT;
  }
  const std::int64_t now = deps_.now();
  // The sender's own limit comes before match_code, which is not told the sender and so keeps one
  // wrong-code budget for everybody. A sender over the limit can't spend more of it. At now = 1000
  // the window starts at 600.
  if (store_.count_event("code:" + m.from_user, now - now % 600) > options_.codes_per_10_minutes) {
    return REPLY_TOO_MANY;
  }
  const auto match =
      store_.match_code(code, now, WRONG_CODE_WINDOW_SECONDS, options_.wrong_codes_per_minute);
  if (match.outcome == CodeLookup::budget_spent) {
    return REPLY_TRY_LATER;
  }
  if (match.outcome == CodeLookup::wrong || !match.session) {
    return REPLY_UNKNOWN_CODE;
  }
  const Session* session = &*match.session;
  const auto user = confirm_for(*session, m.from_user);
  if (!user) {
    return REPLY_UNKNOWN_CODE; // settled or expired a moment ago
  }
  if (user->status == "blocked") {
    deps_.log("session " + short_id(session->id) + " refused: user " + user->id + " is blocked");
    return REPLY_BLOCKED;
  }
  deps_.log("session " + short_id(session->id) + " confirmed for user " + user->id);
  return REPLY_SIGNED_IN;
}

// Binds a session to the user behind an OpenID, for real pushes and the automatic confirmation
// alike. Empty means the session could no longer be settled, though a new user may have been
// stored by then. A blocked user is returned too, so callers must look at the status.
std::optional<User> AccountService::confirm_for(const Session& session, const std::string& openid) {
  const std::int64_t now = deps_.now();
  User fresh;
  fresh.id = "u-" + random_hex(8);
  fresh.nickname = DEFAULT_NICKNAME;
  fresh.status = "active";
  fresh.created_at = now;
  const User user = store_.user_for_openid(openid, fresh);
  // The store returns either the existing user or the fresh one offered to it; an equal id means
  // the fresh one was taken.
  if (user.id == fresh.id) {
    deps_.log("new user " + user.id);
  }
  const std::string state = user.status == "blocked" ? "blocked" : "confirmed";
  if (!store_.settle_session(session.id, state, user.id, now)) {
    return std::nullopt;
  }
  return user;
}

// A revoked token normally counts as unknown. If its owner is blocked the user is still returned,
// so that callers can answer "blocked" instead of "unauthorized"; they must therefore check the
// status before acting, as change_nickname does.
std::optional<User> AccountService::user_for_token(const std::string& token) {
  if (token.empty()) {
    return std::nullopt;
  }
  const auto owner = store_.token_owner(sha256_hex(token), deps_.now());
  if (!owner) {
    return std::nullopt;
  }
  auto user = store_.user(owner->user_id);
  if (owner->revoked && (!user || user->status != "blocked")) {
    return std::nullopt;
  }
  return user;
}

Purged AccountService::purge() {
  const std::int64_t now = deps_.now();
  PurgeBefore before;
  // A confirmation is still handed out a little after the session's end.
  before.sessions_expired = now - DELIVERY_GRACE_SECONDS;
  before.tokens_expired = now;
  before.nonces_seen = now - NONCE_KEEP_SECONDS;
  // Must stay longer than any counting window: dropping a window still in use would start its
  // count again from zero.
  before.counter_windows = now - 3600; // the longest window is 10 minutes
  before.wrong_codes = now - WRONG_CODE_WINDOW_SECONDS;
  return store_.purge(before);
}

// `changed` is written only when the result is NicknameChange::changed; in all other cases it
// keeps its old value.
NicknameChange AccountService::change_nickname(const std::string& token,
                                               const std::string& requested, User& changed) {
  const auto user = user_for_token(token);
  if (!user) {
    return NicknameChange::unauthorized;
  }
  if (user->status == "blocked") {
    return NicknameChange::blocked;
  }
  const auto nickname = clean_nickname(requested);
  if (!nickname) {
    return NicknameChange::invalid;
  }
  auto stored = store_.set_nickname(user->id, *nickname);
  if (!stored) {
    return NicknameChange::unauthorized; // the user went away in between
  }
  changed = std::move(*stored);
  return NicknameChange::changed;
}

nlohmann::json AccountService::user_json(const User& user) {
  // The OpenID is not part of it: it never leaves the service.
  nlohmann::json out = one_member("id", user.id);
  out["nickname"] = user.nickname;
  out["avatarUrl"] = user.avatar_url;
  out["status"] = user.status;
  return out;
}

// Trims and checks a nickname, or returns nothing if it is unusable. The length limit counts code
// points, not bytes. For the bytes 20 E4 B8 AD 20 the trim leaves one point covering bytes 1 to 4,
// and those three bytes are returned unchanged.
std::optional<std::string> AccountService::clean_nickname(const std::string& requested) {
  const auto points = decode_utf8(requested);
  if (!points) {
    return std::nullopt;
  }
  std::size_t b = 0;
  std::size_t e = points->size();
  while (b < e && is_space((*points)[b].value)) {
    ++b;
  }
  while (e > b && is_space((*points)[e - 1].value)) {
    --e;
  }
  // An empty or all-blank name stops here, which also keeps the index b below within range.
  if (b == e || e - b > NICKNAME_MAX_CHARS) {
    return std::nullopt;
  }
  for (std::size_t i = b; i < e; ++i) {
    // Runs after the trim, so a tab at either end is dropped, while one inside the name makes it
    // invalid.
    if (is_control((*points)[i].value)) {
      return std::nullopt;
    }
  }
  const std::size_t from = (*points)[b].begin;
  return requested.substr(from, (*points)[e - 1].end - from);
}

} // namespace vornitel::accountd
