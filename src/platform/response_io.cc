/*
 * Turns a ResponseWriter into the bytes of an HTTP/1.1 response and sends them over a
 * SocketStream. Both encoders take the same path: the status is checked, the handler's headers are
 * copied without those that frame the message, framing is added to suit the status and the client,
 * and the head is flattened to one string. The encoding functions touch no socket; the writing
 * ones loop until the bytes are out or the stream reports an error. A streamed response needs its
 * head first, and the StreamBody that comes back decides how later pieces and the end are framed.
 */
#include "platform/response_io.h"

#include <cstdio>
#include <ctime>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

namespace platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'Z' (0x5A) becomes 'z' (0x7A), while '@' becomes
  // 0x60 and '[' 0x7B, both just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Line breaks in a value would start a new header line of the client's making.
std::string FlattenValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// FillHead drops these from the handler's headers because the encoders set them. A second,
// different length would leave the client unsure where the next response on the connection begins.
bool IsFramingHeader(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

bool BodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

std::string_view ReasonPhrase(unsigned status) {
  if (status < 100 || status > 999) return "";
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast returns a placeholder for codes it has no phrase for; an empty result lets FillHead
  // write its own, such as "Status 299".
  return reason == "<unknown-status>" ? std::string_view() : reason;
}

// The Date header changes once a second; formatting it for every response
// cost a fifth of the work of a small one.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // One formatted second is kept per thread, so no lock is needed. Any other second, earlier or
  // later, is formatted afresh and replaces it.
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

// The status line and the handler's headers, with Date and Connection.
void FillHead(bhttp::response_header<>& res, const ResponseWriter& w, unsigned status) {
  res.version(11);
  res.result(status);
  if (ReasonPhrase(status).empty()) res.reason("Status " + std::to_string(status));
  bool dated = false;
  for (const auto& [name, value] : w.headers()) {
    if (!IsValidName(name) || IsFramingHeader(name)) continue;
    dated = dated || beast::iequals(name, "Date");
    // insert keeps headers that share a name, such as two Set-Cookie lines, where set would leave
    // only the last.
    res.insert(name, FlattenValue(value));
  }
  if (!dated) res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
}

// An HTTP/1.1 client assumes the connection stays open, so keep-alive is spelled out only for an
// HTTP/1.0 client, which assumes the opposite.
void SetConnection(bhttp::fields& fields, const ResponseFraming& framing) {
  if (!framing.keep_alive) {
    fields.set(bhttp::field::connection, "close");
  } else if (framing.http10_client) {
    fields.set(bhttp::field::connection, "keep-alive");
  }
}

// The encoders use this value for the body rules too: a handler's status of 0 goes out as 500 and
// may carry a body.
unsigned SentStatus(const ResponseWriter& w) {
  unsigned status = w.status();
  return status < 100 || status > 999 ? 500 : status;
}

bool WriteAllPieces(SocketStream& stream, iovec* iov, int count) {
  while (count > 0) {
    boost::system::error_code ec;
    std::size_t n = stream.WriteSome(iov, count, ec);
    if (ec) return false;
    // Steps over the pieces sent whole, then trims the one sent in part. With pieces of 100 and 50
    // bytes and n = 120, the first is dropped and the second starts 20 bytes in with 30 left. The
    // >= also drops empty pieces, which could otherwise keep the outer loop going.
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

// The status line and header fields as Beast lays them out, in one
// string: walking its buffer sequence once is much cheaper than driving a
// serializer, which cost a /healthz response more than its parsing did.
std::string HeadBytes(const bhttp::response_header<>& head) {
  // The buffers refer to memory of the writer and the head, so both must live until the bytes are
  // copied.
  bhttp::fields::writer writer(head, head.version(), head.result_int());
  const auto buffers = writer.get();
  std::string bytes;
  bytes.reserve(256);
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    const boost::asio::const_buffer piece = *it;
    bytes.append(static_cast<const char*>(piece.data()), piece.size());
  }
  return bytes;
}

}  // namespace

BufferedResponse EncodeResponse(const ResponseWriter& w, const ResponseFraming& framing) {
  const unsigned status = SentStatus(w);
  bhttp::response_header<> res;
  FillHead(res, w, status);
  const bool with_body = BodyAllowed(status);
  // The length is that of the whole body even for a HEAD request: a 12-byte body gives
  // "Content-Length: 12" with send_body false.
  if (with_body) res.set(bhttp::field::content_length, std::to_string(w.body().size()));
  SetConnection(res, framing);
  return {HeadBytes(res), with_body && !framing.head_request && !w.body().empty()};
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
  bhttp::response_header<> res;
  FillHead(res, w, status);
  if (BodyAllowed(status)) {
    // An HTTP/1.0 client does not know chunks, so for it the close of the connection marks the end
    // of the body.
    if (framing.http10_client) {
      body = StreamBody::kUntilClose;
    } else {
      res.set(bhttp::field::transfer_encoding, "chunked");
      body = StreamBody::kChunked;
    }
    // Comes after the header is set, so a HEAD request gets the same framing header as a GET but
    // no body bytes.
    if (framing.head_request) body = StreamBody::kNone;
  }
  SetConnection(res, framing);
  return {HeadBytes(res), body};
}

StreamBody WriteStreamHead(SocketStream& stream, const ResponseWriter& w,
                           const ResponseFraming& framing) {
  EncodedStreamHead head = EncodeStreamHead(w, framing);
  return WriteAll(stream, head.bytes) ? head.body : StreamBody::kFailed;
}

std::string EncodeBodyPiece(StreamBody body, std::string_view piece) {
  // An empty piece must yield nothing: as a chunk its size would be 0, which ends the body early.
  if (body == StreamBody::kNone || body == StreamBody::kFailed || piece.empty()) return {};
  if (body == StreamBody::kUntilClose) return std::string(piece);
  // Room for 16 hexadecimal digits, the line break and the terminating NUL, 19 bytes in all. A
  // 26-byte piece gives "1a\r\n".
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
  // Only a chunked body has an end to send; one that runs until close is ended by closing the
  // connection.
  if (body != StreamBody::kChunked) return true;
  return WriteAll(stream, "0\r\n\r\n");
}

}  // namespace platform::http
