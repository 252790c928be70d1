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
