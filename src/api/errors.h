// Every Chinese error prefix of the market-data client, in one place.
#pragma once

namespace vornitel::api::errors {

inline constexpr const char* MARKET_LIST_REQUEST = "请求市场列表失败: ";
inline constexpr const char* MARKET_LIST_PARSE = "解析市场列表JSON失败: ";
inline constexpr const char* TENCENT_KLINE_REQUEST = "请求腾讯日K失败: ";
inline constexpr const char* TENCENT_KLINE_PARSE = "解析腾讯日K失败: ";
inline constexpr const char* MINUTE_REQUEST = "请求腾讯分时失败: ";
inline constexpr const char* MINUTE_PARSE = "解析腾讯分时失败: ";
inline constexpr const char* NO_DAILY_BARS = "未获取到股票日K数据: ";

} // namespace vornitel::api::errors
