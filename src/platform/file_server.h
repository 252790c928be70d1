// Serves the files of one directory over GET and HEAD, read afresh on every
// request so that an edited file shows at once.
//
// A name is slash-separated and relative to the root. It is answered with
// the router's 404 when it is empty, holds an empty element or one that
// starts with '.' (dotfiles, "." and ".."), holds a NUL, names anything but
// a regular file (a directory is never listed), or names a file whose path,
// links resolved, lies outside the root's resolved path. Other methods get
// 405 with "Allow: GET, HEAD".
//
// A file is answered with its Content-Type (from the extension),
// "X-Content-Type-Options: nosniff", "Cache-Control: no-cache" (a browser
// keeps a copy but asks each time whether it still holds) and an ETag made
// from size and modification time; an If-None-Match that names the ETag
// gets 304 without a body. The caller's headers (a Content-Security-Policy,
// say) go on every 200 and 304; a Router route's own headers (Router::Handle)
// can put them on the errors too.
#ifndef PLATFORM_FILE_SERVER_H_
#define PLATFORM_FILE_SERVER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace platform::http {

class FileServer {
 public:
  // Files larger than this are answered with 500 rather than buffered.
  static constexpr std::size_t kFileLimitBytes = 16 * 1024 * 1024;

  explicit FileServer(std::string root, HeaderList headers = {});

  void Serve(ResponseWriter& w, const Request& r, std::string_view name) const;

  // A handler that serves `name` whatever the path, for routes that map a
  // fixed path to a file.
  Handler File(std::string name) const;

  // A handler that serves the file named by the route's capture `capture`,
  // which must name a file in the root itself: a capture holding a slash
  // (sent escaped, "%2F") gets 404.
  Handler Captured(std::string capture) const;

 private:
  std::string root_;
  HeaderList headers_;
};

// The Content-Type for a file name, by its extension;
// "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace platform::http

#endif  // PLATFORM_FILE_SERVER_H_
