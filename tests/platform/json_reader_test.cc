/*
 * Exercises a push-style JSON decoder that reads the first value of a byte stream and hands what
 * it finds to sinks. The binding classes tie sinks to the fields of a plain record by address, so
 * a record must exist before its binding and stay in place while the decoder runs. DecodeWhole
 * passes a document in one call and DecodeInPieces cuts it up, and both must give the same record
 * or the same error text. Other tests record the keys that reach a sink, add up the bytes Feed
 * reports taking, and set a byte limit on a text field.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// A small record shaped like the ones the service decodes: text fields, two
// fields whose names differ only in case, and a list of records that hold a
// record of their own.
struct Inner {
  std::string text{};
  bool operator==(const Inner&) const = default;
};

struct Item {
  std::string name{};
  Inner inner{};
  bool operator==(const Item&) const = default;
};

// Designated initializers must follow the order of declaration, so the expected values below name
// session_id before question even where the document has them the other way round.
struct Record {
  std::string session_id{};
  std::string question{};
  std::string upper_mode{};  // "Mode"
  std::string lower_mode{};  // "mode"
  std::vector<Item> items{};
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "{session_id=" << r.session_id << " question=" << r.question << " Mode=" << r.upper_mode
     << " mode=" << r.lower_mode << " items=[";
  for (const Item& item : r.items)
    os << "{name=" << item.name << " text=" << item.inner.text << "}";
  return os << "]}";
}

// object_ holds the address of text_, and text_ holds the address of the target's string, so
// neither the binding nor its target may move while decoding runs.
class InnerBinding {
 public:
  explicit InnerBinding(Inner* target) : text_(&target->text), object_({{"text", &text_}}) {}
  Sink* sink() { return &object_; }

 private:
  StringSink text_;
  ObjectSink object_;
};

class ItemBinding {
 public:
  // Members are built in the order they are declared, so inner_ has to stay declared before
  // object_, whose table needs the pointer that inner_.sink() returns.
  explicit ItemBinding(Item* target)
      : name_(&target->name),
        inner_(&target->inner),
        object_({{"name", &name_}, {"inner", inner_.sink()}}) {}
  Sink* sink() { return &object_; }

 private:
  StringSink name_;
  InnerBinding inner_;
  ObjectSink object_;
};

class RecordBinding {
 public:
  // The order of the table matters for keys that match no name exactly. "MODE" folds to both
  // "Mode" and "mode" and goes to the entry listed first, so swapping the two would send it to
  // lower_mode.
  explicit RecordBinding(Record* target)
      : session_id_(&target->session_id),
        question_(&target->question),
        upper_mode_(&target->upper_mode),
        lower_mode_(&target->lower_mode),
        items_(&target->items),
        object_({{"session_id", &session_id_},
                 {"question", &question_},
                 {"Mode", &upper_mode_},
                 {"mode", &lower_mode_},
                 {"items", &items_}}) {}
  Sink* sink() { return &object_; }

 private:
  StringSink session_id_;
  StringSink question_;
  StringSink upper_mode_;
  StringSink lower_mode_;
  ListSink<Item, ItemBinding> items_;
  ObjectSink object_;
};

struct Outcome {
  Status status;
  Record record;
};

// The sinks write straight into out.record, so binding is declared after out and destroyed before
// it.
Outcome DecodeWhole(std::string_view doc) {
  Outcome out;
  RecordBinding binding(&out.record);
  out.status = DecodeFirstValue(doc, *binding.sink());
  return out;
}

// Feeds the document in small pieces, as a slow network would deliver it:
// one byte at a time, except for the deeply nested documents, where each
// resumption of the parser walks its whole stack of open containers.
Outcome DecodeInPieces(std::string_view doc) {
  // The document nested 900 deep is 1838 bytes long and is fed as 1000 and then 838 bytes.
  const std::size_t piece = doc.size() > 1000 ? 1000 : 1;
  Outcome out;
  RecordBinding binding(&out.record);
  FirstValueDecoder decoder(*binding.sink());
  // The loop ends once the value is complete, so text after it, such as <html>, is not fed here.
  // An empty document skips the loop and leaves Finish to report the missing input.
  for (std::size_t i = 0; i < doc.size() && !decoder.Done(); i += piece) {
    auto used = decoder.Feed(doc.substr(i, piece));
    if (!used) {
      out.status = std::unexpected(used.error());
      return out;
    }
  }
  // Finish settles what the bytes alone cannot: a document that stops midway becomes an error, and
  // a top-level number such as 12 is known to be complete.
  out.status = decoder.Finish();
  return out;
}

// error() may be read only when the status holds a failure. The placeholder makes an unexpected
// success show up as a plain text mismatch.
std::string ErrorText(const Status& status) {
  return status ? "(success)" : status.error().message();
}

// Nested(2) gives [[{"question":1}]]. The record's string field would refuse the number at the
// centre, so a document that holds this under an unknown key and still decodes shows that the
// skipped part did not reach the record's sinks.
std::string Nested(int depth) {
  return std::string(depth, '[') + "{\"question\":1}" + std::string(depth, ']');
}

TEST(JsonReaderTest, DecodesDocumentsIntoRecords) {
  struct Case {
    const char* name;
    // Owned text, because the nested documents are joined from temporary strings that a view would
    // outlive.
    std::string doc;
    Record want;
  };
  // An exact name wins over one that matches by case folding, under which U+017F (long s) equals
  // s. A repeated key overwrites, so the second list leaves one item, not three. null keeps a
  // field's earlier value, yet as a list element it still adds a default Item. In invalid UTF-8
  // each bad byte becomes one U+FFFD, so the cut sequence e4 b8 gives two. The literal is split
  // after \xff because the b that follows is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"exact keys", R"({"session_id":"s","question":"q"})", {.session_id = "s", .question = "q"}},
      {"keys in another case",
       R"({"SESSION_ID":"s","Question":"q"})",
       {.session_id = "s", .question = "q"}},
      {"Unicode simple folding (long s)", "{\"\u017Fession_id\":\"s\"}", {.session_id = "s"}},
      {"exact match beats a folded one",
       R"({"mode":"b","Mode":"A"})",
       {.upper_mode = "A", .lower_mode = "b"}},
      {"folded match takes the first field in order",
       R"({"mode":"b","MODE":"x"})",
       {.upper_mode = "x", .lower_mode = "b"}},
      {"unknown keys of every kind skipped",
       R"({"n":1.5e3,"s":"x","t":true,"f":false,"z":null,"o":{"a":[1,{"b":"c"}]},)"
       R"("a":[[],{},"q"],"question":"q"})",
       {.question = "q"}},
      {"deeply nested unknown value skipped",
       "{\"deep\":" + Nested(900) + ",\"question\":\"q\"}",
       {.question = "q"}},
      {"null keeps earlier values",
       R"({"question":"q","question":null,"items":[{"name":"n"}],)"
       R"("items":null})",
       {.question = "q", .items = {{.name = "n"}}}},
      {"null element is an empty record",
       R"({"items":[null,{"name":"n","inner":null}]})",
       {.items = {{}, {.name = "n"}}}},
      {"nested records",
       R"({"items":[{"name":"a","inner":{"text":"t","x":[]}},{"NAME":"b"}]})",
       {.items = {{.name = "a", .inner = {.text = "t"}}, {.name = "b"}}}},
      {"later duplicate wins, any case", R"({"question":"a","QUESTION":"b"})", {.question = "b"}},
      {"later list replaces the earlier one",
       R"({"items":[{"name":"a"},{"name":"b"}],"items":[{"name":"c"}]})",
       {.items = {{.name = "c"}}}},
      {"escapes decoded",
       R"({"question":"q\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00"})",
       {.question = "q\"\\/\b\f\n\r\t\u00e9\u4e2d\U0001F600"}},
      {"raw non-ASCII kept", "{\"question\":\"\u4e2d\u6587\"}", {.question = "\u4e2d\u6587"}},
      {"invalid UTF-8 replaced per byte",
       "{\"question\":\"a\xff"
       "b\xe4\xb8\"}",
       {.question = "a\uFFFDb\uFFFD\uFFFD"}},
      {"lone surrogate escapes in skipped values",
       R"({"x":["\ud800",{"\udc00":"\ud83d"}],"question":"q\udc00"})",
       {.question = "q\uFFFD"}},
      {"strings go on being read after a replaced escape",
       R"({"question":"\ud800","session_id":"\\"})",
       {.session_id = "\\", .question = "\uFFFD"}},
      {"whitespace around tokens", " \n\t{ \"question\" : \"q\" } ", {.question = "q"}},
      {"trailing garbage ignored", R"({"question":"q"}<html>)", {.question = "q"}},
      {"second value ignored", R"({"question":"q"}{"question":"r"})", {.question = "q"}},
      {"top-level null", "null", {}},
      {"empty object", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome whole = DecodeWhole(c.doc);
    // A failed status ends the whole test here, so the cases after it do not run.
    ASSERT_TRUE(whole.status) << ErrorText(whole.status);
    EXPECT_EQ(whole.record, c.want);
    Outcome slow = DecodeInPieces(c.doc);
    ASSERT_TRUE(slow.status) << "in pieces: " << ErrorText(slow.status);
    EXPECT_EQ(slow.record, c.want) << "in pieces";
  }
}

TEST(JsonReaderTest, RefusesWrongKindsAndBrokenDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // the exact text
  };
  const std::string end = "unexpected end of JSON input";
  const std::vector<Case> cases = {
      {"number for a string", R"({"question":1})", "json: cannot decode number into string"},
      {"bool for a string", R"({"question":true})", "json: cannot decode bool into string"},
      {"object for a string", R"({"question":{}})", "json: cannot decode object into string"},
      {"array for a string", R"({"question":["q"]})", "json: cannot decode array into string"},
      {"string for a list", R"({"items":"x"})", "json: cannot decode string into array"},
      {"number as a list element", R"({"items":[1]})", "json: cannot decode number into object"},
      {"string for a nested record", R"({"items":[{"inner":"x"}]})",
       "json: cannot decode string into object"},
      {"top-level array", R"([{"question":"q"}])", "json: cannot decode array into object"},
      {"top-level string", R"("q")", "json: cannot decode string into object"},
      {"top-level number", "12", "json: cannot decode number into object"},
      {"top-level bool", "false", "json: cannot decode bool into object"},
      {"empty input", "", end},
      {"only whitespace", " \n ", end},
      {"cut after a key", R"({"question":)", end},
      {"cut inside a string", R"({"question":"q)", end},
      {"cut inside a skipped value", R"({"x":[1,{"y":)", end},
      {"missing colon", R"({"question" "q"})", "syntax error"},
      {"not JSON", "<html>", "syntax error"},
      {"trailing comma", R"({"question":"q",})", "syntax error"},
      {"cut after a lone high surrogate escape", R"({"question":"\ud800)", end},
      {"cut inside the low half of a pair", R"({"question":"\ud83d\ude0)", end},
      {"cut after the backslash following a high surrogate", R"({"question":"\ud83d\)", end},
      {"surrogate escape outside a string", R"({\ud800:1})", "syntax error"},
      {"short unit escape", R"({"question":"\ud8"})", "expected hex digit"},
      {"broken escape after a high surrogate", R"({"question":"\ud83d\u12x4"})",
       "expected hex digit"},
      {"unknown escape after a high surrogate", R"({"question":"\ud83d\q"})", "syntax error"},
      {"nesting beyond the limit", "{\"deep\":" + Nested(1001) + "}", "too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(DecodeWhole(c.doc).status), c.error);
    EXPECT_EQ(ErrorText(DecodeInPieces(c.doc).status), c.error) << "in pieces";
  }
}

// The table above starts from empty records, where null clearing the fields would look the same as
// null leaving them alone. Here they are filled beforehand.
TEST(JsonReaderTest, TopLevelNullLeavesTheRecordAlone) {
  Record record{.question = "kept", .items = {{.name = "n"}}};
  RecordBinding binding(&record);
  ASSERT_TRUE(DecodeFirstValue(" null ", *binding.sink()));
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(record, (Record{.question = "kept", .items = {{.name = "n"}}}));
}

TEST(JsonReaderTest, StopsConsumingAtTheEndOfTheFirstValue) {
  Record record;
  RecordBinding binding(&record);
  FirstValueDecoder decoder(*binding.sink());

  auto used = decoder.Feed(R"({"question":)");
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, 12u);
  EXPECT_FALSE(decoder.Done());

  // The value ends at the brace, 4 bytes in. The \xff after it cannot start a JSON token, so
  // success shows that the decoder does not look past the end.
  used = decoder.Feed("\"q\"}\xff not json");
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, 4u) << "bytes after the value must be left unread";
  EXPECT_TRUE(decoder.Done());

  // A finished decoder takes nothing more and reports no error, so a caller can go on adding up
  // the counts.
  used = decoder.Feed("more");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 0u);
  EXPECT_TRUE(decoder.Finish());
  EXPECT_EQ(record.question, "q");
}

// An object ends with its own last byte, but 12 could still become 123, so the wrong kind is
// reported by Finish and not by Feed.
TEST(JsonReaderTest, TopLevelNumberNeedsTheEndOfInput) {
  Record record;
  RecordBinding binding(&record);
  FirstValueDecoder decoder(*binding.sink());
  auto used = decoder.Feed("12");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 2u);
  EXPECT_FALSE(decoder.Done()) << "more digits may follow";
  EXPECT_EQ(ErrorText(decoder.Finish()), "json: cannot decode number into object");
  EXPECT_FALSE(decoder.Done());
  // An empty object suits this sink and would pass in a fresh decoder, so the refusal comes from
  // the earlier failure.
  EXPECT_FALSE(decoder.Feed("{}")) << "a failed decoder stays failed";
}

// Records every key it is offered, to show what the sinks see.
class KeyRecorder : public Sink {
 public:
  Status OnObjectBegin() override { return Ok(); }
  // Returning null makes the decoder skip the key's value, which is why numbers can follow the
  // keys here without a sink to take them. The key is copied, so the list does not depend on how
  // long the view stays valid.
  Sink* OnKey(std::string_view key) override {
    keys.emplace_back(key);
    return nullptr;
  }

  std::vector<std::string> keys;

 protected:
  std::string_view what() const override { return "recorder"; }
};

TEST(JsonReaderTest, KeysAreRepairedAndWholeWhenSplitAcrossFeeds) {
  const std::string doc =
      "{\"a\xff"
      "b\":1,\"\xe4\xb8\":2,\"\u4e2d\\n\":3}";
  // The lone ff becomes one U+FFFD between a and b, the cut sequence e4 b8 becomes two, and the
  // escape in the third key arrives as a real line feed.
  const std::vector<std::string> want = {"a\uFFFDb", "\uFFFD\uFFFD", "\u4e2d\n"};

  KeyRecorder whole;
  ASSERT_TRUE(DecodeFirstValue(doc, whole));
  EXPECT_EQ(whole.keys, want);

  KeyRecorder slow;
  FirstValueDecoder decoder(slow);
  // The view covers a loop variable that is gone after this pass, so the decoder has to store the
  // bytes of an unfinished key itself. Cuts fall inside the three bytes of U+4E2D and inside the
  // escape, yet the key must arrive whole.
  for (char c : doc) ASSERT_TRUE(decoder.Feed(std::string_view(&c, 1)));
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(slow.keys, want);
}

struct KeysOutcome {
  Status status;
  std::vector<std::string> keys;
};

// Decodes the keys of `doc`, fed in pieces of `piece` bytes.
KeysOutcome DecodeKeys(std::string_view doc, std::size_t piece) {
  KeysOutcome out;
  KeyRecorder recorder;
  FirstValueDecoder decoder(recorder);
  // piece must not be zero, or i would stay where it is and the loop would not advance.
  for (std::size_t i = 0; i < doc.size() && !decoder.Done(); i += piece) {
    auto used = decoder.Feed(doc.substr(i, piece));
    if (!used) {
      out.status = std::unexpected(used.error());
      return out;
    }
  }
  out.status = decoder.Finish();
  out.keys = std::move(recorder.keys);
  return out;
}

TEST(JsonReaderTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string escaped;  // a string's text as written between its quotes
    std::string want;
  };
  const std::string bad = "\uFFFD";
  const std::vector<Case> cases = {
      {"pair", R"(\ud83d\ude00)", "\U0001F600"},
      {"pair in upper case", R"(\uD83D\uDE00)", "\U0001F600"},
      {"pairs at the ends of both ranges", R"(\udbff\udc00\ud800\udfff)", "\U0010FC00\U000103FF"},
      {"units next to the surrogate range", R"(\ud7ff\ue000)", "\uD7FF\uE000"},
      {"high before a letter", R"(a\ud83db)", "a" + bad + "b"},
      {"high at the end", R"(x\udbff)", "x" + bad},
      {"high in mixed case", R"(\uDbFf!)", bad + "!"},
      {"low alone", R"(\udc00)", bad},
      {"low then high", R"(\ude00\ud83d)", bad + bad},
      {"two highs", R"(\ud800\ud800)", bad + bad},
      {"high before a short escape", R"(\ud83d\n)", bad + "\n"},
      {"high before a unit outside the range", R"(\ud83d\u00e9)", bad + "\u00e9"},
      {"high before a pair", R"(\ud83d\ud83d\ude00)", bad + "\U0001F600"},
      {"high before raw non-ASCII", "\\ud83d\u00e9", bad + "\u00e9"},
      {"high before an escaped backslash", R"(\ud800\\u)", bad + "\\u"},
      {"escaped backslash before u", R"(\\ud800)", "\\ud800"},
      {"escaped backslash then a lone high", R"(\\\ud800)", "\\" + bad},
      {"escaped quote then a lone low", R"(\"\udc00)", "\"" + bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value_doc = "{\"question\":\"" + c.escaped + "\"}";
    Outcome whole = DecodeWhole(value_doc);
    ASSERT_TRUE(whole.status) << ErrorText(whole.status);
    EXPECT_EQ(whole.record.question, c.want);
    Outcome slow = DecodeInPieces(value_doc);
    ASSERT_TRUE(slow.status) << "in pieces: " << ErrorText(slow.status);
    EXPECT_EQ(slow.record.question, c.want) << "in pieces";

    const std::string key_doc = "{\"" + c.escaped + "\":1}";
    // The first size feeds the document in one call, the second byte by byte.
    for (std::size_t piece : {key_doc.size(), std::size_t{1}}) {
      KeysOutcome keys = DecodeKeys(key_doc, piece);
      ASSERT_TRUE(keys.status) << "key in pieces of " << piece << ": " << ErrorText(keys.status);
      EXPECT_EQ(keys.keys, std::vector<std::string>{c.want}) << "key in pieces of " << piece;
    }
  }
}

// Escapes cut by a piece's end are held back until the next piece decides
// them; the bytes the decoder reports taking must still be exactly those of
// the value, wherever the cut falls.
TEST(JsonReaderTest, CountsHeldEscapeBytesWhereTheyArrived) {
  // The value is 54 bytes long. Its lone halves, pair and escaped backslash stand directly next to
  // each other, so many of the cuts leave an escape undecided.
  const std::string value = R"({"question":"a\ud83d\ud83d\ude00\udc00\\\ud800\u00e9"})";
  const std::string doc = value + "<tail>";
  const std::string bad = "\uFFFD";
  const std::string want = "a" + bad + "\U0001F600" + bad + "\\" + bad + "\u00e9";

  // Both ends are included. A cut at 0 makes the first piece empty; a cut at 54 ends it with the
  // closing brace, so the second piece is just the tail and must count as 0 bytes.
  for (std::size_t cut = 0; cut <= value.size(); ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    Record record;
    RecordBinding binding(&record);
    FirstValueDecoder decoder(*binding.sink());
    // substr of a std::string makes a temporary that is gone after this statement, so held bytes
    // must live in the decoder.
    auto first = decoder.Feed(doc.substr(0, cut));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, cut) << "the value had not ended, so all of the first piece is its";
    EXPECT_EQ(decoder.Done(), cut == value.size());
    auto second = decoder.Feed(doc.substr(cut));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*first + *second, value.size()) << "the decoder must stop right after the value";
    EXPECT_TRUE(decoder.Done());
    EXPECT_EQ(record.question, want);
  }

  Record record;
  RecordBinding binding(&record);
  FirstValueDecoder decoder(*binding.sink());
  std::size_t taken = 0;
  // Unlike DecodeInPieces, this loop runs on through the tail after the value has ended; those
  // calls must add 0 to keep the sum at 54.
  for (char c : doc) {
    auto used = decoder.Feed(std::string_view(&c, 1));
    ASSERT_TRUE(used) << used.error().message();
    taken += *used;
  }
  EXPECT_EQ(taken, value.size()) << "fed one byte at a time";
  EXPECT_EQ(record.question, want) << "fed one byte at a time";
}

}  // namespace
}  // namespace platform::json

namespace platform::json {
namespace {

// A bounded text field stops the decoding as soon as its value passes the
// bound, however the bytes are cut, and only for the field that is bounded.
TEST(JsonReaderTest, BoundedStringFailsWhileItIsRead) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"at the bound", R"({"t":"12345678"})", true},
      {"past the bound", R"({"t":"123456789"})", false},
      {"escapes count as decoded bytes", R"({"t":"\u00e9\u00e9\u00e9\u00e9"})", true},
      {"invalid UTF-8 repaired past the bound", "{\"t\":\"\xff\xff\xff\"}", false},
      {"an unbounded field is not limited", R"({"u":"123456789012345"})", true},
      {"a skipped field is not limited", R"({"x":"123456789012345","t":"1"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      std::string t, u;
      StringSink bounded(&t, 8);
      StringSink free(&u);
      ObjectSink root({{"t", &bounded}, {"u", &free}});
      FirstValueDecoder decoder(root);
      Status status = Ok();
      // The loop stops at the first error, and Finish below is skipped then, so the error from
      // Feed is not replaced.
      for (std::size_t at = 0; at < c.doc.size() && status; at += piece) {
        Result<std::size_t> fed = decoder.Feed(std::string_view(c.doc).substr(at, piece));
        if (!fed) status = std::unexpected(fed.error());
      }
      if (status) status = decoder.Finish();
      EXPECT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().message());
      if (!c.ok) {
        EXPECT_EQ(status.error().message(), "string longer than 8 bytes");
      }
    }
  }
}

}  // namespace
}  // namespace platform::json
