#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_server.h"
#include "platform/request_target.h"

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
  router.Handle("/s/{a}/{b}", answer("first-of-two"));
  router.Handle("/s/{c}/{d}", answer("second-of-two"));
  router.Handle("/t/{id}/", answer("slash"));
  router.Handle("/u/{not a name}", answer("literal-braces"));
  router.Handle("/v/{}", answer("empty-braces"));
  router.Handle("/v/pre{id}", answer("partial-braces"));
  return router;
}

TEST(RouterTest, PatternsCaptureWholeSegments) {
  struct Case {
    std::string path, body;  // body "" means 404
  };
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

TEST(RouterTest, PatternPathsAreCleanedBeforeMatching) {
  Router router = PatternRoutes();
  ResponseWriter w = Route(router, "GET", "/s//abc/./messages", "after_id=3");
  EXPECT_EQ(w.status(), 301u);
  EXPECT_EQ(w.Header("Location"), "/s/abc/messages?after_id=3");

  ResponseWriter empty = Route(router, "GET", "/s//messages");
  EXPECT_EQ(empty.status(), 301u) << "an empty segment must not be captured";
  EXPECT_EQ(empty.Header("Location"), "/s/messages");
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
  router.Handle("/plain", [](ResponseWriter& w, Request& r) { w.Write(r.PathValue("id")); });
  request.path = "/plain";
  request.method = "GET";
  ResponseWriter w;
  router.Serve(w, request);
  EXPECT_EQ(w.body(), "");
}

TEST(RequestTargetTest, SplitsAndDecodes) {
  struct Case {
    std::string target, path, query;
  };
  const std::vector<Case> cases = {
      {"/healthz", "/healthz", ""},
      {"/healthz?", "/healthz", ""},
      {"/a?b=c&d", "/a", "b=c&d"},
      {"/?x?y", "/", "x?y"},
      {"/heal%74hz", "/healthz", ""},
      {"/a%20b%2Fc", "/a b/c", ""},
      {"/a+b", "/a+b", ""},
      {"/p?q=%zz", "/p", "q=%zz"},  // the query is passed on as sent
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

TEST(RequestTargetTest, RefusesBadEscapesAndForms) {
  const std::vector<std::string> targets = {
      "/a%zz", "/a%4", "/a%", "%41", "example.com:443", "healthz", "http:/x", "1http://x/",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(platform::http::ParseRequestTarget(target).has_value());
  }
}

}  // namespace
