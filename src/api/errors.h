// Every error prefix and fixed error text of the market-data client, in one place.
#pragma once

#include <string>

namespace vornitel::api::errors {

// The two prefixes of one provider operation: "request" covers everything up to the response
// headers, "parse" reading the body and a body that is not JSON.
struct Prefixes {
  const char* request;
  const char* parse;
};

inline constexpr Prefixes MARKET_LIST = {"请求市场列表失败: ", "解析市场列表JSON失败: "};
inline constexpr Prefixes TENCENT_KLINE = {"请求腾讯日K失败: ", "解析腾讯日K失败: "};
inline constexpr Prefixes MINUTE = {"请求腾讯分时失败: ", "解析腾讯分时失败: "};
inline constexpr const char* NO_DAILY_BARS = "未获取到股票日K数据: ";

// A daily series that came back empty, for the commands that need at least one bar.
inline std::string no_bars(const std::string& code) { return "股票 " + code + " 无K线数据"; }

// Never shown to a user: these failures only send the caller to its fallback (the market list
// for the search, Tencent for the daily bars).
inline constexpr Prefixes SUGGEST = {"eastmoney suggestion: ", "eastmoney suggestion: "};
inline constexpr Prefixes EASTMONEY_KLINE = {"eastmoney daily bars: ", "eastmoney daily bars: "};

} // namespace vornitel::api::errors
