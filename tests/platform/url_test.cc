/*
 * Runs platform::IsHttpUrl over a table of URLs and expected verdicts: upper-case schemes, user
 * info and IPv6 hosts pass, while a missing scheme or host, a leading space and port 99999, above
 * the limit of 65535, are refused.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(IsHttpUrlTest, TakesOnlyAbsoluteHttpUrlsWithAHost) {
  struct Case {
    std::string url;
    bool http;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/chat/completions", true},
      {"http://127.0.0.1:8000/v1/chat/completions", true},
      {"HTTPS://API.EXAMPLE.COM/v1", true},
      {"http://user:secret@[::1]:80/x?y=1", true},
      {"", false},
      {"not a url", false},
      {"api.example.com/v1/chat/completions", false},  // curl would guess http
      {"ftp://files.example.com/x", false},
      {"file:///etc/passwd", false},
      {"http://", false},
      {" https://api.example.com", false},
      {"https://api.example.com:99999/", false},
  };
  for (const Case& c : cases) {
    // Puts the URL into a failure message, as the cases share one check.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(platform::IsHttpUrl(c.url), c.http);
  }
}

}  // namespace
