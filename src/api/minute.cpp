// Tencent minute query and the conversion of its running totals into per-minute bars.
#include "api/minute.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string_view>

#include "api/errors.h"
#include "api/http_client.h"
#include "api/json_read.h"
#include "api/security_code.h"

namespace vornitel::api {

namespace {

// Length of the Unicode white-space character at the start of `s` (ASCII blanks and controls
// 09-0D, NEL, NBSP, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), else 0.
std::size_t white_space_at(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) {
    return 0;
  }
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) {
    return 1;
  }
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
    return 2;
  }
  if (s.size() >= 3) {
    const unsigned cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    const bool three_byte = (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80;
    if (three_byte && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Fields separated by runs of white space; leading and trailing white space is ignored.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t ws = white_space_at(s.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) {
        fields.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += ws;
    } else {
      if (start == std::string_view::npos) {
        start = i;
      }
      ++i;
    }
  }
  if (start != std::string_view::npos) {
    fields.push_back(s.substr(start));
  }
  return fields;
}

// A decimal floating-point field ("12.34", "-1e3", "inf", "nan"); anything else is 0. The
// conversion does not depend on the process locale (the desktop toolkit may set one whose
// decimal separator is a comma).
double read_number(std::string_view field) {
  if (field.size() >= 2 && field[0] == '+' && field[1] != '-' && field[1] != '+') {
    field.remove_prefix(1);
  }
  double value = 0;
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ptr != last) {
    return 0;
  }
  if (ec == std::errc::result_out_of_range) {
    // Valid text beyond the double range: overflow to infinity, underflow to zero, as a
    // correctly rounding reader gives.
    static const locale_t C_LOCALE = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (C_LOCALE == static_cast<locale_t>(0)) {
      return 0;
    }
    const std::string copy(field);
    return strtod_l(copy.c_str(), nullptr, C_LOCALE);
  }
  return ec == std::errc() ? value : 0;
}

// Running-total difference: a negative or NaN step (a reset or a bad row) counts as nothing.
double positive_step(double total, double previous) {
  const double step = total - previous;
  return step >= 0 ? step : 0; // false for NaN
}

// HHMM becomes HH:MM; any other form is kept as sent. The split point must start a character
// so a multi-byte character is never cut.
std::string minute_time(std::string_view field) {
  const bool continuation =
      field.size() == 4 && (static_cast<unsigned char>(field[2]) & 0xC0) == 0x80;
  if (field.size() == 4 && !continuation) {
    std::string out(field.substr(0, 2));
    out.push_back(':');
    out.append(field.substr(2));
    return out;
  }
  return std::string(field);
}

} // namespace

MinuteData read_minute_answer(const nlohmann::json& doc, const std::string& code) {
  MinuteData out;
  const nlohmann::json& stock = object_at(object_at(doc, "data"), market_prefix(code) + code);
  const nlohmann::json& day = object_at(stock, "data");
  out.date = text_at(day, "date");
  const nlohmann::json& rows = array_at(day, "data");

  // The provider reports volume and turnover as totals since the open; each bar gets the
  // difference from the previous row.
  double previous_volume = 0;
  double previous_amount = 0;
  for (const auto& row : rows) {
    if (!row.is_string()) {
      continue;
    }
    const auto fields = split_white_space(row.get_ref<const std::string&>());
    if (fields.size() < 4) {
      continue;
    }
    const double price = read_number(fields[1]);
    const double total_volume = read_number(fields[2]);
    const double total_amount = read_number(fields[3]);
    const double volume = positive_step(total_volume, previous_volume);
    const double amount = positive_step(total_amount, previous_amount);
    if (volume > 0) {
      out.bars.push_back(models::MinuteBar{minute_time(fields[0]), price, volume, amount});
    }
    previous_volume = total_volume;
    previous_amount = total_amount;
  }
  return out;
}

Result<MinuteData> fetch_minute_data(const Settings& settings, const std::string& code) {
  // The code is percent-encoded in the query so that text such as "&" or "#" cannot change the
  // request; six-digit codes are unchanged by it.
  const std::string url = "https://" + settings.tx_minute_host +
                          "/appstock/app/minute/query?code=" + market_prefix(code) +
                          urlencoding_encode(code);
  HttpClient client = build_client(settings);
  auto response = client.get(url);
  if (!response) {
    const HttpFailure& f = response.error();
    return fail(
        (f.kind == HttpFailureKind::Request ? errors::MINUTE_REQUEST : errors::MINUTE_PARSE) +
        f.message);
  }
  const auto doc = parse_json(response->body);
  if (!doc) {
    return fail(errors::MINUTE_PARSE + describe_invalid_json(response->body));
  }
  return read_minute_answer(*doc, code);
}

} // namespace vornitel::api
