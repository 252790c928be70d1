/*
 * Checks how a request's path picks its answer. Most tests build a Router, hand it a Request with
 * no server or socket between, and read status, headers and body back from the ResponseWriter.
 * Exact routes come first, then patterns in the order they were added; what fits neither gets the
 * router's own 404 or, for some paths not in clean form, a 301. Serve also leaves the captured
 * values and the route's name in the Request. The last tests cover the parsing of request targets
 * and queries.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/http/request_target.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;

Router TwoRoutes() {
  Router router;
  router.Handle("/api/v1/pendrava/ask", [](ResponseWriter& w, Request&) { w.Write("ask"); });
  router.Handle("/healthz", [](ResponseWriter& w, Request&) { w.Write("health"); });
  return router;
}

// Serves one request in memory and returns the filled writer. raw_path stays empty here, so the
// router has only the decoded path to go by; the test of splitting before decoding fills both.
ResponseWriter Route(const Router& router, std::string method, std::string path,
                     std::string query = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  ResponseWriter w;
  router.Serve(w, request);
  return w;
}

TEST(RouterTest, MatchesExactPathForEveryMethod) {
  struct Case {
    std::string method, path, query, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "", "health"},
      {"POST", "/healthz", "", "health"},
      {"get", "/healthz", "", "health"},
      {"GET", "/healthz", "verbose=1", "health"},
      {"POST", "/api/v1/pendrava/ask", "", "ask"},
      {"DELETE", "/api/v1/pendrava/ask", "a=b&c", "ask"},
  };
  Router router = TwoRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    ResponseWriter w = Route(router, c.method, c.path, c.query);
    EXPECT_EQ(w.status(), 200u);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(RouterTest, UnknownPathsGetPlainTextNotFound) {
  // Each path is already clean, so none is redirected. A route covers neither its trailing-slash
  // form, nor paths below it, nor another letter case.
  const std::vector<std::string> paths = {
      "/", "/healthz/", "/HEALTHZ", "/healthz/x", "/health", "/api/v1/pendrava/ask/", "/api",
  };
  Router router = TwoRoutes();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ResponseWriter w = Route(router, "GET", path);
    EXPECT_EQ(w.status(), 404u);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(RouterTest, RedirectsPathsNotInCleanForm) {
  struct Case {
    std::string path, query, location;
  };
  // Cleaning redirects even where no route waits: /a//b/ is sent to /a/b/, which has none. Slashes
  // are merged, "." is dropped and ".." takes away the segment before it, so /x/../healthz becomes
  // /healthz, while ".." at the root has nothing to take. The path is escaped again for Location,
  // and the query follows as it was sent.
  const std::vector<Case> cases = {
      {"//healthz", "", "/healthz"},
      {"/./healthz", "", "/healthz"},
      {"/x/../healthz", "x=%20", "/healthz?x=%20"},
      {"/api//v1/pendrava/ask", "", "/api/v1/pendrava/ask"},
      {"/a/b/", "", ""},  // clean, trailing slash and all: not redirected
      {"/a//b/", "", "/a/b/"},
      {"/a/./", "q", "/a/?q"},
      {"/..", "", "/"},
      {"healthz", "", "/healthz"},
      {"", "", "/"},
      {"/a b//c", "", "/a%20b/c"},
      {"//caf\xc3\xa9", "", "/caf%C3%A9"},
  };
  Router router = TwoRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\" query \"" + c.query + "\"");
    ResponseWriter w = Route(router, "GET", c.path, c.query);
    if (c.location.empty()) {
      EXPECT_NE(w.status(), 301u);
      continue;
    }
    EXPECT_EQ(w.status(), 301u);
    EXPECT_EQ(w.Header("Location"), c.location);
    EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
}

TEST(RouterTest, RedirectBodyOnlyForGet) {
  Router router = TwoRoutes();
  ResponseWriter post = Route(router, "POST", "//healthz", "a=<b>");
  EXPECT_EQ(post.status(), 301u);
  // Location carries the query as sent; only the HTML body, which the GET below receives, needs <
  // and > escaped.
  EXPECT_EQ(post.Header("Location"), "/healthz?a=<b>");
  EXPECT_FALSE(post.Header("Content-Type").has_value());
  EXPECT_EQ(post.body(), "");

  ResponseWriter get = Route(router, "GET", "//healthz", "a=<b>");
  EXPECT_EQ(get.body(), "<a href=\"/healthz?a=&lt;b&gt;\">Moved Permanently</a>.\n\n")
      << "the link must be HTML-escaped";
}

// Each handler answers with its name and what it captured, so a case shows
// both which route won and what it saw.
Router PatternRoutes() {
  auto answer = [](std::string name) {
    // The name is captured by value, since the outer lambda's parameter is gone by the time a
    // request is served.
    return [name](ResponseWriter& w, Request& r) {
      std::string body = name;
      for (const auto& [key, value] : r.path_values) body += " " + key + "=" + value;
      w.Write(body);
    };
  };
  Router router;
  router.Handle("/s/{id}/messages", answer("messages"));
  router.Handle("/s/{id}", answer("session"));
  router.Handle("/s/latest", answer("latest"));  // exact, added after a pattern it fits
  router.Handle("/s/{id}/x/{part}", answer("part"));
  // This route and the next both fit /s/abc/other, and the one added first wins. For the same
  // reason /s/abc/messages goes to the messages route, though two free segments fit it as well.
  router.Handle("/s/{a}/{b}", answer("first-of-two"));
  router.Handle("/s/{c}/{d}", answer("second-of-two"));
  router.Handle("/t/{id}/", answer("slash"));
  // Braces capture only when they fill a whole segment around a valid name. In these three routes
  // they are plain text, so /v/pre{id} matches that very path and not /v/preabc.
  router.Handle("/u/{not a name}", answer("literal-braces"));
  router.Handle("/v/{}", answer("empty-braces"));
  router.Handle("/v/pre{id}", answer("partial-braces"));
  return router;
}

TEST(RouterTest, PatternsCaptureWholeSegments) {
  struct Case {
    std::string path, body;  // body "" means 404
  };
  // An exact route takes only its whole path: in /s/latest/messages, "latest" is an ordinary id. A
  // captured segment may hold braces or spaces but not be empty, so /s/ is not found. A trailing
  // slash is part of the pattern: /t/abc/ fits and /t/abc does not.
  const std::vector<Case> cases = {
      {"/s/abc/messages", "messages id=abc"},
      {"/s/a-b_C9/messages", "messages id=a-b_C9"},
      {"/s/{id}/messages", "messages id={id}"},
      {"/s/abc", "session id=abc"},
      {"/s/latest", "latest"},
      {"/s/latest/messages", "messages id=latest"},
      {"/s/abc/x/7", "part id=abc part=7"},
      {"/s/abc/other", "first-of-two a=abc b=other"},
      {"/s/a b/messages", "messages id=a b"},  // the path arrives decoded
      {"/t/abc/", "slash id=abc"},
      {"/u/{not a name}", "literal-braces"},
      {"/v/{}", "empty-braces"},
      {"/v/pre{id}", "partial-braces"},
      {"/s", ""},
      {"/s/", ""},
      {"/s/abc/", ""},
      {"/s/abc/messages/", ""},
      {"/s/abc/messages/more", ""},
      {"/t/abc", ""},
      {"/S/abc", ""},
      {"/u/anything", ""},
      {"/v/preabc", ""},
  };
  Router router = PatternRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResponseWriter w = Route(router, "GET", c.path);
    if (c.body.empty()) {
      EXPECT_EQ(w.status(), 404u);
      EXPECT_EQ(w.body(), "404 page not found\n");
    } else {
      EXPECT_EQ(w.status(), 200u);
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

// A path that reaches a pattern route only once cleaned is not redirected
// there: the redirect could turn one route into another ("/s//messages"
// into the session "messages"). Redirects to exact routes stay.
TEST(RouterTest, PatternPathsNotInCleanFormAreNotFound) {
  struct Case {
    std::string path, location;  // location "" means 404 without a redirect
  };
  // For example, /s/abc/../def cleans to /s/def, which only the pattern /s/{id} fits, so the
  // answer is 404. /s/a/b/c//d is redirected because its cleaned form reaches no route and so
  // cannot land on a wrong one.
  const std::vector<Case> cases = {
      // An empty segment must not be captured, nor cleaned away.
      {"/s//messages", ""},
      {"/s//abc/./messages", ""},
      {"/s/./messages", ""},
      {"/s/abc/../def", ""},
      {"//s/abc", ""},
      {"/t/abc//", ""},
      {"/s//latest", "/s/latest"},    // an exact route
      {"/s/abc/x/..", ""},            // cleaned to the pattern "/s/{id}"
      {"/s/a/b/c//d", "/s/a/b/c/d"},  // cleaned to no route
  };
  Router router = PatternRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResponseWriter w = Route(router, "GET", c.path, "after_id=3");
    if (c.location.empty()) {
      EXPECT_EQ(w.status(), 404u);
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_FALSE(w.Header("Location").has_value());
    } else {
      EXPECT_EQ(w.status(), 301u);
      EXPECT_EQ(w.Header("Location"), c.location + "?after_id=3");
    }
  }
}

// The path as sent is split at its slashes first, then each segment is
// decoded: an escaped slash belongs to its segment, and an escaped dot
// segment is a dot segment still.
TEST(RouterTest, SplitsThePathAsSentBeforeDecoding) {
  struct Case {
    std::string raw_path;
    unsigned status;
    std::string body_or_location;
  };
  // /s%2Fabc/messages splits into "s/abc" and "messages", which fit no route, although the decoded
  // path would look like a messages route. %2E%2e%2F decodes to "../", which is no dot segment but
  // a plain value to capture, so a handler must expect slashes and dots in what it is given.
  // /s/%2e/messages does hold a dot segment, and its cleaned form fits a pattern, hence 404.
  const std::vector<Case> cases = {
      {"/s/abc/messages", 200, "messages id=abc"},
      {"/s/a%2Fb/messages", 200, "messages id=a/b"},
      {"/s/a%2fb", 200, "session id=a/b"},
      {"/s/s1%2fmessages", 200, "session id=s1/messages"},
      {"/s/a%2F..%2Fb/messages", 200, "messages id=a/../b"},
      {"/s/%2E%2e%2F/messages", 200, "messages id=../"},
      {"/s/a%20b/messages", 200, "messages id=a b"},
      {"/s/latest", 200, "latest"},
      {"/s/lat%65st", 200, "latest"},
      {"/s/%7Bid%7D/messages", 200, "messages id={id}"},
      {"/s%2Fabc/messages", 404, ""},
      {"/s/abc%2Fmessages%2F", 200, "session id=abc/messages/"},
      {"/s/%2e/messages", 404, ""},
      {"/s/x/%2E%2E/abc/messages", 404, ""},
      {"/q/abc/%2e%2e/x/%2e", 301, "/q/x"},  // cleaned to no route: redirected
      {"//s%2Fx", 301, "/s%2Fx"},            // the redirect keeps the escaped slash
      {"/a//b%3Fc%25", 301, "/a/b%3Fc%25"},
  };
  Router router = PatternRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw_path);
    Request request;
    request.method = "GET";
    auto target = platform::http::ParseRequestTarget(c.raw_path);
    ASSERT_TRUE(target.has_value());
    request.path = target->path;
    // The router needs the path as sent to tell an escaped slash from a real one; in the decoded
    // path the two look alike.
    request.raw_path = target->raw_path;
    ResponseWriter w;
    router.Serve(w, request);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.Header("Location"), c.body_or_location);
    } else if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_FALSE(w.Header("Location").has_value());
    } else {
      EXPECT_EQ(w.body(), c.body_or_location);
    }
  }
}

// Headers given with a route, or for a prefix, go on the handler's answers
// and on the router's own 301 and 404 answers for those paths.
TEST(RouterTest, RouteAndPrefixHeadersGoOnEveryAnswerForThePath) {
  const platform::http::HeaderList page = {{"Content-Security-Policy", "default-src 'none'"}};
  const platform::http::HeaderList api = {{"Cache-Control", "no-store"}};
  Router router;
  // Set before a route exists under the prefix, and still applied to those added below and to
  // paths there with no route.
  router.SetHeadersUnder("/api/", api);
  router.Handle(
      "/", [](ResponseWriter& w, Request&) { w.Write("page"); }, page);
  router.Handle(
      "/files/{name}",
      [](ResponseWriter& w, Request&) {
        w.SetHeader("Cache-Control", "no-cache");  // a handler may replace them
        w.WriteHeader(404);
      },
      page);
  router.Handle("/api/x/{id}", [](ResponseWriter& w, Request&) { w.Write("x"); });
  router.Handle("/other", [](ResponseWriter& w, Request&) { w.Write("other"); });
  router.Handle("/api/exact", [](ResponseWriter& w, Request&) { w.Write("exact"); });

  struct Case {
    std::string path;
    unsigned status;
    std::string csp, cache;  // "" when absent
  };
  // /files/a.js and /files//a.js both give 404, but the first comes from the handler with its own
  // Cache-Control, and the second from the router, with just the headers of the pattern it would
  // fit once cleaned. /api lacks the slash that ends the prefix, so it gets nothing.
  const std::vector<Case> cases = {
      {"/", 200, "default-src 'none'", ""},
      {"//", 301, "default-src 'none'", ""},
      {"/./", 301, "default-src 'none'", ""},
      {"/files/a.js", 404, "default-src 'none'", "no-cache"},
      {"/files//a.js", 404, "default-src 'none'", ""},
      {"/api/x/1", 200, "", "no-store"},
      {"/api/exact", 200, "", "no-store"},
      {"/api/x//1", 404, "", "no-store"},
      {"/api/unknown", 404, "", "no-store"},
      {"/api//unknown", 301, "", "no-store"},
      {"//api/x", 301, "", "no-store"},  // judged by the cleaned path
      {"/api", 404, "", ""},
      {"/other", 200, "", ""},
      {"/unknown", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResponseWriter w = Route(router, "GET", c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("Content-Security-Policy").value_or(""), c.csp);
    EXPECT_EQ(w.Header("Cache-Control").value_or(""), c.cache);
  }
}

// Metrics label requests by the route that served them, so the route is
// named by its pattern as registered, never by the path that reached it,
// and left empty for the router's own answers.
TEST(RouterTest, NamesTheRouteThatServedThePath) {
  struct Case {
    std::string path, route;  // route "" means the router answered itself
  };
  const std::vector<Case> cases = {
      {"/s/abc/messages", "/s/{id}/messages"},
      {"/s/other-session/messages", "/s/{id}/messages"},
      {"/s/latest", "/s/latest"},
      {"/s/abc/x/7", "/s/{id}/x/{part}"},
      {"/t/abc/", "/t/{id}/"},
      {"/nowhere", ""},      // 404
      {"/s//latest", ""},    // 301 to an exact route
      {"/s//messages", ""},  // 404 before a pattern
  };
  Router router = PatternRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request request;
    request.method = "GET";
    request.path = c.path;
    // Filled beforehand to show that Serve overwrites the name even when it answers by itself, so
    // a reused Request cannot credit a 404 to an earlier route.
    request.route = "left over from an earlier request";
    ResponseWriter w;
    router.Serve(w, request);
    EXPECT_EQ(request.route, c.route) << "status " << w.status();
  }
}

TEST(RouterTest, PathValueNamesOnlyWhatWasCaptured) {
  Request request;
  request.path_values = {{"id", "abc"}, {"part", "7"}};
  EXPECT_EQ(request.PathValue("id"), "abc");
  EXPECT_EQ(request.PathValue("part"), "7");
  EXPECT_EQ(request.PathValue("ID"), "") << "names are case-sensitive";
  EXPECT_EQ(request.PathValue("missing"), "");

  // A request served by an exact route carries no values, even when the
  // same Request object was matched to a pattern before.
  Router router = PatternRoutes();
  // The request still holds id=abc from above. If Serve left the old values in place, this handler
  // would write "abc", so the empty body proves they were cleared.
  router.Handle("/plain", [](ResponseWriter& w, Request& r) { w.Write(r.PathValue("id")); });
  request.path = "/plain";
  request.method = "GET";
  ResponseWriter w;
  router.Serve(w, request);
  EXPECT_EQ(w.body(), "");
}

TEST(RouterTest, NeverBlocksOnlyOnNonBlockingRoutesInCleanForm) {
  struct Case {
    std::string path;
    bool never_blocks;
  };
  // True needs both a route added as non-blocking and a path that reaches it as it stands.
  // /healthz/ and /items/ fit no route, and the router's own 404s and redirects do not count as
  // non-blocking.
  const std::vector<Case> cases = {
      {"/healthz", true},
      {"/items/7", true},
      {"/ask", false},
      {"/nowhere", false},
      {"/healthz/", false},
      {"//healthz", false},   // answered with a redirect, by the pool
      {"/./healthz", false},
      {"/items/", false},
  };
  Router router;
  auto answer = [](ResponseWriter& w, Request&) { w.Write("x"); };
  router.HandleNonBlocking("/healthz", answer);
  router.HandleNonBlocking("/items/{id}", answer);
  router.Handle("/ask", answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request request;
    request.method = "GET";
    request.path = c.path;
    EXPECT_EQ(router.NeverBlocks(request), c.never_blocks);
  }
}

TEST(RequestTargetTest, SplitsAndDecodes) {
  struct Case {
    std::string target, path, query;
  };
  // The first question mark splits the target and later ones belong to the query: /?x?y gives "/"
  // and "x?y". Only the path is decoded, with + left alone. An absolute URL loses its scheme, host
  // and port; with nothing after the host the path is empty, which the router answers with a
  // redirect to "/".
  const std::vector<Case> cases = {
      {"/healthz", "/healthz", ""},
      {"/healthz?", "/healthz", ""},
      {"/a?b=c&d", "/a", "b=c&d"},
      {"/?x?y", "/", "x?y"},
      {"/heal%74hz", "/healthz", ""},
      {"/a%20b%2Fc", "/a b/c", ""},
      {"/%41%42c%2F", "/ABc/", ""},
      {"/a+b", "/a+b", ""},
      {"/p?q=%zz", "/p", "q=%zz"},  // the query is passed on as sent: ParseQuery refuses it
      {"http://example.com/p/q?z=1", "/p/q", "z=1"},
      {"http://example.com:8083/%41", "/A", ""},
      {"http://example.com", "", ""},
      {"http://example.com?q", "", "q"},
      {"*", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto parsed = platform::http::ParseRequestTarget(c.target);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->query, c.query);
  }
}

TEST(RequestTargetTest, KeepsThePathAsSentBeside) {
  struct Case {
    std::string target, raw_path;
  };
  // The raw path leaves out the host and query just as the decoded one does, but its escapes stay:
  // %41 is not turned into A.
  const std::vector<Case> cases = {
      {"/healthz", "/healthz"},
      {"/a%20b%2Fc?x=%2F", "/a%20b%2Fc"},
      {"http://example.com:8083/%41?q", "/%41"},
      {"http://example.com", ""},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto parsed = platform::http::ParseRequestTarget(c.target);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->raw_path, c.raw_path);
  }
}

// Keys and values are decoded as the web decodes them, except that '+'
// stays '+'; a bad escape anywhere fails the whole query.
TEST(QueryTest, DecodesKeysAndValues) {
  using Values = platform::http::QueryValues;
  struct Case {
    std::string query;
    std::optional<Values> values;  // nullopt: refused
  };
  // Pairs are split at & and at their first = before anything is decoded, so a%3Db=c%26d is one
  // pair, "a=b" and "c&d". In flag&&=x& the key without = gets an empty value, the empty pieces
  // give no pair, and =x has an empty key. ok=1&q=%g0 loses its good pair too, since no partial
  // result is returned.
  const std::vector<Case> cases = {
      {"", Values{}},
      {"after_id=3&limit=2", Values{{"after_id", "3"}, {"limit", "2"}}},
      {"after_id=%31", Values{{"after_id", "1"}}},
      {"after%5fid=3", Values{{"after_id", "3"}}},
      {"after%5Fid=%33%34", Values{{"after_id", "34"}}},
      {"q=a+b", Values{{"q", "a+b"}}},
      {"q=%2B&r=%20", Values{{"q", "+"}, {"r", " "}}},
      {"a%3Db=c%26d", Values{{"a=b", "c&d"}}},
      {"a=b=c", Values{{"a", "b=c"}}},
      {"flag&&=x&", Values{{"flag", ""}, {"", "x"}}},
      {"q=%E5%AD%A6", Values{{"q", "\xe5\xad\xa6"}}},
      {"q=%zz", std::nullopt},
      {"q=%4", std::nullopt},
      {"q=%", std::nullopt},
      {"%zz=1", std::nullopt},
      {"ok=1&q=%g0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto parsed = platform::http::ParseQuery(c.query);
    // A mismatch must stop the test here, because the comparison below reads c.values, which holds
    // nothing for a query that should be refused.
    ASSERT_EQ(parsed.has_value(), c.values.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.values);
    }
  }
}

TEST(RequestTargetTest, RefusesBadEscapesAndForms) {
  // %41 would decode to a letter, not a slash, http:/x lacks its second slash, and a scheme may
  // not start with a digit. A bare healthz is refused here, although the router, given such a path
  // directly, redirects it to /healthz.
  const std::vector<std::string> targets = {
      "/a%zz", "/a%4", "/a%", "%41", "example.com:443", "healthz", "http:/x", "1http://x/",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(platform::http::ParseRequestTarget(target).has_value());
  }
}

}  // namespace
