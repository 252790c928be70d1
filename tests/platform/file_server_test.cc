/*
 * Calls the file server directly, without sockets, over a web root built in a temporary directory,
 * and checks the status, body and headers it leaves in the writer. The fixture writes the tree
 * afresh for each test; Get then builds a server, a request and a writer, runs Serve and hands the
 * writer back. Since the tree is on disk and each Get makes a new server, a test can rewrite a
 * file between two calls and compare the answers. Two tests build their own server: one over a
 * directory that was never created, one behind a Router whose routes supply the name.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_server.h"
#include "platform/http/router.h"
#include "support/temp_dir.h"

namespace {

using noven_test::TempDir;
using noven_test::WriteFile;
using platform::http::FileServer;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr char kPolicy[] = "default-src 'none'";

// A web root beside things it must never hand out: a secret next to it, a
// sibling directory whose name starts with the root's, dotfiles and links.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.Child("web/index.html"), "<!doctype html>");
    WriteFile(dir_.Child("web/app.js"), "export {};");
    WriteFile(dir_.Child("web/css/style.css"), "body{}");
    WriteFile(dir_.Child("web/.env"), "TOKEN=1");
    WriteFile(dir_.Child("web/css/.hidden.css"), "x");
    WriteFile(dir_.Child("web/.git/config"), "x");
    // The explicit length matters: the data starts with a NUL, so a string built from the literal
    // alone would be empty.
    WriteFile(dir_.Child("web/data.bin"), std::string("\0\1\2", 3));
    WriteFile(dir_.Child("secret.txt"), "secret");
    // A check that only compared string prefixes would take .../web2/x.js for a path under
    // .../web.
    WriteFile(dir_.Child("web2/x.js"), "sibling");
    // A link's target is resolved from the directory holding the link, so this one reaches
    // secret.txt beside web. The files are written first because symlink fails while web does not
    // exist.
    ASSERT_EQ(::symlink("../secret.txt", dir_.Child("web/leak.txt").c_str()), 0);
    ASSERT_EQ(::symlink("app.js", dir_.Child("web/alias.js").c_str()), 0);
    // Makes a middle part of a name the link: rootfs/etc/passwd has no ".." and yet leads out of
    // the root.
    ASSERT_EQ(::symlink("/", dir_.Child("web/rootfs").c_str()), 0);
  }

  // Returns the writer by value, so the answer can be read after the server and the request are
  // gone.
  ResponseWriter Get(std::string_view name, std::string method = "GET",
                     platform::http::HeaderList headers = {}) {
    FileServer server(dir_.Child("web"), {{"Content-Security-Policy", kPolicy}});
    Request r;
    r.method = std::move(method);
    r.headers = std::move(headers);
    ResponseWriter w;
    server.Serve(w, r, name);
    return w;
  }

  TempDir dir_;
};

TEST_F(FileServerTest, ServesFilesWithTypeAndCallerHeaders) {
  struct Case {
    std::string name, body, type;
  };
  const std::vector<Case> cases = {
      {"index.html", "<!doctype html>", "text/html; charset=utf-8"},
      {"app.js", "export {};", "text/javascript; charset=utf-8"},
      {"css/style.css", "body{}", "text/css; charset=utf-8"},
      {"data.bin", std::string("\0\1\2", 3), "application/octet-stream"},
      {"alias.js", "export {};", "text/javascript; charset=utf-8"},  // a link that stays inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w = Get(c.name);
    EXPECT_EQ(w.status(), 200u);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.Header("Content-Type"), c.type);
    EXPECT_EQ(w.Header("Content-Security-Policy"), kPolicy);
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Header("Cache-Control"), "no-cache");
    EXPECT_TRUE(w.Header("ETag").has_value());
  }
}

TEST_F(FileServerTest, RefusesWhatLiesOutsideOrHidden) {
  // Some names would open a real file if passed to the system unchanged: "./app.js" and
  // "css//style.css" both lead to files in the root, but only the plain spelling is served. The
  // last name is 11 bytes with a NUL after "app.js"; a C call would stop there and open app.js,
  // while the extension would read as .css.
  const std::vector<std::string> names = {
      "",
      "missing.js",
      "css",  // a directory: no listing
      "css/",
      ".env",
      "css/.hidden.css",
      ".git/config",
      "../secret.txt",
      "css/../../secret.txt",
      "./app.js",
      "css//style.css",
      "../web2/x.js",
      "leak.txt",  // a link out of the root
      "rootfs/etc/passwd",
      "/etc/passwd",
      std::string("app.js\0.css", 11),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + name + "\"");
    ResponseWriter w = Get(name);
    EXPECT_EQ(w.status(), 404u);
    // One status and body for every name here, so a reply does not tell a hidden file from a
    // missing one.
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_FALSE(w.Header("Content-Security-Policy").has_value());
  }
}

TEST_F(FileServerTest, MissingRootIsNotFound) {
  // Constructing over a missing directory has to succeed; the failure shows only as the answer to
  // a request.
  FileServer server(dir_.Child("no-such-dir"));
  Request r;
  r.method = "GET";
  ResponseWriter w;
  server.Serve(w, r, "app.js");
  EXPECT_EQ(w.status(), 404u);
}

TEST_F(FileServerTest, AnswersOnlyGetAndHead) {
  ResponseWriter head = Get("app.js", "HEAD");
  EXPECT_EQ(head.status(), 200u);
  EXPECT_EQ(head.body(), "export {};") << "the server needs the body's length for HEAD";

  // HTTP methods are case-sensitive, so "get" is refused like any other unknown method.
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    SCOPED_TRACE(method);
    ResponseWriter w = Get("app.js", method);
    EXPECT_EQ(w.status(), 405u);
    EXPECT_EQ(w.Header("Allow"), "GET, HEAD");
  }
}

TEST_F(FileServerTest, RevalidatesByETag) {
  // Copied into a string within the same statement, because the writer Get returns is destroyed at
  // its end.
  std::string etag(*Get("app.js").Header("ETag"));
  struct Case {
    std::string if_none_match;
    unsigned status;
  };
  // The comparison is weak, so a W/ prefix still matches; one match in a list is enough, and *
  // matches an existing file. An empty value matches nothing and gets the full answer.
  const std::vector<Case> cases = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
      {"*", 304},  {"\"other\"", 200}, {"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    ResponseWriter w = Get("app.js", "GET", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("ETag"), etag);
    EXPECT_EQ(w.Header("Content-Security-Policy"), kPolicy);
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "");
    }
  }

  // The length changes from 10 bytes to 25, so a tag that depends on size or content differs even
  // if both writes share a timestamp.
  WriteFile(dir_.Child("web/app.js"), "export const changed = 1;");
  ResponseWriter changed = Get("app.js", "GET", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status(), 200u) << "an edited file must not be answered 304";
  EXPECT_NE(changed.Header("ETag"), etag);
}

TEST_F(FileServerTest, HandlersTakeTheNameFromTheRouteOrFixIt) {
  // Declared before the router and so destroyed after it, whatever the handlers keep of the
  // server.
  FileServer server(dir_.Child("web"));
  platform::http::Router router;
  router.Handle("/", server.File("index.html"));
  router.Handle("/assets/{file}", server.Captured("file"));

  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  // The two-segment path also shows that "/" matches only itself: as a catch-all it would answer
  // 200 with index.html.
  const std::vector<Case> cases = {
      {"/", 200, "<!doctype html>"},
      {"/assets/app.js", 200, "export {};"},
      {"/assets/.env", 404, "404 page not found\n"},
      {"/assets/leak.txt", 404, "404 page not found\n"},
      {"/assets/css/style.css", 404, "404 page not found\n"},  // one segment only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.method = "GET";
    r.path = c.path;
    ResponseWriter w;
    router.Serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }

  // An escaped slash keeps "css/style.css" one segment, which names no
  // file in the root itself.
  Request escaped;
  escaped.method = "GET";
  escaped.path = "/assets/css/style.css";
  escaped.raw_path = "/assets/css%2Fstyle.css";
  ResponseWriter w;
  router.Serve(w, escaped);
  EXPECT_EQ(w.status(), 404u);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(ContentTypeTest, ByExtension) {
  struct Case {
    std::string name, type;
  };
  // Case is ignored, and only the last extension of the last path segment counts: "dir.js/file"
  // has none, and "a.html.bak" ends in an unknown one.
  const std::vector<Case> cases = {
      {"a.MJS", "text/javascript; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.json", "application/json"},
      {"dir.js/file", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"a.html.bak", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::http::ContentTypeFor(c.name), c.type) << c.name;
  }
}

}  // namespace
