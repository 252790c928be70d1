/*
 * Checks the steps between the wire and the ask: decoding a body, resolving it into a question,
 * session key and skill, and encoding replies, chunks, errors and the model list. The request side
 * runs in two stages, and decoding must give kOk before the request is resolved against the
 * session header and the skill catalog. Replies are mostly compared as exact strings under a fixed
 * head, so a change in field order or in a null shows up. Tests that need skills make their own
 * temporary directory of them.
 */
#include "noven/openai_wire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "noven/openai_reply.h"
#include "noven/session_key.h"
#include "noven/skill_catalog.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

// A prompts directory whose skills are code_learn and debug, beside files
// that must not count as skills.
class SkillsDir {
 public:
  SkillsDir() {
    // This makes skills/ along with a directory inside it whose own name ends in .md, so the
    // suffix alone must not be enough to count as a skill.
    std::filesystem::create_directories(dir_.Child("skills/dir.md"));
    // Just the first two are skills: "bad name.md" has a space in its name, notes.txt has another
    // suffix and .md has no name before the suffix.
    for (const char* file : {"code_learn.md", "debug.md", "bad name.md", "notes.txt", ".md"}) {
      std::ofstream(dir_.Child(std::string("skills/") + file)) << "prompt";
    }
  }
  const SkillCatalog& catalog() const { return catalog_; }

 private:
  noven_test::TempDir dir_;
  // Initialised from dir_, so it must be declared after it. This happens before the constructor's
  // body writes the files, which the catalog still finds because it reads the directory on use.
  SkillCatalog catalog_{dir_.path()};
};

struct Decoded {
  DecodeOutcome outcome;
  ChatRequest request;
};

Decoded Decode(const std::string& body) {
  noven_test::FakeBody reader(body, 4096);
  Decoded d{DecodeOutcome::kOk, {}};
  d.outcome = DecodeChatRequest(reader, d.request);
  return d;
}

// content is raw JSON: a string needs its own quotes, an array of parts goes in as it stands, and
// a bare 42 serves as content of the wrong kind.
std::string UserAsks(const std::string& content) {
  return R"({"model":"noven","user":"ann","messages":[{"role":"user","content":)" + content + "}]}";
}

// ---------------------------------------------------------------------------
// From a request to the ask: question, session, skill, and each refusal.

struct ResolveCase {
  std::string name;
  std::string body;
  // Unset means the header was not sent; an empty string means it was sent without a value. Both
  // must fall through to the session fields of the body.
  std::optional<std::string> header;  // X-Noven-Session
  // Wanted on success:
  std::string session;
  std::string question;
  std::string skill;
  // Wanted on a refusal (status 0: none):
  unsigned status;
  std::string code;
  std::string param;
};

ResolveCase Serve(std::string name, std::string body, std::optional<std::string> header,
                  std::string session, std::string question, std::string skill = "") {
  return {std::move(name),
          std::move(body),
          std::move(header),
          std::move(session),
          std::move(question),
          std::move(skill),
          0,
          "",
          ""};
}

// Builds a refusal row. It sends no header, so where such a row has a session at all, it comes
// from the body.
ResolveCase Refused(std::string name, std::string body, unsigned status, std::string code,
                    std::string param) {
  return {std::move(name), std::move(body), std::nullopt,    "", "", "",
          status,          std::move(code), std::move(param)};
}

TEST(ResolveChatAskTest, FindsQuestionSessionAndSkillOrRefuses) {
  // The longest question accepted: 8192 bytes pass, and one more "q" in the refusal rows makes
  // 8193, which is refused.
  const std::string q8192(8192, 'q');
  // The same edge for session ids: 256 characters are used as they are, while 257 are replaced by
  // a hashed key.
  const std::string id256(256, 'a');
  const std::string id257(257, 'a');
  // The session comes from the header, then from metadata.session_id, then from user, an empty
  // header being passed over. An id that does not pass the id rules is hashed, not refused. The
  // model must be "noven", or "noven/" and a listed skill; an empty, unknown or path-like skill
  // name gets the same 404 as another vendor's model.
  const std::vector<ResolveCase> cases = {
      Serve("question as a string", UserAsks(R"("What is a loop?")"), {}, "ann", "What is a loop?",
            ""),
      Serve(
          "question as text parts, other parts dropped",
          UserAsks(
              R"([{"type":"text","text":"What is "},{"type":"image_url","image_url":{"url":"x"}},)"
              R"({"type":"text","text":"a loop?"}])"),
          {}, "ann", "What is a loop?", ""),
      Serve("only the last user message is the question",
            R"({"model":"noven","user":"ann","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"old"},{"role":"assistant","content":"old answer"},)"
            R"({"role":"user","content":"new"}]})",
            {}, "ann", "new", ""),
      Serve(
          "fields the front door does not use are ignored",
          R"({"model":"noven","user":"ann","temperature":0.2,"max_tokens":5,"tools":[{"type":"function"}],)"
          R"("n":1,"messages":[{"role":"user","content":"q"}]})",
          {}, "ann", "q", ""),
      Serve("session from the header first",
            R"({"model":"noven","user":"ann","metadata":{"session_id":"meta-1"},)"
            R"("messages":[{"role":"user","content":"q"}]})",
            "hdr-1", "hdr-1", "q", ""),
      Serve("session from metadata before user",
            R"({"model":"noven","user":"ann","metadata":{"session_id":"meta-1"},)"
            R"("messages":[{"role":"user","content":"q"}]})",
            {}, "meta-1", "q", ""),
      Serve("an empty header counts as none", UserAsks(R"("q")"), "", "ann", "q", ""),
      Serve(
          "an e-mail address is hashed",
          R"({"model":"noven","user":"ann@example.org","messages":[{"role":"user","content":"q"}]})",
          {}, "u-438c4c7afe600cdf1e455c369bec76dc", "q", ""),
      Serve("a header with a space is hashed", UserAsks(R"("q")"), "a b",
            "u-c8687a08aa5d6ed2044328fa6a697ab8", "q", ""),
      Serve("256 id characters are kept", UserAsks(R"("q")"), id256, id256, "q", ""),
      Serve("257 id characters are hashed", UserAsks(R"("q")"), id257,
            "u-e8d95cc2b4bc198c54b40bd214df958a", "q", ""),
      Serve("a named skill",
            R"({"model":"noven/debug","user":"ann","messages":[{"role":"user","content":"q"}]})",
            {}, "ann", "q", "debug"),
      Serve("a question of 8192 bytes", UserAsks("\"" + q8192 + "\""), {}, "ann", q8192, ""),

      Refused("no session anywhere",
              R"({"model":"noven","messages":[{"role":"user","content":"q"}]})", 400,
              "missing_session", "user"),
      Refused("n of 2",
              R"({"model":"noven","user":"ann","n":2,"messages":[{"role":"user","content":"q"}]})",
              400, "invalid_value", "n"),
      Refused("a question of 8193 bytes", UserAsks("\"" + q8192 + "q\""), 400, "invalid_value",
              "messages"),
      Refused("no user message",
              R"({"model":"noven","user":"ann","messages":[{"role":"system","content":"q"}]})", 400,
              "invalid_value", "messages"),
      Refused("only non-text parts", UserAsks(R"([{"type":"image_url","image_url":{"url":"x"}}])"),
              400, "invalid_value", "messages"),
      Refused("no model", R"({"user":"ann","messages":[{"role":"user","content":"q"}]})", 400,
              "invalid_value", "model"),
      Refused("another vendor's model",
              R"({"model":"gpt-4o","user":"ann","messages":[{"role":"user","content":"q"}]})", 404,
              "model_not_found", "model"),
      Refused("a skill without a file",
              R"({"model":"noven/nope","user":"ann","messages":[{"role":"user","content":"q"}]})",
              404, "model_not_found", "model"),
      Refused(
          "a skill name that climbs out",
          R"({"model":"noven/../system","user":"ann","messages":[{"role":"user","content":"q"}]})",
          404, "model_not_found", "model"),
      Refused("a directory named like a skill",
              R"({"model":"noven/dir","user":"ann","messages":[{"role":"user","content":"q"}]})",
              404, "model_not_found", "model"),
      Refused("the bare prefix",
              R"({"model":"noven/","user":"ann","messages":[{"role":"user","content":"q"}]})", 404,
              "model_not_found", "model"),
  };
  SkillsDir skills;
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.body);
    // Even the refused bodies must decode, since their fault lies in what they ask for and not in
    // their JSON.
    ASSERT_EQ(d.outcome, DecodeOutcome::kOk) << "the body did not decode";
    std::expected<ChatAsk, ChatError> got = ResolveChatAsk(d.request, c.header, skills.catalog());
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value()) << "refused: " << got.error().message;
      EXPECT_EQ(got->ask.SessionID, c.session);
      EXPECT_EQ(got->ask.Question, c.question);
      EXPECT_EQ(got->ask.Skill, c.skill);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << "accepted, want " << c.code;
    EXPECT_EQ(got.error().status, c.status);
    // The type is the same for each refusal, the 404s included; code and param are what tell them
    // apart.
    EXPECT_EQ(got.error().type, "invalid_request_error");
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().param, c.param);
  }
}

TEST(ResolveChatAskTest, CarriesTheModelAndStreamSettings) {
  SkillsDir skills;
  Decoded d = Decode(
      R"({"model":"noven/debug","user":"ann","stream":true,)"
      R"("stream_options":{"include_usage":true},"messages":[{"role":"user","content":"q"}]})");
  ASSERT_EQ(d.outcome, DecodeOutcome::kOk);
  std::expected<ChatAsk, ChatError> got = ResolveChatAsk(d.request, std::nullopt, skills.catalog());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->model, "noven/debug") << "the reply must echo the model asked for";
  EXPECT_TRUE(got->stream);
  EXPECT_TRUE(got->includeUsage);
}

TEST(DecodeChatRequestTest, TellsUndecodableAndTooLargeBodies) {
  // A client resends the whole conversation: a long history is no reason
  // to refuse while the body stays within its limit.
  const std::string history =
      R"({"role":"assistant","content":")" + std::string(900 * 1024, 'h') + R"("},)";
  struct Case {
    std::string name;
    std::string body;
    DecodeOutcome want;
  };
  // The history row holds 900 * 1024 = 921600 bytes of text, under the 1 MiB limit of 1048576. The
  // last row is well-formed, but its content alone fills the limit, so the JSON around it takes
  // the body past it and size is the sole reason to refuse.
  const std::vector<Case> cases = {
      {"not JSON", "hello", DecodeOutcome::kInvalid},
      {"content of the wrong kind", UserAsks("42"), DecodeOutcome::kInvalid},
      {"stream of the wrong kind", R"({"stream":"yes"})", DecodeOutcome::kInvalid},
      {"900 KiB of history",
       R"({"model":"noven","messages":[)" + history + R"({"role":"user","content":"q"}]})",
       DecodeOutcome::kOk},
      {"over 1 MiB",
       R"({"model":"noven","messages":[{"role":"user","content":")" +
           std::string(ChatBodyLimitBytes, 'q') + R"("}]})",
       DecodeOutcome::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.body).outcome, c.want);
  }
}

TEST(SessionKeyTest, KeepsValidIdsAndHashesTheRest) {
  EXPECT_EQ(SessionKeyFor("alice-1").value(), "alice-1");
  // A hashed key is "u-" and 32 hex digits, half of a SHA-256 digest, which makes 34 characters
  // and stays well within the 256 allowed for an id.
  EXPECT_EQ(SessionKeyFor("ann@example.org").value(), "u-438c4c7afe600cdf1e455c369bec76dc")
      << "not the first 32 hex digits of SHA-256";
  EXPECT_TRUE(IsSessionID(SessionKeyFor("ann@example.org").value()))
      << "a hashed key must itself pass the session id rules";
  // The text is hashed as written: these addresses differ in the case of one letter and must not
  // share a session.
  EXPECT_NE(SessionKeyFor("ann@example.org").value(), SessionKeyFor("Ann@example.org").value());
}

// ---------------------------------------------------------------------------
// The protocol's shapes, byte for byte, with a fixed head.

const CompletionHead kHead{"chatcmpl-0123456789abcdef01234567", 1765000000, "noven/debug"};

TEST(OpenAiReplyTest, WholeAnswerHasTheCompletionShape) {
  EXPECT_EQ(EncodeCompletion(kHead, ModelAnswer{"Try a loop.", "length", Usage{12, 3, 15}}),
            R"({"id":"chatcmpl-0123456789abcdef01234567","object":"chat.completion",)"
            R"("created":1765000000,"model":"noven/debug","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":"Try a loop.","refusal":null},)"
            R"("logprobs":null,"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})");
  // With no usage from the model the field is left out, since zeros would read as a real count,
  // and an empty finish reason becomes "stop".
  const std::string without = EncodeCompletion(kHead, ModelAnswer{"a", "", std::nullopt});
  EXPECT_EQ(without.find("usage"), std::string::npos) << "usage invented: " << without;
  EXPECT_NE(without.find(R"("finish_reason":"stop")"), std::string::npos) << without;
}

TEST(OpenAiReplyTest, ChunksHaveTheChunkShape) {
  // The common opening of the chunks, ending where the choices array begins; what follows it tells
  // the four kinds apart.
  const std::string start = R"({"id":"chatcmpl-0123456789abcdef01234567",)"
                            R"("object":"chat.completion.chunk","created":1765000000,)"
                            R"("model":"noven/debug","choices":)";
  EXPECT_EQ(EncodeRoleChunk(kHead),
            start + R"([{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,)"
                    R"("finish_reason":null}]})");
  // The quotes and the line break in the text must come out as JSON escapes. In the raw string
  // below the backslashes are literal characters of the expected output.
  EXPECT_EQ(EncodeContentChunk(kHead, "a \"b\"\n"),
            start + R"([{"index":0,"delta":{"content":"a \"b\"\n"},"logprobs":null,)"
                    R"("finish_reason":null}]})");
  EXPECT_EQ(EncodeFinishChunk(kHead, "stop"),
            start + R"([{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]})");
  EXPECT_EQ(EncodeUsageChunk(kHead, Usage{1, 2, 3}),
            start + R"([],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
}

TEST(OpenAiReplyTest, FinishReasonsAreTheProtocolsOwn) {
  // The protocol's own reasons, here stop, length, tool_calls and content_filter, pass through
  // unchanged. The others, "eos", "end_turn" and an empty reason, become "stop", so a client is
  // not handed a word the protocol lacks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stop", "stop"},
      {"length", "length"},
      {"", "stop"},
      {"eos", "stop"},
      {"tool_calls", "tool_calls"},
      {"end_turn", "stop"},
      {"content_filter", "content_filter"}};
  for (const auto& [upstream, want] : cases) {
    EXPECT_EQ(ProtocolFinishReason(upstream), want) << "upstream said \"" << upstream << "\"";
  }
}

TEST(OpenAiReplyTest, HeadsHaveFreshIdsAndTheTimeInSeconds) {
  const CompletionHead a = NewCompletionHead("noven");
  const CompletionHead b = NewCompletionHead("noven");
  EXPECT_TRUE(std::regex_match(a.id, std::regex("chatcmpl-[0-9a-f]{24}"))) << a.id;
  EXPECT_NE(a.id, b.id);
  // The bounds tell seconds from finer units: a present-day time in milliseconds has thirteen
  // digits and would fail the upper one.
  EXPECT_GT(a.created, 1700000000) << "not Unix seconds";
  EXPECT_LT(a.created, 4000000000) << "not Unix seconds";
}

TEST(OpenAiWireTest, ErrorsHaveTheErrorObjectShape) {
  // A param that is set is written as a string, while the two errors below, which concern no
  // single field, have null there. The quotes in the message must be escaped.
  EXPECT_EQ(EncodeChatError(
                ChatError{404, "invalid_request_error", "model_not_found", "model", "no \"x\""}),
            R"({"error":{"message":"no \"x\"","type":"invalid_request_error","param":"model",)"
            R"("code":"model_not_found"}})");
  EXPECT_EQ(EncodeChatError(ChatErrorFor(AskFailure::kTimeout)),
            R"({"error":{"message":"the model did not answer in time","type":"server_error",)"
            R"("param":null,"code":"timeout"}})");
  // The status is checked apart because the encoded error object does not contain it.
  const ChatError busy = ChatErrorFor(AskFailure::kBusy);
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(EncodeChatError(busy),
            R"({"error":{"message":"too many questions at once, try again shortly",)"
            R"("type":"server_error","param":null,"code":"busy"}})");
}

TEST(OpenAiReplyTest, ModelListNamesTheDefaultThenEachSkill) {
  SkillsDir skills;
  platform::Result<std::vector<SkillEntry>> listed = skills.catalog().List();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  const std::string body = EncodeModelList(*listed, 7);
  std::vector<std::string> ids;
  // The re delimiter is needed because the pattern itself contains )", which would end a plain raw
  // string.
  const std::regex id(R"re("id":"([^"]*)","object":"model","created":(\d+),"owned_by":"noven")re");
  // The iterator refers to body and id without copying them, so both are named objects that
  // outlive the loop.
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator();
       ++it) {
    ids.push_back((*it)[1]);
  }
  // The default comes first and the skills follow in name order; the directory and the other files
  // made by SkillsDir must not appear.
  EXPECT_EQ(ids, (std::vector<std::string>{"noven", "noven/code_learn", "noven/debug"})) << body;
  EXPECT_TRUE(
      body.starts_with(R"({"object":"list","data":[{"id":"noven","object":"model","created":7,)"))
      << body;
}

}  // namespace
}  // namespace noven
