// Daily K-line fetch from the two providers and the strict reading of their number texts.
#include "api/kline.h"

#include "api/errors.h"
#include "api/http_client.h"
#include "api/json_read.h"
#include "api/security_code.h"

namespace vornitel::api {

Result<std::vector<models::OHLCV>>
fetch_ohlcv_eastmoney(const Settings& settings, const std::string& code, std::uint64_t days) {
  // The code is percent-encoded so that a code holding '&', '#', '?' or '/' cannot change the
  // request; six-digit codes pass unchanged.
  const std::string url = "http://" + settings.em_kline_host + "/api/qt/stock/kline/get?secid=" +
                          urlencoding_encode(eastmoney_secid(code)) +
                          "&klt=101&fqt=1&lmt=" + std::to_string(days) +
                          "&end=20500101&fields1=f1,f2,f3,f4,f5,f6"
                          "&fields2=f51,f52,f53,f54,f55,f56";
  const auto doc = get_json(settings, url, errors::EASTMONEY_KLINE);
  if (!doc) {
    return fail(doc.error());
  }

  std::vector<models::OHLCV> bars;
  for (const auto& line : array_at(object_at(*doc, "data"), "klines")) {
    if (!line.is_string()) {
      continue;
    }
    // date,open,close,high,low,volume[,...]: split at every comma, empty pieces kept.
    const std::string& text = line.get_ref<const std::string&>();
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (pieces.size() < 6) {
      const std::size_t comma = text.find(',', start);
      pieces.emplace_back(std::string_view(text).substr(start, comma - start));
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
    if (pieces.size() < 6) {
      continue;
    }
    models::OHLCV bar;
    bar.date = std::string(pieces[0]);
    bar.open = parse_decimal_number(pieces[1]);
    bar.close = parse_decimal_number(pieces[2]);
    bar.high = parse_decimal_number(pieces[3]);
    bar.low = parse_decimal_number(pieces[4]);
    bar.volume = parse_decimal_number(pieces[5]);
    bars.push_back(std::move(bar));
  }
  return bars;
}

Result<std::vector<models::OHLCV>>
fetch_ohlcv_tencent(const Settings& settings, const std::string& code, std::uint64_t days) {
  const std::string prefix = market_prefix(code);
  // Encoded in the query like every code; the answer's member name uses the code as given.
  const std::string url = "https://" + settings.tx_kline_host +
                          "/appstock/app/fqkline/get?param=" + prefix + urlencoding_encode(code) +
                          ",day,,," + std::to_string(days) + ",qfq";
  const auto doc = get_json(settings, url, errors::TENCENT_KLINE);
  if (!doc) {
    return fail(doc.error());
  }

  // Only JSON strings are read as numbers; a JSON number in a price slot reads as 0.
  auto number_in = [](const nlohmann::json& v) {
    return v.is_string() ? parse_decimal_number(v.get_ref<const std::string&>()) : 0.0;
  };
  std::vector<models::OHLCV> bars;
  // Adjusted rows come under "qfqday"; for a first-day listing (and indices) the provider puts
  // the rows under "day" instead, and only then is "day" read.
  const nlohmann::json& stock = object_at(object_at(*doc, "data"), prefix + code);
  const nlohmann::json* adjusted = member_at(stock, "qfqday");
  const auto& rows =
      array_at(stock, adjusted != nullptr && !adjusted->is_null() ? "qfqday" : "day");
  for (const auto& row : rows) {
    // [date, open, close, high, low, volume, ...]
    if (!row.is_array() || row.size() < 6) {
      continue;
    }
    models::OHLCV bar;
    bar.date = row[0].is_string() ? row[0].get<std::string>() : std::string();
    bar.open = number_in(row[1]);
    bar.close = number_in(row[2]);
    bar.high = number_in(row[3]);
    bar.low = number_in(row[4]);
    bar.volume = number_in(row[5]);
    bars.push_back(std::move(bar));
  }
  return bars;
}

Result<std::vector<models::OHLCV>>
fetch_ohlcv_by_code(const Settings& settings, const std::string& code, std::uint64_t days) {
  // Eastmoney's failure is swallowed on purpose: Tencent is the fallback, and only its outcome
  // says whether the bars can be had at all.
  auto eastmoney = fetch_ohlcv_eastmoney(settings, code, days);
  if (eastmoney && !eastmoney->empty()) {
    return eastmoney;
  }
  auto tencent = fetch_ohlcv_tencent(settings, code, days);
  if (!tencent) {
    return tencent;
  }
  if (tencent->empty()) {
    return fail(errors::NO_DAILY_BARS + code);
  }
  return tencent;
}

} // namespace vornitel::api
