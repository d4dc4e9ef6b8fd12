// Tencent minute query and the conversion of its running totals into per-minute bars.
#include "api/minute.h"

#include <string_view>

#include "api/http_client.h"
#include "api/json_read.h"
#include "api/security_code.h"
#include "api/unicode_text.h"

namespace vornitel::api {

namespace {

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
    const auto fields = split_at_white_space(row.get_ref<const std::string&>());
    if (fields.size() < 4) {
      continue;
    }
    const double price = parse_decimal_number(fields[1]);
    const double total_volume = parse_decimal_number(fields[2]);
    const double total_amount = parse_decimal_number(fields[3]);
    const double volume = positive_step(total_volume, previous_volume);
    const double amount = positive_step(total_amount, previous_amount);
    if (volume > 0) {
      out.bars.push_back(models::MinuteBar{minute_time(fields[0]), price, volume, amount});
    }
    previous_volume = total_volume;
    previous_amount = total_amount;
  }
  const nlohmann::json& quote = array_at(object_at(stock, "qt"), market_prefix(code) + code);
  if (quote.size() > 4 && quote[4].is_string()) {
    const double prev_close = parse_decimal_number(quote[4].get_ref<const std::string&>());
    out.prev_close = prev_close > 0 ? prev_close : 0; // false for NaN
  }
  return out;
}

Result<MinuteData> fetch_minute_data(const Settings& settings, const std::string& code) {
  // The code is percent-encoded in the query so that text such as "&" or "#" cannot change the
  // request; six-digit codes are unchanged by it.
  const std::string url = "https://" + settings.tx_minute_host +
                          "/appstock/app/minute/query?code=" + market_prefix(code) +
                          urlencoding_encode(code);
  const auto doc = get_json(settings, url, errors::MINUTE);
  if (!doc) {
    return fail(doc.error());
  }
  return read_minute_answer(*doc, code);
}

} // namespace vornitel::api
