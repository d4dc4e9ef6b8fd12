// Webhook requests of the chat-tool robots and one delivery attempt (see webhook.h).
#include "api/webhook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "api/http_client.h"

namespace vornitel::api {

namespace {

using nlohmann::json;

bool is_host_char(char c) {
  // Brackets are not in the set, so an IPv6 literal is refused: "[::1]" splits at its first colon
  // into the host "[", which fails here.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// Printable ASCII that may stand in a path or query as sent; the rest must already be
// percent-encoded by whoever wrote the address.
bool is_url_char(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fall under the first test; where it
  // is unsigned, the second catches them. Non-ASCII is refused on both.
  if (c <= 0x20 || c >= 0x7F) {
    return false;
  }
  switch (c) {
  case '"':
  case '<':
  case '>':
  case '\\':
  case '^':
  case '`':
  case '{':
  case '|':
  case '}':
  // Refusing the fragment mark also keeps query parameters that are appended to the address later
  // from landing inside a fragment.
  case '#':
    return false;
  default:
    return true;
  }
}

// Maps A-Z alone, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string hmac_sha256_base64(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &mac_len);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. A 32-byte MAC needs 4 * 11 + 1 = 45 bytes.
  std::string out(4 * ((mac_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac.data(),
                                static_cast<int>(mac_len));
  // The returned count leaves out the NUL, so this cuts 45 bytes to the 44 characters of text.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The error code a robot puts in its answer: WeCom and DingTalk "errcode"/"errmsg", Feishu
// "code"/"msg" (older hooks "StatusCode"/"StatusMessage"). nullopt when the answer carries none.
std::optional<std::string> robot_refusal(WebhookKind kind, const std::string& body) {
  if (kind == WebhookKind::Json) {
    return std::nullopt; // a plain receiver's 2xx is its whole answer
  }
  // With exceptions off, a body that is not JSON becomes a discarded value. It fails the object
  // test below and counts as no refusal.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return std::nullopt;
  }
  // The first pair whose code is an integer settles the answer, so the order matters. A code of
  // another type, such as a string, is passed over and the next pair is tried.
  for (const auto& [code_key, text_key] : {
           std::pair{"errcode",    "errmsg"       },
           std::pair{"code",       "msg"          },
           std::pair{"StatusCode", "StatusMessage"}
  }) {
    const auto code = doc.find(code_key);
    if (code == doc.end() || !code->is_number_integer()) {
      continue;
    }
    // Zero means accepted and ends the search: {"errcode":0,"code":5} is not a refusal.
    if (code->get<std::int64_t>() == 0) {
      return std::nullopt;
    }
    // {"errcode":7,"errmsg":"bad sign"} gives "接收方拒绝 (errcode 7: bad sign)"; without a string
    // message the part from the colon on is left out.
    std::string text = "接收方拒绝 (" + std::string(code_key) + " " + code->dump();
    const auto msg = doc.find(text_key);
    if (msg != doc.end() && msg->is_string()) {
      text += ": " + msg->get<std::string>().substr(0, 200);
    }
    return text + ")";
  }
  return std::nullopt;
}

} // namespace

std::string_view webhook_kind_name(WebhookKind kind) {
  switch (kind) {
  case WebhookKind::WeCom:
    return "wecom";
  case WebhookKind::DingTalk:
    return "dingtalk";
  case WebhookKind::Feishu:
    return "feishu";
  case WebhookKind::Json:
    return "json";
  }
  // Reached only by a value outside the enumerators.
  return "json";
}

std::optional<WebhookKind> webhook_kind_from(std::string_view name) {
  // Looks the name up through webhook_kind_name, so each spelling lives in one place and matching
  // is case-sensitive. A new kind must be added to this list too, or its name will not be
  // recognised.
  for (const WebhookKind k :
       {WebhookKind::WeCom, WebhookKind::DingTalk, WebhookKind::Feishu, WebhookKind::Json}) {
    if (webhook_kind_name(k) == name) {
      return k;
    }
  }
  return std::nullopt;
}

std::optional<std::string> webhook_url_problem(std::string_view url) {
  if (url.empty()) {
    return "地址为空";
  }
  if (url.size() > MAX_WEBHOOK_URL) {
    return "地址过长（最多 " + std::to_string(MAX_WEBHOOK_URL) + " 个字符）";
  }
  const std::size_t sep = url.find("://");
  // Without "://" the scheme is empty and refused below, which is what makes sep + 3 a valid
  // offset further down.
  const std::string scheme = sep == std::string_view::npos ? "" : lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return "只支持 http:// 或 https:// 地址";
  }
  for (const char c : url) {
    if (!is_url_char(c)) {
      return "地址含有不允许的字符（空白、引号、#、非 ASCII 等需先编码）";
    }
  }
  const std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first slash or question mark, or at the end of the address. An "@"
  // later in the path or query is therefore allowed.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) {
    return "地址不能包含用户名或密码";
  }
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '-') {
    return "地址缺少有效的主机名";
  }
  for (const char c : host) {
    if (!is_host_char(c)) {
      return "主机名只能含字母、数字、点和连字符";
    }
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned long value = 0;
    for (const char c : port) {
      // The limit is tested after each digit, so value never exceeds 655359 and a long run of
      // digits cannot overflow it. Leading zeros pass: "0080" is port 80.
      if (c < '0' || c > '9' ||
          (value = value * 10 + static_cast<unsigned long>(c - '0')) > 65535) {
        return "端口无效";
      }
    }
    // Catches "host:" with nothing after the colon, and port 0.
    if (port.empty() || value == 0) {
      return "端口无效";
    }
  }
  return std::nullopt;
}

std::string url_encode(std::string_view text) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Made unsigned before the shift, because a negative char would index outside HEX.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "+" is 0x2B and becomes "%2B". Base64 signatures can contain "+", "/" and
      // "=", which must not appear bare in a query value.
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::string dingtalk_signature(std::string_view secret, std::int64_t timestamp_ms) {
  const std::string to_sign = std::to_string(timestamp_ms) + "\n" + std::string(secret);
  return hmac_sha256_base64(secret, to_sign);
}

std::string feishu_signature(std::string_view secret, std::int64_t timestamp_s) {
  const std::string key = std::to_string(timestamp_s) + "\n" + std::string(secret);
  return hmac_sha256_base64(key, "");
}

WebhookRequest build_webhook_request(const WebhookTarget& target, const WebhookMessage& message,
                                     std::int64_t now_ms) {
  // The address is copied, so signing changes the request and not the target. A signed request
  // keeps the time it was built with, so sending it again repeats the same timestamp and
  // signature.
  WebhookRequest request{target.kind, target.url, {}};
  const std::string full = "### " + message.title + "\n\n" + message.body;
  json body;
  switch (target.kind) {
  case WebhookKind::WeCom:
    body = {
        {"msgtype",  "markdown"         },
        {"markdown", {{"content", full}}},
    };
    break;
  case WebhookKind::DingTalk:
    body = {
        {"msgtype",  "markdown"                                },
        {"markdown", {{"title", message.title}, {"text", full}}},
    };
    if (!target.secret.empty()) {
      // An address that already has a query, such as one ending in "?access_token=x", is continued
      // with "&"; otherwise "?" starts one. The timestamp sent must be the very value that was
      // signed.
      request.url += target.url.find('?') == std::string::npos ? "?" : "&";
      request.url += "timestamp=" + std::to_string(now_ms) +
                     "&sign=" + url_encode(dingtalk_signature(target.secret, now_ms));
    }
    break;
  case WebhookKind::Feishu:
    // A card: its header carries the title (the card's markdown has no headings).
    body = {
        {"msg_type", "interactive"                                                      },
        {"card",
         {{"config", {{"wide_screen_mode", true}}},
          {"header",
           {{"title", {{"tag", "plain_text"}, {"content", message.title}}},
            {"template", message.accent}}},
          {"elements", json::array({{{"tag", "markdown"}, {"content", message.body}}})}}},
    };
    if (!target.secret.empty()) {
      // Whole seconds, rounded down: 1700000000999 ms gives 1700000000. The same number goes into
      // the body and the signature, so the two agree.
      const std::int64_t seconds = now_ms / 1000;
      body["timestamp"] = std::to_string(seconds);
      body["sign"] = feishu_signature(target.secret, seconds);
    }
    break;
  case WebhookKind::Json:
    body = {
        {"event", message.event},
        {"title", message.title},
        {"text",  full         },
        {"data",  message.data },
    };
    break;
  }
  // Compact output with non-ASCII text left as it is. The replace handler turns invalid UTF-8 into
  // U+FFFD, where the default handler would throw.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

DeliveryOutcome post_webhook(const Settings& settings, const WebhookRequest& request) {
  HttpClient client(settings);
  auto response = client.post(request.url, request.body, "application/json; charset=utf-8");
  if (!response) {
    return {DeliveryVerdict::Retry, "网络错误: " + response.error().message};
  }
  const long status = response->status;
  // Must come before the general non-2xx test, which would otherwise judge 429 and 5xx as failed
  // for good.
  if (status >= 500 || status == 429) {
    return {DeliveryVerdict::Retry, "HTTP " + std::to_string(status)};
  }
  if (status < 200 || status >= 300) {
    return {DeliveryVerdict::Failed, "HTTP " + std::to_string(status)};
  }
  // Robots can report an error inside a 2xx answer, so the status alone does not prove delivery.
  if (auto refusal = robot_refusal(request.kind, response->body)) {
    return {DeliveryVerdict::Failed, std::move(*refusal)};
  }
  return {DeliveryVerdict::Delivered, {}};
}

} // namespace vornitel::api
