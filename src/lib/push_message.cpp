// Push message texts (see push_message.h).
#include "lib/push_message.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "lib/push_config.h"

namespace vornitel::lib {

namespace {

using nlohmann::json;

// Turns an alert from the page into webhook messages. push_alert_from_json is lenient: it refuses
// only a value that is not an object or has no code, and treats other unusable fields as absent.
// push_alert_rank then gives the number that a target's minimum level is compared with. The three
// message builders each fill a title and a markdown body for people, and an event name with JSON
// data beside them. Outside text goes through md on its way into title or body, while the data
// keeps it as received.
constexpr const char* BRAND = "【Vornitel】";
constexpr std::size_t MAX_FIELD = 240; // bytes of one text field in a message
constexpr std::size_t MAX_REASONS = 8; // reasons listed per alert
constexpr std::size_t MAX_LISTED = 15; // alerts listed in one summary
constexpr std::size_t MAX_ITEMS = 16;  // kinds or reasons read from the page

// Cuts at a character boundary.
std::string cut(std::string s, std::size_t max) {
  if (s.size() <= max) {
    return s;
  }
  // s[end] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
  // split a character, so end moves back to where that character starts. With three-byte
  // characters and a max of 4, end goes from 4 to 3 and one character stays. The ellipsis is added
  // afterwards, so the result can be three bytes longer than max.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
  }
  s.resize(end);
  return s + "…";
}

// A provider's or the page's text inside markdown: controls become spaces and the characters
// that would start emphasis, a link, a heading or markup become their full-width forms, so
// "*ST" names and odd reason texts read as written and cannot turn into links.
std::string md(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '*':
      out += "＊";
      break;
    case '_':
      out += "＿";
      break;
    case '[':
      out += "［";
      break;
    case ']':
      out += "］";
      break;
    case '<':
      out += "＜";
      break;
    case '>':
      out += "＞";
      break;
    case '`':
      out += "｀";
      break;
    case '#':
      out += "＃";
      break;
    default:
      // Line breaks become spaces as well, which keeps a field inside its own list item. The cast
      // lets the bytes of multi-byte characters through unchanged.
      out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
  }
  // Cut after the replacements, because each of them turns one byte into three: 100 asterisks grow
  // to 300 bytes and are cut to 80 full-width ones plus the ellipsis.
  return cut(out, MAX_FIELD);
}

std::string fixed(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

std::string signed_pct(double v) {
  // printf writes the minus sign itself, so only a positive value needs a sign added; zero reads
  // "0.00%".
  std::string text = v > 0 ? "+" : ""; // appended: see level_name
  text += fixed(v, 2);
  text += "%";
  return text;
}

bool mentions(const PushAlert& a, const char* word) {
  for (const auto& r : a.reasons) {
    if (r.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The short tags the tables show for the trigger kinds (today's names and the older ones), each
// once; an unknown kind is shown as sent.
std::vector<std::string> kind_tags(const PushAlert& a) {
  // Tags keep the order in which they first appear, so accel_up, volume, accel_down gives 加速, 量.
  std::vector<std::string> tags;
  const auto add = [&tags](std::string tag) {
    for (const auto& t : tags) {
      if (t == tag) {
        return;
      }
    }
    tags.push_back(std::move(tag));
  };
  for (const auto& k : a.kinds) {
    if (k == "volume") {
      add("量");
    } else if (k == "fast_up") {
      add("拉升");
    } else if (k == "fast_down") {
      add("急跌");
    } else if (k == "fastMove") {
      // This kind carries no direction, so the reason texts decide; when none of them mentions a
      // fall it counts as a rise.
      add(mentions(a, "急跌") ? "急跌" : "拉升");
    } else if (k == "accel_up" || k == "accel_down" || k == "acceleration") {
      add("加速");
    } else if (k == "drop_from_high" || k == "dropFromHigh") {
      add("回落");
    } else if (k == "price") {
      add("价格");
    } else if (!k.empty()) {
      // The inner cut counts the bytes as sent, before md can widen them.
      add(md(cut(k, 24)));
    }
  }
  return tags;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    out += out.empty() ? "" : sep;
    out += p;
  }
  return out;
}

std::string stock_text(const PushAlert& a) {
  return a.name.empty() ? md(a.code) : md(a.name) + "（" + md(a.code) + "）";
}

std::string level_text(const PushAlert& a) {
  // An empty level also covers "NONE", which push_alert_from_json clears.
  if (a.level.empty()) {
    return "价格提醒";
  }
  return a.level_label.empty() ? md(a.level) : md(a.level) + " " + md(a.level_label);
}

std::string price_text(const PushAlert& a) {
  // A summary line shows the dash when the price is missing; alert_message leaves its price line
  // out instead.
  std::string s = a.price ? fixed(*a.price, 2) : "—";
  if (a.change_pct) {
    s += "（" + signed_pct(*a.change_pct) + "）";
  }
  return s;
}

json alert_data(const PushAlert& a) {
  json d = {
      {"code",       a.code       },
      {"name",       a.name       },
      {"level",      a.level      },
      {"levelLabel", a.level_label},
      {"kinds",      a.kinds      },
      {"reasons",    a.reasons    },
      {"time",       a.time       },
  };
  // Missing numbers are sent as null, so the receiver finds the same keys in every alert.
  d["price"] = a.price ? json(*a.price) : json(nullptr);
  d["changePct"] = a.change_pct ? json(*a.change_pct) : json(nullptr);
  d["score"] = a.score ? json(*a.score) : json(nullptr);
  return d;
}

// Absent, of another type or not finite all give nullopt, so a bad number costs the alert one
// detail and not its delivery.
std::optional<double> finite_number(const json& v, const char* key) {
  const auto it = v.find(key);
  if (it == v.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
    return std::nullopt;
  }
  return it->get<double>();
}

std::string text_of(const json& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts_of(const json& v, const char* key) {
  std::vector<std::string> out;
  const auto it = v.find(key);
  if (it != v.end() && it->is_array()) {
    for (const auto& item : *it) {
      // Items that are not strings are passed over and do not count towards the limit.
      if (item.is_string() && out.size() < MAX_ITEMS) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

} // namespace

Result<PushAlert> push_alert_from_json(const json& v) {
  if (!v.is_object()) {
    return fail("推送提醒无效: alert 应为对象");
  }
  PushAlert a;
  a.code = text_of(v, "code");
  if (a.code.empty()) {
    return fail("推送提醒无效: 缺少股票代码 code");
  }
  a.name = text_of(v, "name");
  a.level = text_of(v, "level");
  if (a.level == "NONE") {
    a.level.clear();
  }
  a.level_label = text_of(v, "levelLabel");
  a.kinds = texts_of(v, "kinds");
  a.reasons = texts_of(v, "reasons");
  a.price = finite_number(v, "price");
  a.change_pct = finite_number(v, "changePct");
  a.score = finite_number(v, "score");
  a.time = text_of(v, "time");
  if (a.time.empty()) {
    // The first 16 characters of "YYYY-MM-DD HH:MM:SS" end after the minutes.
    a.time = local_time_text().substr(0, 16);
  }
  return a;
}

// A known level decides before the kinds are looked at. A price alert without one ranks 1 and so
// reaches only targets whose minimum is L1; anything else ranks 0, which the send action skips for
// every target.
int push_alert_rank(const PushAlert& alert) {
  const int rank = level_rank(alert.level);
  if (rank > 0) {
    return rank;
  }
  for (const auto& k : alert.kinds) {
    if (k == "price") {
      return 1;
    }
  }
  return 0;
}

api::WebhookMessage alert_message(const PushAlert& a) {
  api::WebhookMessage m;
  m.title = std::string(BRAND) + level_text(a) + " · " + stock_text(a);
  std::string level_line = level_text(a);
  if (a.score) {
    level_line += "（评分 " + fixed(*a.score, 1) + "）";
  }
  m.body = "- 股票：" + stock_text(a) + "\n- 级别：" + level_line;
  const auto tags = kind_tags(a);
  if (!tags.empty()) {
    m.body += "\n- 类型：" + join(tags, "、");
  }
  // price_text already includes the change, so the change gets a line of its own only when there
  // is no price.
  if (a.price) {
    m.body += "\n- 价格：" + price_text(a);
  } else if (a.change_pct) {
    m.body += "\n- 涨跌幅：" + signed_pct(*a.change_pct);
  }
  m.body += "\n- 时间：" + md(a.time);
  if (!a.reasons.empty()) {
    std::vector<std::string> reasons;
    for (std::size_t i = 0; i < a.reasons.size() && i < MAX_REASONS; ++i) {
      reasons.push_back(md(a.reasons[i]));
    }
    m.body += "\n- 原因：" + join(reasons, "；");
  }
  const int rank = level_rank(a.level);
  // Uses the level alone, so a price alert without a level has rank 0 here and is yellow, the same
  // as L1.
  m.accent = rank == 3 ? "red" : rank == 2 ? "orange" : "yellow";
  m.event = "alert";
  m.data = alert_data(a);
  return m;
}

api::WebhookMessage summary_message(const std::vector<PushAlert>& folded, std::size_t limit) {
  api::WebhookMessage m;
  m.title = std::string(BRAND) + "提醒合并：另有 " + std::to_string(folded.size()) + " 条";
  m.body = "1 分钟内提醒超过 " + std::to_string(limit) + " 条，以下提醒已合并为本条消息：";
  json alerts = json::array();
  // Every folded alert goes into the data, but only the first 15 into the text: with 20 alerts the
  // body lists 15 and says that 5 more are not shown.
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const PushAlert& a = folded[i];
    alerts.push_back(alert_data(a));
    if (i < MAX_LISTED) {
      m.body +=
          "\n- " + md(a.time) + " " + stock_text(a) + " " + level_text(a) + " " + price_text(a);
    }
  }
  if (folded.size() > MAX_LISTED) {
    m.body += "\n- 另有 " + std::to_string(folded.size() - MAX_LISTED) + " 条未列出";
  }
  m.accent = "orange";
  m.event = "summary";
  m.data = {
      {"count",  folded.size()},
      {"alerts", alerts       }
  };
  return m;
}

api::WebhookMessage test_message(const std::string& target_name, const std::string& now_text) {
  api::WebhookMessage m;
  m.title = std::string(BRAND) + "测试推送";
  m.body = "- 目标：" + (target_name.empty() ? std::string("（未命名）") : md(target_name)) +
           "\n- 时间：" + md(now_text) + "\n- 说明：收到这条消息，说明推送配置可用。";
  m.accent = "blue";
  m.event = "test";
  m.data = {
      {"target", target_name},
      {"time",   now_text   }
  };
  return m;
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, whereas localtime uses a shared one that another
  // thread could overwrite.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

} // namespace vornitel::lib
