#include <gtest/gtest.h>

#include "lib/log_filter.h"

namespace {

TEST(LogFilter, PlainCaseSensitivePrefixOfTheHttpAndTlsLibraries) {
  struct Row {
    const char* target;
    bool passes;
  };
  const Row rows[] = {
      {"curl",             false},
      {"curl::easy",       false}, // submodules of a dropped package
      {"curlish",          false}, // a plain prefix test, not a module-boundary test
      {"nghttp2::session", false},
      {"openssl::ssl",     false},
      {"cur",              true }, // shorter than every name
      {"",                 true },
      {"libcurl",          true }, // the name later in the target
      {"my::curl",         true },
      {"Curl",             true }, // case-sensitive
      {"OPENSSL",          true },
      {"nghttp",           true },
      {"vornitel::shell",  true }, // the shell's own records
      {"webkit",           true },
      {"GLib-GIO",         true },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(vornitel::lib::log_target_passes(r.target), r.passes);
  }
}

} // namespace
