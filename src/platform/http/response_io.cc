#include "platform/http/response_io.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A table, since every header name of every response is checked a
// character at a time.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> token{};
  for (char c = '0'; c <= '9'; ++c) token[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) token[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) token[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  return token;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// Appends "name: " when the name is a token, and says whether it did; a
// name that is not would let a handler's header break the response.
bool AppendName(std::string& head, std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  head.append(name).append(": ", 2);
  return true;
}

bool Holds(std::string_view text, char c) {
  return std::memchr(text.data(), c, text.size()) != nullptr;
}

// Line breaks in a value would start a new header line of the client's
// making. Values almost never hold one, and memchr looks for each many
// bytes at a time.
void AppendFlattened(std::string& head, std::string_view value) {
  const std::size_t start = head.size();
  head.append(value);
  if (!Holds(value, '\r') && !Holds(value, '\n') && !Holds(value, '\0')) return;
  for (std::size_t i = start; i < head.size(); ++i) {
    if (head[i] == '\r' || head[i] == '\n' || head[i] == '\0') head[i] = ' ';
  }
}

void AppendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

// The server frames every response itself. Compared by length first, since
// every header of every response is checked.
bool IsFramingHeader(std::string_view name) {
  switch (name.size()) {
    case 10:
      return beast::iequals(name, "Connection");
    case 14:
      return beast::iequals(name, "Content-Length");
    case 17:
      return beast::iequals(name, "Transfer-Encoding");
    default:
      return false;
  }
}

bool BodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

std::string_view ReasonPhrase(unsigned status) {
  if (status < 100 || status > 999) return "";
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return reason == "<unknown-status>" ? std::string_view() : reason;
}

namespace {

// The Date header changes once a second; formatting it for every response
// cost a fifth of the work of a small one. The text is the thread's own,
// valid until its next call.
const std::string& CachedHttpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  if (seconds == cached_second) return cached_text;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  cached_second = seconds;
  cached_text = text;
  return cached_text;
}

}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point when) { return CachedHttpDate(when); }

bool AsksToClose(const ResponseWriter& w) {
  std::optional<std::string_view> connection = w.Header("Connection");
  return connection && beast::iequals(*connection, "close");
}

bool WriteAll(SocketStream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    boost::system::error_code ec;
    std::size_t n = stream.WriteSome(&iov, 1, ec);
    if (ec) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

namespace {

// The status line and the handler's headers, with Date, laid out in `head`
// (emptied first). Laid out here rather than by Beast's fields, whose set
// of headers (an allocation and a tree insert each) cost a /healthz
// response a fifth of its instructions. The handler's headers have distinct
// names (SetHeader replaces), so they go out in the order they were set.
void HeadStart(std::string& head, const ResponseWriter& w, unsigned status) {
  head.clear();
  head.reserve(256);
  // `status` has three digits (SentStatus).
  const char code[3] = {static_cast<char>('0' + status / 100),
                        static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10)};
  head.append("HTTP/1.1 ").append(code, 3).append(" ");
  const std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) {
    head.append("Status ").append(code, 3);
  } else {
    head.append(reason);
  }
  head.append("\r\n");
  bool dated = false;
  for (const auto& [name, value] : w.headers()) {
    if (IsFramingHeader(name) || !AppendName(head, name)) continue;
    dated = dated || (name.size() == 4 && beast::iequals(name, "Date"));
    AppendFlattened(head, value);
    head.append("\r\n", 2);
  }
  if (!dated) AppendField(head, "Date", CachedHttpDate(std::chrono::system_clock::now()));
}

// Connection, when it must be said, and the blank line that ends the head.
void EndHead(std::string& head, const ResponseFraming& framing) {
  if (!framing.keep_alive) {
    AppendField(head, "Connection", "close");
  } else if (framing.http10_client) {
    AppendField(head, "Connection", "keep-alive");
  }
  head.append("\r\n");
}

unsigned SentStatus(const ResponseWriter& w) {
  unsigned status = w.status();
  return status < 100 || status > 999 ? 500 : status;
}

bool WriteAllPieces(SocketStream& stream, iovec* iov, int count) {
  while (count > 0) {
    boost::system::error_code ec;
    std::size_t n = stream.WriteSome(iov, count, ec);
    if (ec) return false;
    while (count > 0 && n >= iov->iov_len) {
      n -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= n;
    }
  }
  return true;
}

}  // namespace

bool LayOutResponse(const ResponseWriter& w, const ResponseFraming& framing, std::string& head) {
  const unsigned status = SentStatus(w);
  HeadStart(head, w, status);
  const bool with_body = BodyAllowed(status);
  if (with_body) AppendField(head, "Content-Length", std::to_string(w.body().size()));
  EndHead(head, framing);
  return with_body && !framing.head_request && !w.body().empty();
}

BufferedResponse EncodeResponse(const ResponseWriter& w, const ResponseFraming& framing) {
  BufferedResponse encoded;
  encoded.send_body = LayOutResponse(w, framing, encoded.head);
  return encoded;
}

bool WriteResponse(SocketStream& stream, const ResponseWriter& w, const ResponseFraming& framing) {
  BufferedResponse encoded = EncodeResponse(w, framing);
  // Head and body leave together, in one sendmsg when the socket takes them.
  iovec iov[2] = {{encoded.head.data(), encoded.head.size()},
                  {const_cast<char*>(w.body().data()), w.body().size()}};
  return WriteAllPieces(stream, iov, encoded.send_body ? 2 : 1);
}

EncodedStreamHead EncodeStreamHead(const ResponseWriter& w, const ResponseFraming& framing) {
  const unsigned status = SentStatus(w);
  StreamBody body = StreamBody::kNone;
  std::string head;
  HeadStart(head, w, status);
  if (BodyAllowed(status)) {
    if (framing.http10_client) {
      body = StreamBody::kUntilClose;
    } else {
      AppendField(head, "Transfer-Encoding", "chunked");
      body = StreamBody::kChunked;
    }
    if (framing.head_request) body = StreamBody::kNone;
  }
  EndHead(head, framing);
  return {std::move(head), body};
}

StreamBody WriteStreamHead(SocketStream& stream, const ResponseWriter& w,
                           const ResponseFraming& framing) {
  EncodedStreamHead head = EncodeStreamHead(w, framing);
  return WriteAll(stream, head.bytes) ? head.body : StreamBody::kFailed;
}

std::string EncodeBodyPiece(StreamBody body, std::string_view piece) {
  if (body == StreamBody::kNone || body == StreamBody::kFailed || piece.empty()) return {};
  if (body == StreamBody::kUntilClose) return std::string(piece);
  char size_line[24];
  int length = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
  std::string bytes(size_line, static_cast<std::size_t>(length));
  bytes.append(piece).append("\r\n");
  return bytes;
}

bool WriteBodyPiece(SocketStream& stream, StreamBody body, std::string_view piece) {
  if (body == StreamBody::kNone || piece.empty()) return true;
  if (body == StreamBody::kUntilClose) return WriteAll(stream, piece);
  char size_line[24];
  int length = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
  static constexpr char kLineEnd[] = "\r\n";
  iovec iov[3] = {{size_line, static_cast<std::size_t>(length)},
                  {const_cast<char*>(piece.data()), piece.size()},
                  {const_cast<char*>(kLineEnd), 2}};
  return WriteAllPieces(stream, iov, 3);
}

bool WriteBodyEnd(SocketStream& stream, StreamBody body) {
  if (body != StreamBody::kChunked) return true;
  return WriteAll(stream, "0\r\n\r\n");
}

}  // namespace platform::http
