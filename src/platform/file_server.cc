/*
 * Turns a requested name into a complete HTTP response. The name passes a purely textual check
 * first, then its links are resolved and the result is compared with the resolved root, and only
 * then is the content read whole into memory. Content and entity tag come from the same open
 * descriptor, so both describe one file even if the path is replaced meanwhile. Serve runs these
 * steps in order and maps each failure to a status; the handlers made by File and Captured differ
 * only in where the name comes from.
 */
#include "platform/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "platform/path.h"

namespace platform::http {

namespace {

// A name refused before the file system is asked.
bool IsServableName(std::string_view name) {
  // A NUL would end the C string given to realpath while the string_view goes on: "a.html\0.png"
  // could open a.html yet be typed as a PNG.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    // At the last element slash is npos, and the huge count makes substr take the rest. "a/"
    // leaves an empty final element and is refused, as is "a//b".
    std::string_view element = name.substr(start, slash - start);
    if (element.empty() || element.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> RealPath(const std::string& p) {
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

struct OpenedFile {
  std::string content;
  std::string etag;
};

// A missing, refused or unreadable file; `found` tells 404 from 500.
struct FileFailure {
  bool found;
};

std::string Hex(unsigned long long v) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Digits come out lowest first, so each goes to the front; do-while makes 0 give "0" rather than
  // an empty string.
  std::string out;
  do {
    out.insert(out.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

std::expected<OpenedFile, FileFailure> ReadContained(const std::string& root,
                                                     std::string_view name) {
  std::optional<std::string> real_root = RealPath(root);
  std::optional<std::string> real_file = RealPath(path::Join({root, name}));
  if (!real_root || !real_file) return std::unexpected(FileFailure{false});
  // The trailing slash keeps root "/srv/www" from accepting "/srv/www2/a". Root "/" already ends
  // in one, and "//" would match no resolved path.
  if (!real_file->starts_with(*real_root == "/" ? "/" : *real_root + "/")) {
    return std::unexpected(FileFailure{false});
  }

  // O_NOFOLLOW: a link put in place since realpath looked is not followed.
  int fd = ::open(real_file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FileFailure{false});
  struct stat st {};
  // O_NONBLOCK lets the open return at once on a FIFO without a writer, so that this check can
  // turn it away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileFailure{false});
  }
  if (static_cast<unsigned long long>(st.st_size) > FileServer::kFileLimitBytes) {
    ::close(fd);
    return std::unexpected(FileFailure{true});
  }

  OpenedFile file;
  // The quotes are part of the tag, as NamesETag compares them too. Size 255 modified at second 1
  // exactly gives "ff-3b9aca00".
  file.etag = "\"" + Hex(static_cast<unsigned long long>(st.st_size)) + "-" +
              Hex(static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                  static_cast<unsigned long long>(st.st_mtim.tv_nsec)) +
              "\"";
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The size is checked again because the file may grow after fstat; exactly kFileLimitBytes is
    // still accepted.
    if (n < 0 || file.content.size() + static_cast<std::size_t>(n) > FileServer::kFileLimitBytes) {
      ::close(fd);
      return std::unexpected(FileFailure{true});
    }
    if (n == 0) break;
    file.content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return file;
}

// Whether an If-None-Match list names `etag` (weak comparison, as RFC 9110
// asks for this header) or is "*".
bool NamesETag(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    // The rest is cut off before the tag is trimmed, so every pass shortens the list and the loop
    // ends. Splitting at commas suits these tags, which hold only hex digits, a dash and quotes.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
  };
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (boost::beast::iequals(ext, known)) return type;
    }
  }
  return "application/octet-stream";
}

FileServer::FileServer(std::string root, HeaderList headers)
    : root_(std::move(root)), headers_(std::move(headers)) {}

void FileServer::Serve(ResponseWriter& w, const Request& r, std::string_view name) const {
  if (r.method != "GET" && r.method != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(405);
    w.Write("405 method not allowed\n");
    return;
  }
  if (!IsServableName(name)) return NotFound(w);
  auto file = ReadContained(root_, name);
  if (!file) {
    if (!file.error().found) return NotFound(w);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("500 the file could not be read\n");
    return;
  }

  // Set only once the file has been read, so the 404, 405 and 500 answers above go without them.
  for (const auto& [key, value] : headers_) w.SetHeader(key, value);
  w.SetHeader("ETag", file->etag);
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  if (std::optional<std::string_view> tags = r.Header("If-None-Match");
      tags && NamesETag(*tags, file->etag)) {
    w.WriteHeader(304);
    return;
  }
  w.SetHeader("Content-Type", ContentTypeFor(name));
  w.WriteHeader(200);
  // HEAD gets the body too: the server sends its length, not its bytes.
  w.Write(file->content);
}

Handler FileServer::File(std::string name) const {
  // The lambda owns copies of the server and the name, so the handler may outlive the FileServer
  // that made it.
  return [server = *this, file = std::move(name)](ResponseWriter& w, Request& r) {
    server.Serve(w, r, file);
  };
}

Handler FileServer::Captured(std::string capture) const {
  return [server = *this, key = std::move(capture)](ResponseWriter& w, Request& r) {
    // One segment names a file in the root itself: an escaped slash in it
    // ("%2F") reaches no deeper.
    const std::string_view name = r.PathValue(key);
    // An empty name fails IsServableName, so a slash leads to the ordinary 404, after the method
    // check: a POST still gets 405.
    server.Serve(w, r, name.find('/') == std::string_view::npos ? name : std::string_view());
  };
}

}  // namespace platform::http
