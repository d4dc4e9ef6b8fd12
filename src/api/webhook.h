// Outgoing messages to chat-tool group robots (WeCom, DingTalk, Feishu) and to a plain JSON
// receiver: the address rule, the request each kind expects (body and, where the service signs,
// the signature), and one delivery attempt judged into delivered / worth a retry / failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/settings.h"

namespace vornitel::api {

enum class WebhookKind { WeCom, DingTalk, Feishu, Json };

// "wecom", "dingtalk", "feishu", "json".
std::string_view webhook_kind_name(WebhookKind kind);
std::optional<WebhookKind> webhook_kind_from(std::string_view name);

// Longest webhook address accepted, in bytes.
inline constexpr std::size_t MAX_WEBHOOK_URL = 2048;

// Why `url` cannot be a webhook address, in Chinese for the panel; nullopt when it can: http or
// https, a host name or IPv4 address with an optional port, no user part, no fragment, printable
// ASCII only (a receiver's own address is already percent-encoded), at most MAX_WEBHOOK_URL.
std::optional<std::string> webhook_url_problem(std::string_view url);

struct WebhookTarget {
  WebhookKind kind = WebhookKind::Json;
  std::string url;
  std::string secret; // DingTalk and Feishu signing secret; empty: unsigned
};

// What is said, independent of the receiver. `body` is Chinese markdown without the title line;
// `event` and `data` go only to a plain JSON receiver.
struct WebhookMessage {
  std::string title;
  std::string body;
  std::string accent = "blue"; // Feishu card colour: red, orange, yellow, blue
  std::string event;           // "alert", "summary", "test"
  nlohmann::json data = nlohmann::json::object();
};

struct WebhookRequest {
  WebhookKind kind = WebhookKind::Json;
  std::string url;
  std::string body; // JSON
};

// The request one kind expects. `now_ms` (Unix time in milliseconds) stamps the signatures:
// DingTalk's as "&timestamp=<ms>&sign=<signature>" appended to the address, Feishu's as
// "timestamp" (seconds) and "sign" members of the body.
WebhookRequest build_webhook_request(const WebhookTarget& target, const WebhookMessage& message,
                                     std::int64_t now_ms);

// Base64 of HMAC-SHA256 over "<timestamp>\n<secret>" keyed with the secret (DingTalk; the
// caller URL-encodes it into the address).
std::string dingtalk_signature(std::string_view secret, std::int64_t timestamp_ms);
// Base64 of HMAC-SHA256 over nothing, keyed with "<timestamp>\n<secret>" (Feishu).
std::string feishu_signature(std::string_view secret, std::int64_t timestamp_s);
// Percent-encoding of everything but the unreserved characters of RFC 3986.
std::string url_encode(std::string_view text);

enum class DeliveryVerdict { Delivered, Retry, Failed };

struct DeliveryOutcome {
  DeliveryVerdict verdict = DeliveryVerdict::Failed;
  std::string detail; // why it was not delivered, for the panel; empty when delivered
};

// One attempt. Worth a retry: no answer (connect, time limit, cut short), HTTP 5xx or 429.
// Failed for good: any other non-2xx status, or a robot's answer with a non-zero error code
// (a wrong key or signature does not get better by asking again).
DeliveryOutcome post_webhook(const Settings& settings, const WebhookRequest& request);

} // namespace vornitel::api
