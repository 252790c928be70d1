/*
 * Feeds the metrics object known events and reads its exposition text back through a parser that
 * also reports format problems. The parser is itself tried on broken input, since the other tests
 * take an empty problem list as a sign of a well-formed scrape. Most tests record events on a
 * local Metrics, scrape it and look series up by name and labels, where a series at zero and an
 * absent one are different results. Figures from the kernel and the store's pool are taken at
 * scrape time, so their tests change the source between two scrapes of one instance.
 */
#include "noven/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/exposition.h"

namespace noven {
namespace {

using noven_test::Exposition;
using noven_test::ParseExposition;
using noven_test::SampleLabels;

// Joins the problems one to a line, so an empty string means the parser reported none and a
// failure message shows them together.
std::string Problems(const Exposition& e) {
  std::string all;
  for (const std::string& p : e.problems) all += p + "\n";
  return all;
}

// The checker must itself catch what it claims to, or a clean parse of
// the service's output would prove nothing.
TEST(ExpositionCheckTest, FindsEachBrokenRule) {
  const std::string head = "# HELP h_seconds x\n# TYPE h_seconds histogram\n";
  struct Case {
    std::string name, text, problem;
  };
  // The third field is a fragment of the message expected for the text. In "not cumulative", for
  // instance, the bucket for le="1" holds 2 while +Inf holds 1, though a histogram bucket includes
  // everything counted in the smaller ones.
  const std::vector<Case> cases = {
      {"no TYPE", "# HELP a x\na 1\n", "before its TYPE"},
      {"no HELP", "# TYPE a counter\na 1\n", "without HELP"},
      {"bad name", "# HELP 1a x\n# TYPE 1a counter\n1a 1\n", "bad metric name"},
      {"bad label name", "# HELP a x\n# TYPE a counter\na{1l=\"v\"} 1\n", "bad label name"},
      {"unquoted label", "# HELP a x\n# TYPE a counter\na{l=v} 1\n", "unquoted"},
      {"bad escape", "# HELP a x\n# TYPE a counter\na{l=\"\\t\"} 1\n", "unknown escape"},
      {"bad value", "# HELP a x\n# TYPE a counter\na one\n", "bad value"},
      {"split family",
       "# HELP a x\n# TYPE a counter\n# HELP b x\n# TYPE b counter\na{k=\"1\"} 1\nb 1\n"
       "a{k=\"2\"} 1\n",
       "not together"},
      {"not cumulative",
       head + "h_seconds_bucket{le=\"1\"} 2\nh_seconds_bucket{le=\"+Inf\"} 1\n"
              "h_seconds_sum 1\nh_seconds_count 1\n",
       "not cumulative"},
      {"+Inf differs from count",
       head + "h_seconds_bucket{le=\"1\"} 1\nh_seconds_bucket{le=\"+Inf\"} 1\n"
              "h_seconds_sum 1\nh_seconds_count 2\n",
       "differs from _count"},
      {"no +Inf", head + "h_seconds_bucket{le=\"1\"} 1\nh_seconds_sum 1\nh_seconds_count 1\n",
       "+Inf"},
      {"no sum", head + "h_seconds_bucket{le=\"+Inf\"} 1\nh_seconds_count 1\n", "_sum missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exposition e = ParseExposition(c.text);
    EXPECT_NE(Problems(e).find(c.problem), std::string::npos) << "found: " << Problems(e);
  }
}

TEST(MetricsTest, ExpositionFollowsTheFormatAndCountsWhatHappened) {
  Metrics m;
  using std::chrono::milliseconds;
  // 1 ms and 3 ms both lie under the 0.005 bound and give that bucket 2, while the 2 s ask below
  // is beyond le="1" and leaves its bucket at 0.
  m.RequestServed("/healthz", 200, milliseconds(1));
  m.RequestServed("/healthz", 200, milliseconds(3));
  m.RequestServed("/api/v1/pendrava/ask", 502, std::chrono::seconds(2));
  // Of these two answer calls, 300 ms falls within le="0.5" and 125 s does not, so that bucket
  // reads 1 while the count reads 2. The compression has its own purpose label and adds to
  // neither.
  m.ModelCallEnded("answer", "ok", milliseconds(300));
  m.ModelCallEnded("answer", "timeout", std::chrono::seconds(125));
  m.ModelCallEnded("compress", "ok", std::chrono::seconds(4));
  m.CompressionEnded("failed");
  m.SaveFailed("assistant");
  m.AnswerCutOff();
  // Ending an ask counts its outcome and leaves the in-flight gauge alone: after this call and one
  // AskStarted the gauge is expected at 1, not 0.
  m.AskEnded("ok");
  m.AskStarted();
  m.ConnectionOpened();
  m.ConnectionOpened();
  m.ConnectionClosed();
  // Tokens add up by purpose and kind: 120 + 80 prompt tokens make 200, and 30 + 10 completion
  // tokens make 40.
  m.TokensUsed("answer", 120, 30);
  m.TokensUsed("answer", 80, 10);
  // 700 ms lands between two bounds, so the le="0.5" bucket stays at 0 and le="1" gets 1.
  m.FirstToken(milliseconds(700));

  Exposition e = ParseExposition(m.Exposition());
  ASSERT_TRUE(e.problems.empty()) << Problems(e) << m.Exposition();

  struct Want {
    std::string name;
    noven_test::SampleLabels labels;
    double value;
  };
  // Rows wanting 0 for events that did not happen, such as compressions that ended "ok" or failed
  // saves of a user message, require the series to exist beforehand, so that a scrape shows zero
  // and not a gap.
  const std::vector<Want> wants = {
      {"noven_http_requests_total", {{"route", "/healthz"}, {"status", "200"}}, 2},
      {"noven_http_requests_total", {{"route", "/api/v1/pendrava/ask"}, {"status", "502"}}, 1},
      {"noven_http_request_duration_seconds_count", {{"route", "/healthz"}}, 2},
      {"noven_http_request_duration_seconds_bucket", {{"route", "/healthz"}, {"le", "0.005"}}, 2},
      {"noven_http_request_duration_seconds_bucket",
       {{"route", "/api/v1/pendrava/ask"}, {"le", "1"}},
       0},
      {"noven_model_calls_total", {{"purpose", "answer"}, {"outcome", "ok"}}, 1},
      {"noven_model_calls_total", {{"purpose", "answer"}, {"outcome", "timeout"}}, 1},
      {"noven_model_calls_total", {{"purpose", "compress"}, {"outcome", "ok"}}, 1},
      {"noven_model_call_duration_seconds_count", {{"purpose", "answer"}}, 2},
      {"noven_model_call_duration_seconds_bucket", {{"purpose", "answer"}, {"le", "0.5"}}, 1},
      {"noven_compressions_total", {{"outcome", "failed"}}, 1},
      {"noven_compressions_total", {{"outcome", "ok"}}, 0},
      {"noven_failed_saves_total", {{"role", "assistant"}}, 1},
      {"noven_failed_saves_total", {{"role", "user"}}, 0},
      {"noven_answers_cut_off_total", {}, 1},
      {"noven_asks_total", {{"outcome", "ok"}}, 1},
      {"noven_asks_in_flight", {}, 1},
      {"noven_open_connections", {}, 1},
      {"noven_model_tokens_total", {{"purpose", "answer"}, {"kind", "prompt"}}, 200},
      {"noven_model_tokens_total", {{"purpose", "answer"}, {"kind", "completion"}}, 40},
      {"noven_model_tokens_total", {{"purpose", "compress"}, {"kind", "prompt"}}, 0},
      {"noven_model_first_token_seconds_bucket", {{"le", "0.5"}}, 0},
      {"noven_model_first_token_seconds_bucket", {{"le", "1"}}, 1},
      {"noven_build_info", {{"version", "unknown"}}, 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    std::optional<double> got = e.Value(w.name, w.labels);
    ASSERT_TRUE(got.has_value()) << "series missing from:\n" << m.Exposition();
    EXPECT_EQ(*got, w.value);
  }
  EXPECT_EQ(e.types["noven_http_request_duration_seconds"], "histogram");
  EXPECT_EQ(e.types["noven_asks_in_flight"], "gauge");
  EXPECT_EQ(e.types["noven_model_calls_total"], "counter");
}

TEST(MetricsTest, ProcessFiguresComeFromTheKernelAtEachScrape) {
  Metrics m("1.2.3");
  Exposition e = ParseExposition(m.Exposition());
  ASSERT_TRUE(e.problems.empty()) << Problems(e) << m.Exposition();
  EXPECT_EQ(e.Value("noven_build_info", {{"version", "1.2.3"}}), 1);
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    SCOPED_TRACE(name);
    std::optional<double> got = e.Value(name);
    ASSERT_TRUE(got.has_value()) << m.Exposition();
    EXPECT_GT(*got, 0) << "the kernel's figure did not arrive";
  }
  EXPECT_EQ(e.types["process_cpu_seconds_total"], "counter");

  // Descriptors opened between two scrapes show in the second.
  const double before = *e.Value("process_open_fds");
  // Copies of descriptor 0 raise the process's open count by eight, and they must stay open until
  // the second scrape has been read. The comparison accepts more than 8, so a descriptor opened
  // elsewhere in the meantime does not fail the test.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(::dup(0));
  const double after = *ParseExposition(m.Exposition()).Value("process_open_fds");
  for (int fd : held) ::close(fd);
  EXPECT_GE(after - before, 8) << "open descriptors were not read afresh";
}

TEST(MetricsTest, RequestsNoRouteServedShareOneLabel) {
  EXPECT_EQ(RouteLabel("/api/v1/pendrava/sessions/{session_id}"),
            "/api/v1/pendrava/sessions/{session_id}");
  EXPECT_EQ(RouteLabel("/metrics"), "/metrics");
  EXPECT_EQ(RouteLabel(""), "other");
}

// The probes, the ask and "other" show at zero from the start; any other
// route's series appear once it is used, so a scrape of a service nobody
// has used that way shows nothing new.
TEST(MetricsTest, OtherRoutesAppearOnceUsed) {
  Metrics m;
  EXPECT_EQ(ParseExposition(m.Exposition())
                .Value("noven_http_request_duration_seconds_count", {{"route", "other"}}),
            0);
  EXPECT_EQ(m.Exposition().find("route=\"/v1/"), std::string::npos) << m.Exposition();
  m.RequestServed(RouteLabel("/v1/chat/completions"), 200, std::chrono::milliseconds(30));
  Exposition e = ParseExposition(m.Exposition());
  EXPECT_EQ(Problems(e), "");
  EXPECT_EQ(
      e.Value("noven_http_requests_total", {{"route", "/v1/chat/completions"}, {"status", "200"}}),
      1);
  EXPECT_EQ(
      e.Value("noven_http_request_duration_seconds_count", {{"route", "/v1/chat/completions"}}), 1);
  EXPECT_EQ(m.Exposition().find("route=\"/v1/models"), std::string::npos)
      << "a route nobody used appeared with the one that was";
}

// A thread keeps the series it last counted into. A new instance made
// where an old one was (here by one optional's storage) must count into
// its own series, not the freed ones of its predecessor; and two instances
// alive at once must not count into each other's.
TEST(MetricsTest, EachInstanceCountsIntoItsOwnSeries) {
  const SampleLabels healthz{{"route", "/healthz"}, {"status", "200"}};
  std::optional<Metrics> first;
  first.emplace();
  first->RequestServed("/healthz", 200, std::chrono::milliseconds(1));
  first->RequestServed("/healthz", 200, std::chrono::milliseconds(1));
  first.reset();
  // Emplacing again puts the new object at the same address, so an address alone cannot tell a
  // thread that its remembered series are gone. A count of 1 shows a fresh start, where carrying
  // over the two earlier requests would give 3.
  first.emplace();
  first->RequestServed("/healthz", 200, std::chrono::milliseconds(1));
  EXPECT_EQ(ParseExposition(first->Exposition()).Value("noven_http_requests_total", healthz), 1)
      << "the new instance counted into its predecessor's series";

  Metrics second;
  second.RequestServed("/healthz", 200, std::chrono::milliseconds(1));
  // The thread switches from second back to first, whose count goes from 1 to 2 while second's
  // stays at 1.
  first->RequestServed("/healthz", 200, std::chrono::milliseconds(1));
  EXPECT_EQ(ParseExposition(first->Exposition()).Value("noven_http_requests_total", healthz), 2);
  EXPECT_EQ(ParseExposition(second.Exposition()).Value("noven_http_requests_total", healthz), 1);
}
TEST(MetricsTest, StorePoolGaugesAreReadAtEachScrape) {
  Metrics m;
  auto gauges = [&m] {
    Exposition e = ParseExposition(m.Exposition());
    EXPECT_EQ(Problems(e), "");
    // std::to_string prints a double with six decimals, hence "3.000000" in the expected strings,
    // which run in the order in use, idle, waiting.
    return std::to_string(*e.Value("noven_store_pool_connections", {{"state", "in_use"}})) + "/" +
           std::to_string(*e.Value("noven_store_pool_connections", {{"state", "idle"}})) + "/" +
           std::to_string(*e.Value("noven_store_pool_waiting"));
  };
  EXPECT_EQ(gauges(), "0.000000/0.000000/0.000000") << "the gauges show before a pool is watched";
  platform::PoolUse now{.in_use = 3, .idle = 1, .waiting = 0};
  // The callback holds a reference to now, so assigning to now is enough to change what the next
  // scrape reports, and now must stay alive for those scrapes.
  m.WatchStorePool([&now] { return now; });
  EXPECT_EQ(gauges(), "3.000000/1.000000/0.000000");
  now = {.in_use = 4, .idle = 0, .waiting = 7};
  EXPECT_EQ(gauges(), "4.000000/0.000000/7.000000") << "the pool was not read afresh";
}

TEST(MetricsTest, StoreOperationsHaveASeriesEachFromTheStart) {
  Metrics m;
  m.StoreOperation("save_turn", std::chrono::milliseconds(3));
  // A name outside the fixed set must be dropped, which keeps the op label to known values
  // whatever a caller passes.
  m.StoreOperation("not_an_operation", std::chrono::milliseconds(3));
  Exposition e = ParseExposition(m.Exposition());
  EXPECT_EQ(Problems(e), "");
  for (std::string op : {"save_message", "save_turn", "load_turns", "save_summary", "load_summary",
                         "history", "delete", "ping"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(e.Value("noven_store_operation_seconds_count", {{"op", op}}),
              op == "save_turn" ? 1 : 0);
  }
  EXPECT_EQ(e.Value("noven_store_operation_seconds_bucket", {{"op", "save_turn"}, {"le", "0.005"}}),
            1);
  EXPECT_FALSE(e.Value("noven_store_operation_seconds_count", {{"op", "not_an_operation"}}))
      << "an unknown operation made a series";
}

TEST(AskInFlightTest, CountsForItsLifetimeAndToleratesNoMetrics) {
  Metrics m;
  {
    AskInFlight one(&m);
    AskInFlight two(&m);
    // Both guards are alive here, so the gauge reads 2; leaving the block destroys them and must
    // bring it back to 0.
    EXPECT_EQ(ParseExposition(m.Exposition()).Value("noven_asks_in_flight"), 2);
  }
  EXPECT_EQ(ParseExposition(m.Exposition()).Value("noven_asks_in_flight"), 0);
  // With a null pointer there is nothing to count on, and neither the constructor nor the
  // destructor may dereference it.
  AskInFlight none(nullptr);
}

}  // namespace
}  // namespace noven
