// The text checks shared by the core and the account service.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace {

using vornitel::common::all_digits;
using vornitel::common::decode_utf8_at;

TEST(CommonText, AllDigits) {
  EXPECT_TRUE(all_digits("0"));
  EXPECT_TRUE(all_digits("20261214"));
  EXPECT_FALSE(all_digits(""));
  EXPECT_FALSE(all_digits("2026-12"));
  EXPECT_FALSE(all_digits("１２")); // full-width digits are not ASCII digits
  EXPECT_FALSE(all_digits(std::string("12\0", 3)));
}

TEST(CommonText, DecodesOneCodePointOrNothing) {
  struct Row {
    std::string text;
    char32_t value; // 0 with length 0: nothing
    std::size_t length;
  };
  const Row rows[] = {
      {"A",                0x41,     1},
      {"\xC3\xA9",         0xE9,     2}, // é
      {"\xE5\xB9\xB3",     0x5E73,   3}, // 平
      {"\xF0\x9F\x93\x88", 0x1F4C8,  4}, // an emoji
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4}, // the last code point
      {"\x80",             0,        0}, // a continuation byte first
      {"\xC0\xAF",         0,        0}, // overlong "/"
      {"\xE0\x80\xAF",     0,        0}, // overlong "/" in three bytes
      {"\xED\xA0\x80",     0,        0}, // a surrogate
      {"\xF4\x90\x80\x80", 0,        0}, // above U+10FFFF
      {"\xE5\xB9",         0,        0}, // cut short
      {"\xE5\x41\xB3",     0,        0}, // a non-continuation byte inside
      {"\xFF",             0,        0},
      {"",                 0,        0}, // nothing to read
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto c = decode_utf8_at(r.text, 0);
    if (r.length == 0) {
      EXPECT_FALSE(c);
    } else {
      ASSERT_TRUE(c);
      EXPECT_EQ(c->value, r.value);
      EXPECT_EQ(c->length, r.length);
    }
  }
  // Offsets inside a text, and past its end.
  const std::string mixed = "a\xE5\xB9\xB3z";
  EXPECT_EQ(decode_utf8_at(mixed, 1)->value, 0x5E73U);
  EXPECT_FALSE(decode_utf8_at(mixed, 2));
  EXPECT_EQ(decode_utf8_at(mixed, 4)->value, U'z');
  EXPECT_FALSE(decode_utf8_at(mixed, 5));
}

} // namespace
