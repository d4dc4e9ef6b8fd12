// The page's Content-Security-Policy: the compiled-in policy with the account origin filled in,
// and the page server sending it with every answer.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "shell/content_policy.h"
#include "shell/page_files.h"

namespace {

using vornitel::shell::content_security_policy;
using vornitel::shell::origin_of;

// Directive name -> its sources, as one text.
std::map<std::string, std::string> directives(const std::string& policy) {
  // Splits at semicolons, then at the first space of each part: " connect-src 'self' x" becomes
  // the key "connect-src" with the value "'self' x".
  std::map<std::string, std::string> out;
  std::stringstream in(policy);
  std::string part;
  while (std::getline(in, part, ';')) {
    part.erase(0, part.find_first_not_of(' '));
    const auto space = part.find(' ');
    // A map would quietly keep the later of two entries, while a browser goes by the first and
    // ignores the rest, so a repeated name has to fail here.
    EXPECT_EQ(out.count(part.substr(0, space)), 0u) << "repeated: " << part;
    out[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
  }
  return out;
}

TEST(ContentPolicy, OwnScriptsNoFramesNetworkOnlyToTheAppAndTheAccountService) {
  struct Row {
    const char* auth_base;
    const char* account_origin;
  };
  const Row rows[] = {
      {"https://account.vornitel.io",         "https://account.vornitel.io"     },
      {"https://Account.Example.com:8443/v1", "https://account.example.com:8443"},
      {"http://127.0.0.1:8790",               "http://127.0.0.1:8790"           }, // tests, demo
      {"http://localhost:8790/base/",         "http://localhost:8790"           },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.auth_base);
    EXPECT_EQ(origin_of(r.auth_base), r.account_origin);
    const std::string account = r.account_origin;
    const auto d = directives(content_security_policy(r.auth_base));
    // The whole map is compared, so a directive that is added or missing fails the test just as a
    // changed one does. A change to the compiled-in policy has to be repeated here.
    const std::map<std::string, std::string> expected = {
        {"default-src",     "'none'"                              },
        {"script-src",      "'self'"                              },
        {"style-src",       "'self'"                              },
        {"img-src",         "'self' blob: data: https: " + account},
        {"connect-src",     "'self' " + account                   },
        {"font-src",        "'self'"                              },
        {"frame-src",       "'none'"                              },
        {"child-src",       "'none'"                              },
        {"worker-src",      "'none'"                              },
        {"object-src",      "'none'"                              },
        {"base-uri",        "'none'"                              },
        {"form-action",     "'none'"                              },
        {"frame-ancestors", "'none'"                              },
    };
    EXPECT_EQ(d, expected);
  }
}

TEST(ContentPolicy, TemplateCommentsBlankLinesAndSpacesAreDropped) {
  // Both comment lines and the empty line disappear, the tab, spaces and carriage return around
  // the others are trimmed, and the two lines left are joined by "; ". Each placeholder on a kept
  // line is filled, also when a line has two.
  const std::string policy = content_security_policy(
      "# comment {ACCOUNT_ORIGIN}\n\n  script-src 'self'  \r\n\tconnect-src {ACCOUNT_ORIGIN} x "
      "{ACCOUNT_ORIGIN}\n# end",
      "https://a.example/path");
  EXPECT_EQ(policy, "script-src 'self'; connect-src https://a.example x https://a.example");
}

TEST(ContentPolicy, EveryAnswerOfThePageServerCarriesIt) {
  std::string error;
  const vornitel::shell::PageFiles pages("http://127.0.0.1:8790", error);
  // The constructor reports trouble through `error`, so this is checked before any page is asked
  // for.
  ASSERT_EQ(error, "");
  const std::string policy = content_security_policy("http://127.0.0.1:8790");
  // The list includes paths that have no page, because a 404 answer must carry the policy too.
  for (const char* path : {"/", "/index.html", "/renderer.js", "/styles.css", "/config.js",
                           "/nothing.txt", "/content-security-policy.txt"}) {
    SCOPED_TRACE(path);
    const auto r = pages.get(path);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(r.headers[0].second, policy);
  }
  EXPECT_EQ(pages.get("/content-security-policy.txt").status, 404); // not a page file
}

} // namespace
