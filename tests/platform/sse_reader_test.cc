/*
 * Tests a reader that turns a byte stream of server-sent events into calls of a handler. Read cuts
 * a stream into pieces, feeds them to one Reader and collects what the handler receives together
 * with the last status. The tables compare that record for several piece sizes, since cuts may
 * fall anywhere. The other tests cover the two ways a stream fails: an event past the limit and an
 * error from the handler.
 */
#include "platform/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::sse {
namespace {

struct Seen {
  std::vector<std::string> events;  // "name|data"
  Status status;
};

// Feeds `stream` in pieces of `piece` bytes and records each event.
Seen Read(const std::string& stream, std::size_t piece, std::size_t limit = 1 << 20) {
  Reader reader(limit);
  Seen seen;
  // A default Status counts as success, so the loop starts, and it stops at the first failure.
  // substr() shortens the last piece to what is left.
  for (std::size_t at = 0; at < stream.size() && seen.status; at += piece) {
    seen.status = reader.Feed(std::string_view(stream).substr(at, piece), [&](const Event& e) {
      seen.events.push_back(e.name + "|" + e.data);
      return Ok();
    });
  }
  return seen;
}

TEST(SseReaderTest, EventsAreTheSameHoweverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one data line", "data: {\"a\":1}\n\n", {"message|{\"a\":1}"}},
      {"no space after the colon", "data:x\n\n", {"message|x"}},
      {"only the first space is dropped", "data:  x\n\n", {"message| x"}},
      {"lines joined by line feeds", "data: a\ndata: b\n\n", {"message|a\nb"}},
      {"an empty first data line", "data:\ndata: b\n\n", {"message|\nb"}},
      {"named event", "event: delta\ndata: d\n\n", {"delta|d"}},
      {"comments and unknown fields", ": keep-alive\nid: 7\nretry: 5\ndata: x\n\n", {"message|x"}},
      {"CR LF and lone CR",
       "data: a\r\n\r\ndata: b\r\rdata: c\n\n",
       {"message|a", "message|b", "message|c"}},
      {"no data: nothing dispatched, name forgotten", "event: x\n\ndata: y\n\n", {"message|y"}},
      {"unfinished event is not dispatched", "data: a\n\ndata: b\n", {"message|a"}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {"message|x"}},
      {"field without colon", "data\n\n", {"message|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Single bytes split every CR LF pair and the byte order mark, pieces of two shift the cuts,
    // and 4096 exceeds each stream, so it arrives whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      Seen seen = Read(c.stream, piece);
      ASSERT_TRUE(seen.status) << seen.status.error().message();
      EXPECT_EQ(seen.events, c.want);
    }
  }
}

TEST(SseReaderTest, AnEventPastTheLimitFailsTheStream) {
  // No piece of 7 bytes comes near the limit of 64, so the reader has to add up the length across
  // calls to Feed.
  Seen seen = Read("data: " + std::string(100, 'x') + "\n\n", 7, /*limit=*/64);
  ASSERT_FALSE(seen.status);
  EXPECT_EQ(seen.status.error().message(), "event longer than 64 bytes");
  EXPECT_TRUE(seen.events.empty());
}

TEST(SseReaderTest, AHandlerErrorEndsTheStreamForGood) {
  // One reader serves both calls to Feed, because the failure has to be remembered between them.
  Reader reader(1024);
  int calls = 0;
  auto refuse = [&](const Event&) -> Status {
    ++calls;
    return std::unexpected(Error("bad piece"));
  };
  // Both events are complete in this one call, so refusing the first must also hold back the
  // second.
  Status first = reader.Feed("data: a\n\ndata: b\n\n", refuse);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "bad piece");
  Status later = reader.Feed("data: c\n\n", refuse);
  ASSERT_FALSE(later);
  // One call covers both cases: "b" from the same Feed and "c" from the later one never reached
  // the handler.
  EXPECT_EQ(calls, 1) << "events after the failure were still handed on";
}

}  // namespace
}  // namespace platform::sse
