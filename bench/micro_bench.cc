// Micro-benchmarks of the pure functions on every ask's path, and of the
// head of every answer. Each one is paired with a "/baseline" doing
// comparable work the plainest way (the JSON library's own serializer and
// DOM parser, bare concatenation, Beast's serializer), so the
// bench scripts can print how far each function is from that floor on this
// machine, in this run.
#include <benchmark/benchmark.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "noven/chat_client.h"
#include "noven/chat_reply.h"
#include "noven/context.h"
#include "noven/model.h"
#include "platform/http/message.h"
#include "platform/http/response_io.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/kv_line.h"

namespace {

// Appends whole copies of the piece until the length is reached, so the text can overshoot by less
// than one piece before it is cut to exactly `bytes`. The piece must not be empty when `bytes` is
// above zero, or the loop never ends.
std::string Repeat(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  // The cut counts bytes, not characters, so a length for multi-byte text has to fall on a
  // character boundary.
  text.resize(bytes);
  return text;
}

// Texts of the sizes the service handles: a question, an answer, the
// system prompt, in English and in Chinese (three bytes a character).
const std::string kAsciiAnswer =
    Repeat("A for loop repeats its body once for each item of a sequence. ", 2048);
// Each character here takes three bytes, so the piece is 63 bytes long. 33 copies make 2079 bytes,
// cut to 2046, which is 682 whole characters. A length of 2048 would end in the middle of a
// character and leave invalid UTF-8.
const std::string kCjkAnswer = Repeat("循环会对序列中的每一项重复执行一次循环体。", 2046);
// Mixes newlines, tabs and quotes, which JSON requires to be escaped, with <, > and &, which it
// allows as they are.
const std::string kEscapedAnswer = Repeat("if (a < b && c > d) {\n\treturn \"x\";\n}\n", 2048);
const std::string kSystemPrompt =
    Repeat("You are a patient tutor who answers with questions. ", 4096);
const std::string kQuestion = "What does a for loop do, and when would I use a while loop instead?";

// Even positions are the user's and odd ones the assistant's, so an even count gives whole
// question-and-answer pairs and ends on an answer. Eight messages hold four 67-byte questions and
// four 2048-byte answers.
std::vector<noven::Message> Conversation(std::size_t messages) {
  std::vector<noven::Message> out;
  for (std::size_t i = 0; i < messages; ++i) {
    out.push_back({i % 2 == 0 ? "user" : "assistant", i % 2 == 0 ? kQuestion : kAsciiAnswer});
  }
  return out;
}

std::vector<noven::StoredMessage> StoredConversation(std::size_t messages) {
  std::vector<noven::StoredMessage> out;
  for (const noven::Message& m : Conversation(messages)) {
    // The size is read before the push, so the ids run from 1 without gaps.
    out.push_back({static_cast<std::int64_t>(out.size() + 1), m.Role, m.Content});
  }
  return out;
}

// Has to be called after the timing loop, because state.iterations() counts the passes that have
// been run. The library divides the total by the measured time to get bytes per second.
void SetBytes(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

// --- JSON writer -----------------------------------------------------------

void AppendString(benchmark::State& state, const std::string* text) {
  // Lives outside the loop so that clear() can keep its capacity: after the first pass the cost is
  // escaping and copying, not allocation. The baseline gets a new string from the serializer on
  // each pass.
  std::string out;
  for (auto _ : state) {
    out.clear();
    platform::json::AppendString(out, *text);
    // Makes the result count as used, so the compiler cannot drop the work being timed.
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input rather than the escaped output, so this function and its baseline are rated
  // on the same number of bytes even where they escape differently.
  SetBytes(state, text->size());
}

// The library's own serializer on the same text; it validates no UTF-8
// and escapes fewer characters, so it is a floor rather than an equal.
void AppendStringBaseline(benchmark::State& state, const std::string* text) {
  // Converted once, ahead of the loop, so that copying the text into the library's own string type
  // is not timed.
  const boost::json::string value(*text);
  for (auto _ : state) {
    std::string out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, text->size());
}

// Ten messages: the system prompt, eight of history and the new question. Their contents come to
// 4096 + 4 * 2048 + 5 * 67 = 12623 bytes before any JSON is added.
noven::Payload ChatPayload() {
  noven::Payload payload{"gpt-4o-mini", {{"system", kSystemPrompt}}};
  for (noven::Message& m : Conversation(8)) payload.Messages.push_back(std::move(m));
  payload.Messages.push_back({"user", kQuestion});
  return payload;
}

void EncodePayload(benchmark::State& state) {
  const noven::Payload payload = ChatPayload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = noven::EncodePayload(payload);
    // The payload never changes, so each pass produces the same length and the last one stands for
    // all of them.
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  SetBytes(state, bytes);
}

// The library's serializer on the same payload, built once as its values.
void EncodePayloadBaseline(benchmark::State& state) {
  const noven::Payload payload = ChatPayload();
  boost::json::array messages;
  for (const noven::Message& m : payload.Messages) {
    messages.push_back(boost::json::object{{"role", m.Role}, {"content", m.Content}});
  }
  // The whole tree is finished before timing starts, so the loop below pays for serializing alone
  // and not for copying the messages into JSON values.
  const boost::json::value value =
      boost::json::object{{"model", payload.Model}, {"messages", std::move(messages)}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = boost::json::serialize(value);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  SetBytes(state, bytes);
}

// --- JSON reader -----------------------------------------------------------

std::string AskBody() {
  // The three keys are the ones DecodeAskBody has sinks for; renaming one here without the other
  // would change what that benchmark measures.
  platform::json::Writer w;
  w.BeginObject().Key("session_id").String("learner-7f3a9c").Key("question").String(kQuestion);
  w.Key("skill").String("code_learn").EndObject();
  return w.Take();
}

std::string ChatReply(const std::string& content) {
  platform::json::Writer w;
  w.BeginObject().Key("id").String("chatcmpl-123").Key("object").String("chat.completion");
  w.Key("created").Int(1700000000).Key("model").String("gpt-4o-mini");
  w.Key("choices").BeginArray().BeginObject().Key("index").Int(0);
  w.Key("message").BeginObject().Key("role").String("assistant").Key("content").String(content);
  // The first EndObject closes the message, so finish_reason belongs to the choice. The next two
  // calls close the choice and then the choices array.
  w.EndObject().Key("finish_reason").String("stop").EndObject().EndArray();
  w.Key("usage").BeginObject().Key("prompt_tokens").Int(1200).Key("completion_tokens").Int(400);
  w.Key("total_tokens").Int(1600).EndObject().EndObject();
  return w.Take();
}

void DecodeAskBody(benchmark::State& state) {
  const std::string body = AskBody();
  for (auto _ : state) {
    // A new request on each pass means its strings start out empty and filling them is part of the
    // cost. The sinks hold pointers to its fields, so they are rebuilt with it and must stay in
    // scope until the decode returns.
    noven::AskRequest req;
    platform::json::StringSink session(&req.SessionID), question(&req.Question), skill(&req.Skill);
    platform::json::ObjectSink root(
        {{"session_id", &session}, {"question", &question}, {"skill", &skill}});
    platform::Status decoded = platform::json::DecodeFirstValue(body, root);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(req.Question.data());
  }
  SetBytes(state, body.size());
}

void DecodeChatReply(benchmark::State& state, const std::string* content) {
  // The rate is taken over this whole reply, including the id, usage and other fields around the
  // content.
  const std::string body = ChatReply(*content);
  for (auto _ : state) {
    noven::ApiResponse response;
    platform::Status decoded = noven::DecodeApiResponse(body, response);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(response.Choices.data());
  }
  SetBytes(state, body.size());
}

// The library's DOM parser, reading the same text into its own values.
void ParseBaseline(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    boost::system::error_code ec;
    // With an error code argument, malformed text is reported through ec instead of being thrown.
    // The value is destroyed at the end of each pass, so freeing the tree is timed as well as
    // building it.
    boost::json::value value = boost::json::parse(body, ec);
    benchmark::DoNotOptimize(value);
  }
  SetBytes(state, body.size());
}

// --- Event lines -----------------------------------------------------------

// The attributes of a compression event.
std::vector<platform::kv::Value> CompressAttrs() {
  // A flat list in which each key is followed by its value, six pairs in all. The last value
  // contains spaces, the case in which a bare key=value is ambiguous.
  return {"session_id",
          "learner-7f3a9c",
          "history_count",
          412,
          "compress_count",
          404,
          "before_bytes",
          std::int64_t{61234},
          "after_bytes",
          std::int64_t{9876},
          "err",
          "the deadline passed (timeout)"};
}

void AppendAttrs(benchmark::State& state) {
  const std::vector<platform::kv::Value> attrs = CompressAttrs();
  std::string line;
  for (auto _ : state) {
    line.clear();
    platform::kv::AppendAttrs(line, attrs);
    benchmark::DoNotOptimize(line.data());
  }
}

// Bare "key=value" concatenation of the same fields, quoting nothing.
void AppendAttrsBaseline(benchmark::State& state) {
  const std::vector<platform::kv::Value> attrs = CompressAttrs();
  std::string line;
  for (auto _ : state) {
    line.clear();
    // Steps over the list in twos. The i + 1 bound keeps the value's index in range, so a key
    // without a value at the end would be left out.
    for (std::size_t i = 0; i + 1 < attrs.size(); i += 2) {
      // The line is empty only before the first field, so the separator goes between fields and
      // not in front of them.
      if (!line.empty()) line += ' ';
      line += std::get<std::string>(attrs[i].get());
      line += '=';
      const auto& value = attrs[i + 1].get();
      // get_if gives null when the variant holds another type, so text is tried first and then the
      // integer.
      if (const auto* text = std::get_if<std::string>(&value)) {
        line += *text;
      } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
        char digits[24];
        // The longest 64-bit integer, with its sign, takes 20 characters, so 24 always suffice.
        // to_chars writes no terminator; its returned pointer marks the end. For 412 it stands
        // three past the start, and just those digits are appended.
        line.append(digits, std::to_chars(digits, digits + sizeof digits, *n).ptr);
      }
    }
    benchmark::DoNotOptimize(line.data());
  }
}

// A whole event line as the store writes it, timestamp included.
void EventLine(benchmark::State& state) {
  const std::vector<platform::kv::Value> attrs = CompressAttrs();
  for (auto _ : state) {
    // A new string on each pass, so its growth is timed together with the clock reading, the
    // timestamp and the fields.
    std::string line = "time=";
    line += platform::kv::FormatLocalTimestamp(std::chrono::system_clock::now());
    line += " level=INFO msg=";
    platform::kv::AppendText(line, "context_compress");
    platform::kv::AppendAttrs(line, attrs);
    line += '\n';
    benchmark::DoNotOptimize(line.data());
  }
}

// The same line from strftime and bare concatenation.
void EventLineBaseline(benchmark::State& state) {
  const std::vector<platform::kv::Value> attrs = CompressAttrs();
  for (auto _ : state) {
    // time() counts whole seconds, which is why the format below carries a fixed .000 for the
    // milliseconds.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[64];
    // Returns the length without the terminator, or 0 if the text does not fit. This format needs
    // about 28 characters, well inside the 64.
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000%z", &local);
    std::string line = "time=";
    line.append(stamp, n);
    line += " level=INFO msg=context_compress";
    for (std::size_t i = 0; i + 1 < attrs.size(); i += 2) {
      // The line already holds the time, level and message, so the first field needs a space in
      // front of it too.
      line += ' ';
      line += std::get<std::string>(attrs[i].get());
      line += '=';
      if (const auto* text = std::get_if<std::string>(&attrs[i + 1].get())) line += *text;
    }
    line += '\n';
    benchmark::DoNotOptimize(line.data());
  }
}

// --- Context ---------------------------------------------------------------

void EstimatePayload(benchmark::State& state) {
  // range(0) is the number given to Arg() at registration. The history is built before the loop,
  // so only the estimate is timed.
  const std::vector<noven::Message> context =
      Conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(noven::estimatePayload(kSystemPrompt, context, kQuestion));
  }
}

// The same sum written out, for comparison.
void EstimatePayloadBaseline(benchmark::State& state) {
  const std::vector<noven::Message> context =
      Conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // With eight messages this gives 4096 + 67 for the prompt and question, 4 * (4 + 67) for the
    // user turns and 4 * (9 + 2048) for the assistant's, 12675 in total.
    std::size_t size = kSystemPrompt.size() + kQuestion.size();
    for (const noven::Message& m : context) size += m.Role.size() + m.Content.size();
    benchmark::DoNotOptimize(size);
  }
}

void BuildCompressMaterial(benchmark::State& state) {
  const std::vector<noven::StoredMessage> messages =
      StoredConversation(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string material = noven::buildCompressMaterial(messages);
    // Measured on the output, as in the baseline. The two outputs may differ in length, so time
    // per pass compares the whole job while bytes per second compares the cost of each byte
    // produced.
    bytes = material.size();
    benchmark::DoNotOptimize(material.data());
  }
  SetBytes(state, bytes);
}

// Concatenating the contents alone, into a string sized up front.
void BuildCompressMaterialBaseline(benchmark::State& state) {
  const std::vector<noven::StoredMessage> messages =
      StoredConversation(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t size = 0;
    // A first walk adds up the sizes so that the second can append without reallocating. Sixteen
    // messages need 8 * 67 + 8 * 2048 = 16920 bytes.
    for (const noven::StoredMessage& m : messages) size += m.Content.size();
    std::string material;
    material.reserve(size);
    for (const noven::StoredMessage& m : messages) material += m.Content;
    bytes = material.size();
    benchmark::DoNotOptimize(material.data());
  }
  SetBytes(state, bytes);
}

// The headers of a /healthz answer, in the order the service sets them.
const std::vector<std::pair<std::string, std::string>> kHealthHeaders = {
    {"X-Request-Id", "0123456789abcdef"},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Type", "application/json"},
};
constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}";

void EncodeHealthResponse(benchmark::State& state) {
  // Filled once, with the headers set before the status and the body, then laid out again on each
  // pass. Only the layout is timed.
  platform::http::ResponseWriter w;
  for (const auto& [name, value] : kHealthHeaders) w.SetHeader(name, value);
  w.WriteHeader(200);
  w.Write(kHealthBody);
  const platform::http::ResponseFraming framing{false, false, true};
  // Into one buffer kept from answer to answer, as a connection lays out
  // its heads.
  std::string head;
  for (auto _ : state) {
    const bool send_body = platform::http::LayOutResponse(w, framing, head);
    benchmark::DoNotOptimize(send_body);
    benchmark::DoNotOptimize(head.data());
  }
}

// Beast's own message and serializer laying out the same head.
void EncodeHealthResponseBaseline(benchmark::State& state) {
  namespace bhttp = boost::beast::http;
  // 11 is how Beast writes HTTP version 1.1.
  bhttp::response<bhttp::string_body> message{bhttp::status::ok, 11};
  for (const auto& [name, value] : kHealthHeaders) message.set(name, value);
  // A fixed text, so neither reading the clock nor formatting a date enters the measurement.
  message.set(bhttp::field::date, "Fri, 18 Dec 2026 05:00:00 GMT");
  message.body() = kHealthBody;
  // Derives Content-Length from the body, here 15 bytes, so it has to follow the assignment of the
  // body.
  message.prepare_payload();
  for (auto _ : state) {
    // A serializer keeps its progress through one message and cannot be rewound, so each pass
    // needs its own. It refers to the message without copying it.
    bhttp::serializer<false, bhttp::string_body> serializer{message};
    // Makes the first next() hand over the header alone, without the body. It must be set before
    // that call.
    serializer.split(true);
    std::string head;
    boost::system::error_code ec;
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      head = boost::beast::buffers_to_string(buffers);
      // Tells the serializer how much of its output has been taken; the copy holds all of the
      // buffers, so its size is that amount.
      serializer.consume(head.size());
    });
    benchmark::DoNotOptimize(head);
  }
}

// Pairs each benchmark with its floor by name, adding "/baseline". Names and suffixes are what the
// results are matched by, so the two have to be changed together.
void Register() {
  struct Text {
    const char* name;
    const std::string* text;
  };
  for (const Text& t :
       {Text{"ascii", &kAsciiAnswer}, Text{"cjk", &kCjkAnswer}, Text{"escaped", &kEscapedAnswer}}) {
    const std::string name = std::string("json.AppendString/") + t.name;
    // The library copies the name, so a string that ends with this statement is enough. The text
    // is passed as a pointer to a constant at namespace scope, which is still there when the
    // benchmarks run after Register has returned.
    benchmark::RegisterBenchmark(name.c_str(), AppendString, t.text);
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), AppendStringBaseline, t.text);
  }
  benchmark::RegisterBenchmark("json.EncodePayload", EncodePayload);
  benchmark::RegisterBenchmark("json.EncodePayload/baseline", EncodePayloadBaseline);

  // Static, so these bodies last until the program ends.
  static const std::string ask_body = AskBody();
  static const std::string reply = ChatReply(kAsciiAnswer);
  static const std::string cjk_reply = ChatReply(kCjkAnswer);
  benchmark::RegisterBenchmark("json.DecodeAskBody", DecodeAskBody);
  benchmark::RegisterBenchmark("json.DecodeAskBody/baseline", ParseBaseline, ask_body);
  // This one receives the content and wraps it itself, while its baseline receives the finished
  // reply. Both go through ChatReply with the same text, so they parse identical bytes.
  benchmark::RegisterBenchmark("json.DecodeChatReply/ascii", DecodeChatReply, &kAsciiAnswer);
  benchmark::RegisterBenchmark("json.DecodeChatReply/ascii/baseline", ParseBaseline, reply);
  benchmark::RegisterBenchmark("json.DecodeChatReply/cjk", DecodeChatReply, &kCjkAnswer);
  benchmark::RegisterBenchmark("json.DecodeChatReply/cjk/baseline", ParseBaseline, cjk_reply);

  benchmark::RegisterBenchmark("http.EncodeHealthResponse", EncodeHealthResponse);
  benchmark::RegisterBenchmark("http.EncodeHealthResponse/baseline",
                               EncodeHealthResponseBaseline);

  benchmark::RegisterBenchmark("kv.AppendAttrs", AppendAttrs);
  benchmark::RegisterBenchmark("kv.AppendAttrs/baseline", AppendAttrsBaseline);
  benchmark::RegisterBenchmark("kv.EventLine", EventLine);
  benchmark::RegisterBenchmark("kv.EventLine/baseline", EventLineBaseline);

  // The library adds the argument to the end of the name, giving context.estimatePayload/8 but
  // context.estimatePayload/baseline/8, with the suffix in the middle.
  for (int messages : {8, 64}) {
    benchmark::RegisterBenchmark("context.estimatePayload", EstimatePayload)->Arg(messages);
    benchmark::RegisterBenchmark("context.estimatePayload/baseline", EstimatePayloadBaseline)
        ->Arg(messages);
  }
  // From 8 to 128 question-and-answer pairs, or 16920 to 270720 bytes of content.
  for (int messages : {16, 256}) {
    benchmark::RegisterBenchmark("context.buildCompressMaterial", BuildCompressMaterial)
        ->Arg(messages);
    benchmark::RegisterBenchmark("context.buildCompressMaterial/baseline",
                                 BuildCompressMaterialBaseline)
        ->Arg(messages);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  // Removes the flags it recognizes from argv, so whatever is left afterwards is unknown and ends
  // the program before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
