// Randomness and digests of the account service, all from OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornitel::accountd {

// `bytes` random bytes as lower-case hexadecimal (twice as many characters).
std::string random_hex(std::size_t bytes);

// Six decimal digits, each of the million values equally likely.
std::string random_six_digits();

// A bearer token: 32 random bytes in unpadded base64url (43 characters).
std::string random_token();

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// Comparison whose time does not depend on where the texts differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

} // namespace vornitel::accountd
