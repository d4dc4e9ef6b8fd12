// Minute-of-day reading and saturating minute arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "engine/clock.h"

namespace {

TEST(TimeToMinutes, Table) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::string text;
    std::int64_t minutes;
  };
  const Row rows[] = {
      {"09:35",                   575     },
      {"9:5",                     545     },
      {"13:00",                   780     },
      {"24:00",                   1440    }, // no range check
      {"09:75",                   615     },
      {"0935",                    0       }, // one part
      {"09:35:00",                0       }, // three parts
      {"",                        0       },
      {":",                       0       }, // two empty parts, both unreadable
      {"xx:30",                   30      }, // an unreadable part counts as 0, the other still counts
      {"09:xx",                   540     },
      {"+09:30",                  570     },
      {"-1:30",                   -30     },
      {"09:-5",                   535     },
      {" 9:30",                   30      }, // no spaces allowed inside a part
      {"+-9:30",                  30      }, // a single sign only
      {"+:30",                    30      }, // a sign needs digits after it
      {"1e2:00",                  0       },
 // Parts beyond the 64-bit range are unreadable; parts inside it never overflow the
  // result but saturate.
      {"9223372036854775808:7",   7       },
      {"9223372036854775807:0",   MAX     },
      {"-9223372036854775808:0",  MIN     },
      {"0:9223372036854775807",   MAX     },
      {"0:-9223372036854775808",  MIN     },
      {"1:9223372036854775807",   MAX     },
      {"-1:-9223372036854775808", MIN     },
 // Exactly representable although hours x 60 alone is not: saturation is applied to the
  // true sum, not step by step.
      {"153722867280912931:-100", MAX - 47},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(vornitel::engine::time_to_minutes(r.text), r.minutes);
  }
}

TEST(SaturatingArithmetic, ClampsAtTheLimits) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(vornitel::engine::saturating_sub(575, 10), 565);
  EXPECT_EQ(vornitel::engine::saturating_sub(MIN, 10), MIN);
  EXPECT_EQ(vornitel::engine::saturating_sub(0, MIN), MAX);
  EXPECT_EQ(vornitel::engine::saturating_add(MAX, 5), MAX);
  EXPECT_EQ(vornitel::engine::saturating_add(MIN, -5), MIN);
}

} // namespace
