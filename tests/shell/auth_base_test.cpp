// The account-service address rule and its substitution into config.js.
#include <gtest/gtest.h>

#include "shell/auth_base.h"
#include "shell/page_files.h"

namespace {

using vornitel::shell::auth_base_acceptable;
using vornitel::shell::choose_auth_base;
using vornitel::shell::with_auth_base;

TEST(AuthBase, HttpsAnywhereHttpOnlyOnLoopback) {
  struct Row {
    const char* address;
    bool ok;
  };
  const Row rows[] = {
      {"https://account.example.com",         true },
      {"https://account.example.com:8443/v1", true },
      {"HTTPS://Account.Example.com",         true },
      {"http://127.0.0.1:8790",               true },
      {"http://localhost:8790/base",          true },
      {"http://LOCALHOST",                    true },
      {"http://example.com",                  false},
      {"http://127.0.0.2:9",                  false}, // loopback range, but not the named hosts
      {"http://192.168.1.10",                 false},
      {"http://localhost.example.com",        false},
      {"http://127.0.0.1.example.com",        false},
      {"http://127.0.0.1@example.com",        false}, // user info would hide the real host
      {"https://example.com/?next=x",         false},
      {"https://example.com/#x",              false},
      {"https://exa\"mple.com",               false}, // would break out of the script literal
      {"https://example.com/a\\b",            false},
      {"https://example.com:",                false},
      {"https://example.com:80a",             false},
      {"https://",                            false},
      {"ftp://example.com",                   false},
      {"javascript:alert(1)",                 false},
      {"",                                    false},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message; without it, a failure in the loop would not say which
    // address caused it.
    SCOPED_TRACE(r.address);
    EXPECT_EQ(auth_base_acceptable(r.address), r.ok);
  }
}

// A bad override is reported in the result, next to an address that can still be used. An empty
// refusal means there is nothing to complain about.
TEST(AuthBase, OverrideReplacesOrIsRefusedWithAMessage) {
  const std::string compiled = "https://account.vornitel.io";
  auto unset = choose_auth_base(compiled, std::nullopt);
  EXPECT_EQ(unset.address, compiled);
  EXPECT_TRUE(unset.refusal.empty());

  // An override that is set but empty counts as no override, and it is not worth a message either.
  auto empty = choose_auth_base(compiled, std::string());
  EXPECT_EQ(empty.address, compiled);
  EXPECT_TRUE(empty.refusal.empty());

  auto local = choose_auth_base(compiled, std::string("http://127.0.0.1:8790"));
  EXPECT_EQ(local.address, "http://127.0.0.1:8790");
  EXPECT_TRUE(local.refusal.empty());

  // A refused override leaves the compiled address in force. The message has to name both the
  // variable and the rejected value, so that the user can tell what to change.
  auto refused = choose_auth_base(compiled, std::string("http://example.com"));
  EXPECT_EQ(refused.address, compiled);
  EXPECT_NE(refused.refusal.find("VORNITEL_AUTH_BASE"), std::string::npos);
  EXPECT_NE(refused.refusal.find("http://example.com"), std::string::npos);
}

// AUTH_BASE occurs twice in this text: once as the key, and once inside the NOTE string with
// escaped quotes. Replacing every occurrence would damage the note, which must come back byte for
// byte.
TEST(AuthBase, ConfigLineValueIsReplacedAndNothingElse) {
  const std::string config = "const APP_CONFIG = Object.freeze({\n"
                             "  AUTH_BASE: \"https://old.example.com\",\n"
                             "  APP_ID: \"vornitel\",\n"
                             "  NOTE: \"AUTH_BASE: \\\"x\\\"\",\n"
                             "});\n";
  const std::string expected = "const APP_CONFIG = Object.freeze({\n"
                               "  AUTH_BASE: \"http://127.0.0.1:8790\",\n"
                               "  APP_ID: \"vornitel\",\n"
                               "  NOTE: \"AUTH_BASE: \\\"x\\\"\",\n"
                               "});\n";
  EXPECT_EQ(with_auth_base(config, "http://127.0.0.1:8790"), expected);
  // A text without the entry is returned as it is; no line is added to it.
  EXPECT_EQ(with_auth_base("const A = 1;\n", "https://x.example"), "const A = 1;\n");
}

} // namespace
