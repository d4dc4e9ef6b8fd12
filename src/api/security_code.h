// Security-code rules shared by every provider request: the Tencent market prefix, the
// Eastmoney security id, and percent-encoding of values placed into a query.
#pragma once

#include <string>
#include <string_view>

namespace vornitel::api {

// Percent-encodes UTF-8 text as one query value: ASCII letters, digits and "-._~" stay, every
// other byte becomes %XX with upper-case hex (space is %20, never '+').
std::string urlencoding_encode(std::string_view text);

// "sh", "sz" or "bj" for Tencent. Beijing codes moved to 92xxxx in 2025 while 900xxx remain
// Shanghai B shares, so "92" is checked before the first-character table.
std::string market_prefix(std::string_view code);

// "1." + code for Shanghai, "0." + code for Shenzhen and Beijing (Eastmoney's market numbers).
std::string eastmoney_secid(std::string_view code);

} // namespace vornitel::api
