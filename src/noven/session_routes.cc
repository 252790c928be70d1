// The routes that read and remove a session's stored conversation.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noven/ask_wire.h"
#include "noven/json_reply.h"
#include "noven/request_notes.h"
#include "noven/routes.h"
#include "platform/json_writer.h"
#include "platform/http/request_target.h"

namespace noven {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Applies when the query gives no limit, since PageQuery starts from it.
constexpr std::size_t kDefaultPageSize = 100;
// ParsePageQuery's message spells this bound out as 1000, so the two have to change together.
constexpr std::size_t kMaxPageSize = 1000;

std::string ErrorBody(std::string_view code, std::string_view message) {
  platform::json::Writer w;
  w.BeginObject().Key("status").String("error").Key("error_code").String(code);
  w.Key("message").String(message).EndObject();
  return w.Take();
}

// The session id in the path, checked as the ask checks its own.
std::optional<std::string> PathSession(ResponseWriter& w, const Request& r) {
  // The path carries no question, so a fixed one is filled in and the check is left to judge the
  // session id.
  AskRequest probe;
  probe.SessionID = std::string(r.PathValue("session_id"));
  probe.Question = "-";
  if (platform::Status valid = ValidateAskRequest(probe); !valid) {
    // The 400 reply is sent here, so a caller that gets nothing back must return without writing a
    // second one.
    ReplyJson(w, 400, InvalidRequestBody(valid.error().message()));
    return std::nullopt;
  }
  return probe.SessionID;
}

struct PageQuery {
  // The SQLite store selects ids greater than this, and its AUTOINCREMENT ids start at 1, so 0
  // begins at the oldest message.
  std::int64_t afterID = 0;
  std::size_t limit = kDefaultPageSize;
};

// Takes digits alone, and all of the text must be digits: from_chars accepts no blank or plus
// sign, and no minus for an unsigned type. "12x" fails because parsing stops before the end, and
// 18446744073709551616 because it overflows 64 bits.
std::optional<std::uint64_t> ParseWhole(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads after_id and limit from the query, keys and values percent-decoded;
// other parameters are ignored, as a cache-busting one from a browser would
// be. Fails with the message to show.
platform::Result<PageQuery> ParsePageQuery(std::string_view query) {
  platform::Result<platform::http::QueryValues> values = platform::http::ParseQuery(query);
  if (!values) return platform::Fail("the query holds an invalid percent escape");
  PageQuery page;
  // A repeated parameter is refused instead of letting the first or last win: "limit=5&limit=6"
  // fails on the second limit.
  bool seen_after = false, seen_limit = false;
  for (const auto& [key, value] : *values) {
    if (key == "after_id") {
      std::optional<std::uint64_t> n = ParseWhole(value);
      // The bound is checked before the cast below: 9223372036854775807 passes, while one more
      // still fits the unsigned type but not the signed id.
      if (seen_after || !n || *n > static_cast<std::uint64_t>(INT64_MAX)) {
        return platform::Fail("after_id must be one whole number of 0 or more");
      }
      page.afterID = static_cast<std::int64_t>(*n);
      seen_after = true;
    } else if (key == "limit") {
      std::optional<std::uint64_t> n = ParseWhole(value);
      if (seen_limit || !n || *n < 1 || *n > kMaxPageSize) {
        return platform::Fail("limit must be one whole number from 1 to 1000");
      }
      page.limit = static_cast<std::size_t>(*n);
      seen_limit = true;
    }
  }
  return page;
}

// The session's summary and one page of messages as a single JSON object. An empty summary text
// becomes null, and no entries give an empty array. Messages keep the order of `entries`, so with
// ascending ids a client asks for the next page by sending the last id it got as after_id.
std::string EncodeHistory(std::string_view session, const SessionSummary& summary,
                          const std::vector<HistoryEntry>& entries) {
  platform::json::Writer w;
  w.BeginObject().Key("status").String("ok").Key("session_id").String(session);
  w.Key("summary");
  if (summary.SummaryText.empty()) {
    w.Null();
  } else {
    w.BeginObject().Key("text").String(summary.SummaryText);
    w.Key("until_id").Int(summary.UntilID).EndObject();
  }
  w.Key("messages").BeginArray();
  for (const HistoryEntry& e : entries) {
    w.BeginObject().Key("id").Int(e.ID).Key("role").String(e.Role);
    w.Key("content").String(e.Content).Key("created_at").String(e.CreatedAt).EndObject();
  }
  w.EndArray().EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  return body;
}

}  // namespace

void PendravaServer::HandleMessages(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") {
    return ReplyJsonNotAllowed(w, "GET");
  }
  std::optional<std::string> session = PathSession(w, r);
  if (!session) return;
  // Noted only once the id has passed its check, and before the query is parsed, so that a request
  // refused for its query still has its session noted.
  NoteSession(*r.context, *session);
  platform::Result<PageQuery> page = ParsePageQuery(r.query);
  if (!page) return ReplyJson(w, 400, ErrorBody("invalid_request", page.error().message()));

  platform::Result<SessionSummary> summary = DB->LoadSummary(*session);
  // The page is read only when the summary was. A failed summary passes its error on into
  // `entries`, so the one check below covers both reads and `summary` holds a value wherever the
  // 200 reply is built.
  platform::Result<std::vector<HistoryEntry>> entries =
      summary ? DB->LoadHistoryPage(*session, page->afterID, page->limit)
              : std::unexpected(summary.error());
  if (!entries) {
    // The store's own message goes to the request's notes; the client gets a fixed text.
    NoteError(*r.context, entries.error().message());
    return ReplyJson(w, 500, ErrorBody("internal_error", "failed to read the session"));
  }
  ReplyJson(w, 200, EncodeHistory(*session, *summary, *entries));
}

// Nothing here asks whether the session existed: a deletion that succeeds without removing a row
// also ends in 204.
void PendravaServer::HandleDeleteSession(ResponseWriter& w, Request& r) const {
  if (r.method != "DELETE") {
    return ReplyJsonNotAllowed(w, "DELETE");
  }
  std::optional<std::string> session = PathSession(w, r);
  if (!session) return;
  NoteSession(*r.context, *session);
  platform::Result<Deletion> deleted = DB->DeleteSession(*session);
  if (!deleted) {
    NoteError(*r.context, deleted.error().message());
    return ReplyJson(w, 500, ErrorBody("internal_error", "failed to delete the session"));
  }
  // The rows are gone for every reader, so the learner is told so; a copy
  // of their text left in the store's log is for an operator to know of,
  // until the store's next checkpoint removes it.
  if (!deleted->residue.empty() && Events != nullptr) {
    (void)Events->Append("delete_checkpoint_incomplete",
                         {"session", *session, "err", deleted->residue});
  }
  // A 204 reply has no body, so this one does not go through ReplyJson.
  w.WriteHeader(204);
}

}  // namespace noven
