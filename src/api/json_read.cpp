// Reading of provider number texts (see json_read.h).
#include "api/json_read.h"

#include <algorithm>
#include <charconv>
#include <limits>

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

} // namespace vornitel::api
