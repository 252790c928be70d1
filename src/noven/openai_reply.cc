/*
 * Builds the JSON texts of the front door's answers; the order of the writer calls is the order of
 * the keys. A reply starts with one NewCompletionHead, whose id, time and model then go through
 * BeginChunk into the whole object or into each chunk of the stream. Role, content and finish
 * chunks share DeltaChunk and differ in what they put in "delta"; the usage chunk bypasses it,
 * having no choice. Nothing is kept between calls, so sending the chunks in order is up to the
 * caller.
 */
#include "noven/openai_reply.h"

#include <array>
#include <chrono>
#include <random>

#include "noven/openai_wire.h"
#include "platform/json_writer.h"

namespace noven {

namespace {

namespace json = platform::json;

// Opens a chunk and its "choices" array, ready for the one choice.
json::Writer& BeginChunk(json::Writer& w, const CompletionHead& head, std::string_view object) {
  // Leaves the object and the array open: the caller must close the array, then the object.
  return w.BeginObject()
      .Key("id")
      .String(head.id)
      .Key("object")
      .String(object)
      .Key("created")
      .Int(head.created)
      .Key("model")
      .String(head.model)
      .Key("choices")
      .BeginArray();
}

// Needs the writer inside the top-level object with "choices" already closed. The total is the
// endpoint's own figure, not a sum made here.
void WriteUsage(json::Writer& w, const Usage& usage) {
  w.Key("usage")
      .BeginObject()
      .Key("prompt_tokens")
      .Int(usage.PromptTokens)
      .Key("completion_tokens")
      .Int(usage.CompletionTokens)
      .Key("total_tokens")
      .Int(usage.TotalTokens)
      .EndObject();
}

// One chunk whose single choice holds `delta` (written by `fill`).
template <class Fill>
std::string DeltaChunk(const CompletionHead& head, Fill fill, std::string_view finishReason = {}) {
  json::Writer w;
  BeginChunk(w, head, "chat.completion.chunk").BeginObject().Key("index").Int(0);
  w.Key("delta").BeginObject();
  // The callback may only add whole key and value pairs; adding none gives the finish chunk its
  // empty "delta".
  fill(w);
  w.EndObject().Key("logprobs").Null().Key("finish_reason");
  finishReason.empty() ? w.Null() : w.String(finishReason);
  w.EndObject().EndArray().EndObject();
  return w.Take();
}

}  // namespace

CompletionHead NewCompletionHead(std::string model) {
  // Ids only tell replies apart; they guard nothing, so the device's
  // numbers need no stronger mixing.
  std::random_device device;
  constexpr char kHex[] = "0123456789abcdef";
  std::string id = "chatcmpl-";
  for (int word = 0; word < 3; ++word) {
    // Three words of eight digits make the 24. The lowest four bits come first, so a word of 0x1a
    // is written "a1000000".
    std::uint32_t bits = device();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) id.push_back(kHex[bits & 0x0f]);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return {std::move(id), std::chrono::duration_cast<std::chrono::seconds>(now).count(),
          std::move(model)};
}

std::string_view ProtocolFinishReason(std::string_view upstream) {
  constexpr std::array<std::string_view, 5> kKnown = {"stop", "length", "content_filter",
                                                      "tool_calls", "function_call"};
  for (std::string_view known : kKnown) {
    // Returns the table's entry, not the argument, so the view refers to a literal and outlives
    // the answer it was read from.
    if (upstream == known) return known;
  }
  return "stop";
}

std::string EncodeCompletion(const CompletionHead& head, const ModelAnswer& answer) {
  json::Writer w;
  BeginChunk(w, head, "chat.completion").BeginObject().Key("index").Int(0);
  w.Key("message")
      .BeginObject()
      .Key("role")
      .String("assistant")
      .Key("content")
      .String(answer.text)
      .Key("refusal")
      .Null()
      .EndObject();
  w.Key("logprobs").Null().Key("finish_reason").String(ProtocolFinishReason(answer.finishReason));
  w.EndObject().EndArray();
  if (answer.usage) WriteUsage(w, *answer.usage);
  w.EndObject();
  return w.Take();
}

std::string EncodeRoleChunk(const CompletionHead& head) {
  return DeltaChunk(
      head, [](json::Writer& w) { w.Key("role").String("assistant").Key("content").String(""); });
}

std::string EncodeContentChunk(const CompletionHead& head, std::string_view piece) {
  return DeltaChunk(head, [piece](json::Writer& w) { w.Key("content").String(piece); });
}

// Writes the reason as given: the caller maps it with ProtocolFinishReason first, and an empty one
// would come out as null, like a stream still going.
std::string EncodeFinishChunk(const CompletionHead& head, std::string_view finishReason) {
  return DeltaChunk(
      head, [](json::Writer&) {}, finishReason);
}

std::string EncodeUsageChunk(const CompletionHead& head, const Usage& usage) {
  json::Writer w;
  BeginChunk(w, head, "chat.completion.chunk").EndArray();
  WriteUsage(w, usage);
  w.EndObject();
  return w.Take();
}

std::string EncodeModelList(const std::vector<SkillEntry>& skills, std::int64_t defaultCreated) {
  json::Writer w;
  w.BeginObject().Key("object").String("list").Key("data").BeginArray();
  auto entry = [&w](std::string_view id, std::int64_t created) {
    w.BeginObject()
        .Key("id")
        .String(id)
        .Key("object")
        .String("model")
        .Key("created")
        .Int(created)
        .Key("owned_by")
        .String(FrontDoorModel)
        .EndObject();
  };
  entry(FrontDoorModel, defaultCreated);
  for (const SkillEntry& skill : skills) {
    // A skill named "algebra" is listed as "noven/algebra", the form SkillOf takes apart again
    // when a client sends it as the model.
    entry(std::string(FrontDoorModel) + "/" + skill.name, skill.modifiedUnix);
  }
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace noven
