// Signature, expat-based reading of pushed messages and the reply XML.
#include "accountd/wechat.h"

#include "accountd/crypto.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vornitel::accountd {
namespace {

// Reads a pushed message with expat, computes the push signature and builds the XML reply.
// parse_push_message registers the callbacks, which share one ParseState as their user data. Start
// tags raise the depth and select a field, text gathers in a buffer, and the end tag copies it
// into the message. A refusal in a callback stops the parser and makes the whole parse return
// nothing.
struct ParseState {
  XML_Parser parser = nullptr;
  PushMessage message;
  int depth = 0;
  bool refused = false;
  std::string element; // the child of <xml> being read
  std::string text;

  void refuse() {
    refused = true;
    // XML_FALSE makes the stop final, so XML_Parse reports an error instead of a pause.
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* st = static_cast<ParseState*>(data);
  ++st->depth;
  if (st->depth == 1 && std::string_view(name) != "xml") {
    st->refuse();
  } else if (st->depth == 2) {
    st->element = name;
    st->text.clear();
  }
}

void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
  auto* st = static_cast<ParseState*>(data);
  // Tested before the depth drops, so a direct child of the root closes at 2. Unknown names are
  // ignored, and a repeated element overwrites the earlier value.
  if (st->depth == 2) {
    PushMessage& m = st->message;
    if (st->element == "ToUserName") {
      m.to_user = st->text;
    } else if (st->element == "FromUserName") {
      m.from_user = st->text;
    } else if (st->element == "MsgType") {
      m.msg_type = st->text;
    } else if (st->element == "Content") {
      m.content = st->text;
    } else if (st->element == "Event") {
      m.event = st->text;
    }
  }
  --st->depth;
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(data);
  if (st->depth == 2) {
    // Expat may hand over one text in several pieces, without a terminating null, so they are
    // appended by length.
    st->text.append(s, static_cast<std::size_t>(len));
  }
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Refusing at the DOCTYPE stops the parse before entities can be declared and expanded.
  static_cast<ParseState*>(data)->refuse();
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<ParseState*>(data)->refuse();
}

int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
  return XML_STATUS_ERROR; // never fetched, whatever declared it
}

// Text inside CDATA; "]]>" cannot appear in one section, so it is split across two.
std::string cdata(std::string_view text) {
  std::string out = "<![CDATA[";
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find("]]>", from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      break;
    }
    // For "a]]>b", at is 1: "a]]" is written, a new section opens, and from becomes 3, leaving
    // ">b" for the next round.
    out.append(text.substr(from, at + 2 - from));
    out += "]]><![CDATA[";
    from = at + 2;
  }
  return out + "]]>";
}

} // namespace

std::string push_signature(std::string_view token, std::string_view timestamp,
                           std::string_view nonce) {
  std::array<std::string_view, 3> parts{token, timestamp, nonce};
  // Sorting makes the result independent of argument order: "b", "1" and "a" are joined as "1ab".
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (auto p : parts) {
    joined += p;
  }
  return sha1_hex(joined);
}

std::optional<PushMessage> parse_push_message(std::string_view xml) {
  // The encoding is fixed: a declaration naming another one cannot switch the parser over.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                      &XML_ParserFree);
  if (!parser) {
    return std::nullopt;
  }
  ParseState st;
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
  XML_SetExternalEntityRefHandler(parser.get(), on_external_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks the input as complete, so a truncated document is an error.
  const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (status != XML_STATUS_OK || st.refused) {
    return std::nullopt;
  }
  // Elements that did not occur are left as empty strings, so the caller must check the fields it
  // needs.
  return st.message;
}

std::string text_reply(const PushMessage& to, std::string_view content, std::int64_t now) {
  // Sender and receiver swap places, since the reply goes back to whoever wrote.
  return "<xml><ToUserName>" + cdata(to.from_user) + "</ToUserName><FromUserName>" +
         cdata(to.to_user) + "</FromUserName><CreateTime>" + std::to_string(now) +
         "</CreateTime><MsgType><![CDATA[text]]></MsgType><Content>" + cdata(content) +
         "</Content></xml>";
}

} // namespace vornitel::accountd
