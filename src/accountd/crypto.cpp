// OpenSSL's generator and digests behind small text-returning helpers.
#include "accountd/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vornitel::accountd {
namespace {

// Returns exactly n bytes or throws, so no caller works with a partly filled buffer. RAND_bytes
// takes an int, so n has to fit one.
std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  // A generator that cannot seed itself leaves no safe way to make sessions or tokens.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the random generator failed");
  }
  return out;
}

// The high half of each byte goes first, so 0xa7 becomes "a7".
std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += DIGITS[data[i] >> 4];
    out += DIGITS[data[i] & 0x0f];
  }
  return out;
}

// EVP_Digest sets len to the digest's real size: SHA-1's 20 bytes give 40 characters, SHA-256's 32
// give 64.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("the digest failed");
  }
  return to_hex(out, len);
}

} // namespace

std::string random_hex(std::size_t bytes) {
  const auto raw = random_bytes(bytes);
  return to_hex(raw.data(), raw.size());
}

std::string random_six_digits() {
  // Rejection keeps the million codes equally likely: 4,294,000,000 is the largest multiple of
  // 1,000,000 below 2^32.
  for (;;) {
    const auto raw = random_bytes(4);
    // Each byte is widened to unsigned first, as shifting a promoted int by 24 could reach its
    // sign bit.
    const std::uint32_t v = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                            (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
    if (v < 4'294'000'000u) {
      std::string code = std::to_string(v % 1'000'000u);
      // The remainder has at most six digits, so the padding count stays at zero or more; 42
      // becomes "000042".
      return std::string(6 - code.size(), '0') + code;
    }
  }
}

std::string random_token() {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto raw = random_bytes(32);
  std::string out;
  // Bits queue in acc and leave six at a time. The 256 bits give 42 full characters and 4 left
  // over, which are shifted up by 2 to form the 43rd. Old bits falling off the top of acc do no
  // harm, as only the low ones are read.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) {
    out += ALPHABET[(acc << (6 - bits)) & 0x3f];
  }
  return out;
}

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace vornitel::accountd
