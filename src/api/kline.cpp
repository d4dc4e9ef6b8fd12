// Daily K-line fetch from the two providers and the strict reading of their number texts.
#include "api/kline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "api/errors.h"
#include "api/http_client.h"
#include "api/json_read.h"
#include "api/security_code.h"

namespace vornitel::api {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the leading non-zero digit of a validated decimal text, saturated far
// beyond the range of a double; used only to tell overflow from underflow.
long long leading_exponent(std::string_view mantissa, std::string_view exponent) {
  long long exp10 = 0;
  bool exp_negative = false;
  std::size_t k = 0;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    exp_negative = exponent[0] == '-';
    k = 1;
  }
  for (; k < exponent.size(); ++k) {
    exp10 = std::min<long long>(exp10 * 10 + (exponent[k] - '0'), 1'000'000'000LL);
  }
  if (exp_negative) {
    exp10 = -exp10;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::size_t first_nonzero = whole.find_first_not_of('0');
  if (first_nonzero != std::string_view::npos) {
    return exp10 + static_cast<long long>(whole.size() - first_nonzero) - 1;
  }
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const std::size_t lead = fraction.find_first_not_of('0');
  return exp10 - static_cast<long long>(lead == std::string_view::npos ? 0 : lead) - 1;
}

} // namespace

double parse_decimal_number(std::string_view text) {
  // Validate the whole text first: from_chars alone would accept "inf", "nan" and a prefix.
  std::size_t k = 0;
  bool negative = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    negative = text[k] == '-';
    ++k;
  }
  const std::size_t mantissa_start = k;
  const std::size_t int_start = k;
  while (k < text.size() && is_digit(text[k])) {
    ++k;
  }
  if (k == int_start) {
    return 0.0;
  }
  if (k < text.size() && text[k] == '.') {
    const std::size_t frac_start = ++k;
    while (k < text.size() && is_digit(text[k])) {
      ++k;
    }
    if (k == frac_start) {
      return 0.0;
    }
  }
  const std::size_t mantissa_end = k;
  std::size_t exponent_start = text.size(); // none
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    exponent_start = k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
      ++k;
    }
    const std::size_t exp_digits = k;
    while (k < text.size() && is_digit(text[k])) {
      ++k;
    }
    if (k == exp_digits) {
      return 0.0;
    }
  }
  if (k != text.size()) {
    return 0.0;
  }

  // from_chars is locale-independent (the desktop toolkit may switch the C locale to one with
  // a decimal comma); it takes no leading '+', so the sign is applied here.
  const char* first = text.data() + mantissa_start;
  const char* last = text.data() + text.size();
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view mantissa = text.substr(mantissa_start, mantissa_end - mantissa_start);
    const std::string_view exponent = text.substr(exponent_start);
    value =
        leading_exponent(mantissa, exponent) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != last) {
    return 0.0;
  }
  return negative ? -value : value;
}

Result<std::vector<models::OHLCV>>
fetch_ohlcv_eastmoney(const Settings& settings, const std::string& code, std::uint64_t days) {
  // The code is percent-encoded so that a code holding '&', '#', '?' or '/' cannot change the
  // request; six-digit codes pass unchanged.
  const std::string url = "http://" + settings.em_kline_host + "/api/qt/stock/kline/get?secid=" +
                          urlencoding_encode(eastmoney_secid(code)) +
                          "&klt=101&fqt=1&lmt=" + std::to_string(days) +
                          "&end=20500101&fields1=f1,f2,f3,f4,f5,f6"
                          "&fields2=f51,f52,f53,f54,f55,f56";
  auto client = build_client(settings);
  auto response = client.get(url);
  if (!response) {
    return fail("eastmoney daily bars: " + response.error().message);
  }
  const auto doc = parse_json(response->body);
  if (!doc) {
    return fail("eastmoney daily bars: " + describe_invalid_json(response->body));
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
  auto client = build_client(settings);
  auto response = client.get(url);
  if (!response) {
    const auto& failure = response.error();
    const char* error_prefix = failure.kind == HttpFailureKind::Request
                                   ? errors::TENCENT_KLINE_REQUEST
                                   : errors::TENCENT_KLINE_PARSE;
    return fail(error_prefix + failure.message);
  }
  const auto doc = parse_json(response->body);
  if (!doc) {
    return fail(errors::TENCENT_KLINE_PARSE + describe_invalid_json(response->body));
  }

  // Only JSON strings are read as numbers; a JSON number in a price slot reads as 0.
  auto number_in = [](const nlohmann::json& v) {
    return v.is_string() ? parse_decimal_number(v.get_ref<const std::string&>()) : 0.0;
  };
  std::vector<models::OHLCV> bars;
  const auto& rows = array_at(object_at(object_at(*doc, "data"), prefix + code), "qfqday");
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
