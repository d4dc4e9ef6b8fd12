// The official account's message push in plain-text mode: the request signature, the pushed XML
// message and the passive reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornitel::accountd {

// SHA-1 (hex) of the token, timestamp and nonce sorted as byte strings and joined.
std::string push_signature(std::string_view token, std::string_view timestamp,
                           std::string_view nonce);

// The members of a pushed message this service reads. Absent members stay empty.
struct PushMessage {
  std::string to_user;   // ToUserName: the official account
  std::string from_user; // FromUserName: the sender's OpenID
  std::string msg_type;  // MsgType: "text", "event", ...
  std::string content;   // Content of a text message
  std::string event;     // Event of an event message ("subscribe", ...)
};

// Reads a pushed message. Nothing (no message) for malformed XML, a root other than <xml>, and
// for any document type declaration: with no DTD read at all, no entity (external or expanding)
// can be declared, so none can be resolved.
std::optional<PushMessage> parse_push_message(std::string_view xml);

// The passive reply: a text message from the official account back to the sender.
std::string text_reply(const PushMessage& to, std::string_view content, std::int64_t now);

} // namespace vornitel::accountd
