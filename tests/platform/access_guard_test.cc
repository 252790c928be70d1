/*
 * Tests a guard that stands before a handler and decides, from the Origin, Sec-Fetch-Site and
 * Authorization headers, whether a request goes on. Admit returns that decision and writes headers
 * into the response; when it returns false the answer is already written, as a 401, a 403 or a 204
 * to a preflight. Guard puts the same decision in front of a handler. The remaining tests cover
 * the parser for origin lists, which brings entries into the form browsers send and refuses the
 * whole list when one entry is bad.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_guard.h"
#include "platform/http/message.h"

namespace {

using platform::http::AccessGuard;
using platform::http::AccessRules;
using platform::http::HeaderList;
using platform::http::ParseOriginList;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr char kUnauthorized[] = R"({"error":"unauthorized"})";
constexpr char kForbidden[] = R"({"error":"forbidden"})";
constexpr char kSchool[] = "https://school.example";

// The listed origins are already in the form the parser produces: lower case, no trailing slash,
// and a port just where it is not the scheme's own. The two error bodies differ, so a case can
// tell which refusal it got.
AccessRules Rules(std::string token) {
  AccessRules rules;
  rules.token = std::move(token);
  rules.allowed_origins = {kSchool, "http://localhost:8080"};
  rules.unauthorized_body = kUnauthorized;
  rules.forbidden_body = kForbidden;
  return rules;
}

Request MakeRequest(std::string method, HeaderList headers) {
  Request r;
  r.method = std::move(method);
  r.path = "/api";
  r.headers = std::move(headers);
  return r;
}

// What a case expects of one response header: absent, or this value.
using Expected = std::optional<std::string>;

// One request and what the guard must do with it. admitted is what Admit returns, so a preflight
// answered with 204 counts as not admitted although nothing was refused. An empty Expected demands
// that the header be absent; it does not mean that the value goes unchecked.
struct GuardCase {
  std::string name;
  std::string token;
  std::string method;
  HeaderList headers;
  bool admitted;
  unsigned status;  // when not admitted
  Expected allow_origin, vary, allow_methods, www_authenticate;
};

// The wrong tokens differ from s3cret in the last character, stop short at s3c, or run on to
// s3cret2, so comparing just a shared prefix or just the length would fail one of them. A listed
// origin matches in any letter case, yet is sent back as the request spelled it, because the
// browser compares the header with its own origin exactly.
TEST(AccessGuardTest, DecidesFromOriginSiteAndToken) {
  const std::string none;
  // The origin is judged before the token: an unlisted one gets 403 even with the right token,
  // while a listed one without it gets 401 and still has its allow header. An Origin header brings
  // Vary whatever the outcome, since a shared cache must not hand one origin's answer to another.
  // An unlisted origin passes if Sec-Fetch-Site is same-origin, but then no allow header is sent,
  // as a page needs none to read its own server.
  const std::vector<GuardCase> cases = {
      {"no origin, no token: untouched", none, "POST", {}, true, 0, {}, {}, {}, {}},
      {"no origin, token right",
       "s3cret",
       "POST",
       {{"Authorization", "Bearer s3cret"}},
       true,
       0,
       {},
       {},
       {},
       {}},
      {"scheme in any case, blanks around",
       "s3cret",
       "GET",
       {{"authorization", "  bEaReR   s3cret "}},
       true,
       0,
       {},
       {},
       {},
       {}},
      {"no origin, token missing", "s3cret", "POST", {}, false, 401, {}, {}, {}, "Bearer"},
      {"token wrong",
       "s3cret",
       "POST",
       {{"Authorization", "Bearer s3cres"}},
       false,
       401,
       {},
       {},
       {},
       "Bearer"},
      {"token a prefix of the right one",
       "s3cret",
       "POST",
       {{"Authorization", "Bearer s3c"}},
       false,
       401,
       {},
       {},
       {},
       "Bearer"},
      {"token longer than the right one",
       "s3cret",
       "POST",
       {{"Authorization", "Bearer s3cret2"}},
       false,
       401,
       {},
       {},
       {},
       "Bearer"},
      {"other scheme",
       "s3cret",
       "POST",
       {{"Authorization", "Basic s3cret"}},
       false,
       401,
       {},
       {},
       {},
       "Bearer"},
      {"scheme without credentials",
       "s3cret",
       "POST",
       {{"Authorization", "Bearer"}},
       false,
       401,
       {},
       {},
       {},
       "Bearer"},
      {"scheme glued to the token",
       "s3cret",
       "POST",
       {{"Authorization", "Bearers3cret"}},
       false,
       401,
       {},
       {},
       {},
       "Bearer"},
      {"listed origin", none, "POST", {{"Origin", kSchool}}, true, 0, kSchool, "Origin", {}, {}},
      {"listed origin in upper case",
       none,
       "POST",
       {{"Origin", "HTTPS://School.Example"}},
       true,
       0,
       "HTTPS://School.Example",
       "Origin",
       {},
       {}},
      {"listed origin, token missing: the page may read the 401",
       "s3cret",
       "GET",
       {{"Origin", kSchool}},
       false,
       401,
       kSchool,
       "Origin",
       {},
       "Bearer"},
      {"unlisted origin",
       none,
       "POST",
       {{"Origin", "https://evil.example"}},
       false,
       403,
       {},
       "Origin",
       {},
       {}},
      {"unlisted origin, right token",
       "s3cret",
       "POST",
       {{"Origin", "https://evil.example"}, {"Authorization", "Bearer s3cret"}},
       false,
       403,
       {},
       "Origin",
       {},
       {}},
      {"listed host on another port",
       none,
       "POST",
       {{"Origin", "http://localhost:8081"}},
       false,
       403,
       {},
       "Origin",
       {},
       {}},
      {"listed host over another scheme",
       none,
       "POST",
       {{"Origin", "http://school.example"}},
       false,
       403,
       {},
       "Origin",
       {},
       {}},
      {"opaque origin", none, "POST", {{"Origin", "null"}}, false, 403, {}, "Origin", {}, {}},
      {"unlisted origin, cross-site fetch",
       none,
       "GET",
       {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       403,
       {},
       "Origin",
       {},
       {}},
      {"unlisted origin, same-site is not same-origin",
       none,
       "GET",
       {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "same-site"}},
       false,
       403,
       {},
       "Origin",
       {},
       {}},
      {"own page",
       none,
       "POST",
       {{"Origin", "http://10.0.0.5:8083"}, {"Sec-Fetch-Site", "same-origin"}},
       true,
       0,
       {},
       "Origin",
       {},
       {}},
      {"own page, token missing",
       "s3cret",
       "POST",
       {{"Origin", "http://10.0.0.5:8083"}, {"Sec-Fetch-Site", "same-origin"}},
       false,
       401,
       {},
       "Origin",
       {},
       "Bearer"},
      {"preflight from a listed origin needs no token",
       "s3cret",
       "OPTIONS",
       {{"Origin", kSchool}, {"Access-Control-Request-Method", "POST"}},
       false,
       204,
       kSchool,
       "Origin",
       "GET, POST, DELETE",
       {}},
      {"preflight from an unlisted origin",
       none,
       "OPTIONS",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       false,
       403,
       {},
       "Origin",
       {},
       {}},
      {"OPTIONS that is no preflight goes to the handler",
       none,
       "OPTIONS",
       {{"Origin", kSchool}},
       true,
       0,
       kSchool,
       "Origin",
       {},
       {}},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccessGuard guard(Rules(c.token));
    Request r = MakeRequest(c.method, c.headers);
    ResponseWriter w;
    bool admitted = guard.Admit(w, r);
    // A wrong decision ends the test here, because the expectations below depend on it.
    ASSERT_EQ(admitted, c.admitted);
    if (!admitted) {
      EXPECT_EQ(w.status(), c.status);
    }
    EXPECT_EQ(w.Header("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(w.Header("Vary"), c.vary);
    EXPECT_EQ(w.Header("Access-Control-Allow-Methods"), c.allow_methods);
    EXPECT_EQ(w.Header("WWW-Authenticate"), c.www_authenticate);
    // True for the admitted cases without an Origin header. The four checks above look at named
    // headers; this one catches a header of any other name.
    if (admitted && !c.vary && !c.allow_origin) {
      EXPECT_TRUE(w.headers().empty()) << "a request the rules do not concern got headers";
    }
    if (c.status == 401) {
      EXPECT_EQ(w.body(), kUnauthorized);
    }
    if (c.status == 403) {
      EXPECT_EQ(w.body(), kForbidden);
    }
    // The 204 is left out, since a response of that status has no content to give a type.
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(w.Header("Content-Type"), "application/json");
    }
  }
}

TEST(AccessGuardTest, PreflightAnswerNamesHeadersAndLifetime) {
  AccessGuard guard(Rules(""));
  // The preflight asks for authorization alone and the answer names Content-Type as well, so the
  // list is not an echo of the request. The lifetime is in seconds: the browser may reuse the
  // answer for ten minutes.
  Request r = MakeRequest("OPTIONS", {{"Origin", kSchool},
                                      {"Access-Control-Request-Method", "DELETE"},
                                      {"Access-Control-Request-Headers", "authorization"}});
  ResponseWriter w;
  EXPECT_FALSE(guard.Admit(w, r));
  EXPECT_EQ(w.status(), 204u);
  EXPECT_EQ(w.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(w.Header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(w.body(), "");
}

TEST(AccessGuardTest, GuardedHandlerRunsOnlyWhenAdmitted) {
  AccessGuard guard(Rules("s3cret"));
  int calls = 0;
  platform::http::Handler handler = guard.Guard([&calls](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("served");
  });

  // It has neither a listed origin nor a token, and the 403 shows that the origin decides first.
  Request refused = MakeRequest("POST", {{"Origin", "https://evil.example"}});
  ResponseWriter w1;
  handler(w1, refused);
  EXPECT_EQ(calls, 0) << "a refused request reached the handler";
  EXPECT_EQ(w1.status(), 403u);

  Request admitted = MakeRequest("POST", {{"Authorization", "Bearer s3cret"}});
  ResponseWriter w2;
  handler(w2, admitted);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w2.body(), "served");
}

TEST(AccessGuardTest, ParsesOriginLists) {
  struct Case {
    std::string list;
    std::vector<std::string> origins;
  };
  // Empty entries are dropped, so a list of nothing but commas and blanks is an empty list and no
  // error. In the fourth case A.example loses its slash and its capital, and the doubled comma
  // adds nothing. Port 443 is dropped after https and 80 after http, but https with 80 keeps its
  // port, and 0080 becomes 80.
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,", {}},
      {"https://school.example", {"https://school.example"}},
      {" https://A.example/ ,http://localhost:8080,, http://[::1]:9000 ",
       {"https://a.example", "http://localhost:8080", "http://[::1]:9000"}},
      {"http://a.example:1,https://b.example:65535,http://[2001:DB8::5]",
       {"http://a.example:1", "https://b.example:65535", "http://[2001:db8::5]"}},
      // Browsers leave the scheme's own port out, and write no leading zeros.
      {"https://a.example:443,http://a.example:80,https://a.example:80,https://[::1]:0080",
       {"https://a.example", "http://a.example", "https://a.example:80", "https://[::1]:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = ParseOriginList(c.list);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.origins);
  }
}

TEST(AccessGuardTest, RefusesOriginsNoBrowserSendsAndSaysWhy) {
  struct Case {
    std::string list;
    std::string why;
  };
  const std::string scheme = "the scheme must be http:// or https://";
  const std::string port = "the port must be a number from 1 to 65535";
  const std::string path = "an origin has no path, query or fragment";
  const std::string host = "the host may hold only letters, digits, '-' and '.'";
  const std::vector<Case> cases = {
      {"*", scheme},
      {"null", scheme},
      {"school.example", scheme},
      {"ftp://school.example", scheme},
      {"https://", "the host is missing"},
      {"https://:8080", "the host is missing"},
      {"https://a.example/path", path},
      {"https://a.example,https://b.example/x", path},
      {"https://a.example?x=1", path},
      {"https://a.example#top", path},
      {"https://a.example//", path},
      {"https://user@a.example", "an origin has no user information"},
      {"https://user:pw@a.example", "an origin has no user information"},
      {"https://a b.example", host},
      {"https://a_b.example", host},
      {"https://x:99999", port},
      {"https://x:65536", port},
      {"https://x:0", port},
      {"https://x:00000", port},
      {"https://x:+80", port},
      {"https://x:", port},
      {"https://x:http", port},
      {"https://x:80:81", port},
      {"https://x:-1", port},
      {"https://[::1", "the host is not a bracketed IPv6 address"},
      {"https://[]:80", "the host is not a bracketed IPv6 address"},
      {"https://[zz::1]", "the host is not a bracketed IPv6 address"},
      {"https://[::1]80", "only a port may follow the host"},
      {"https://[::1]:0", port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = ParseOriginList(c.list);
    ASSERT_FALSE(parsed.has_value()) << "accepted " << c.list;
    const std::string& message = parsed.error().message();
    // These two checks leave the entry quoted between them unexamined. The closing quote and colon
    // in the second make the reason match whole, not as the tail of a longer one.
    EXPECT_TRUE(message.starts_with("not a web origin (scheme://host[:port]): \"")) << message;
    EXPECT_TRUE(message.ends_with("\": " + c.why)) << message;
  }
}

}  // namespace
