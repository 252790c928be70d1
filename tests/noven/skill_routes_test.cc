// GET /api/v1/pendrava/skills over real prompt folders: which files are
// listed and with which texts, the summary's cut, and the route's refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "noven/prompt.h"
#include "noven/routes.h"
#include "noven/skill_catalog.h"
#include "platform/access_guard.h"
#include "platform/json_writer.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

namespace fs = std::filesystem;
using noven_test::ScopedCwd;
using noven_test::TempDir;
using noven_test::WriteFile;
using platform::http::HeaderList;

// Serve puts this in both target and path of the request it builds by hand, since no HTTP parser
// runs here to derive one from the other.
constexpr char kSkillsPath[] = "/api/v1/pendrava/skills";
// The refusal bodies are compared whole and have no closing newline, unlike a listing, which ends
// in one.
constexpr char kNotAllowed[] = R"({"error":"The method not allowed"})";
constexpr char kUnreadable[] =
    R"({"status":"error","error_code":"internal_error","message":"failed to read the skills"})";
constexpr char kUnauthorized[] = R"({"error":"unauthorized"})";
constexpr char kForbidden[] = R"({"error":"forbidden"})";
constexpr char kSchool[] = "https://school.example";

// What a test keeps of one response. The strings are copies, because the ResponseWriter they come
// from dies when Serve returns. The headers are optional so that an absent header can be told from
// an empty one.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> allow, content_type, allow_origin;
};

// The body of a listing whose "skills" array is `skills`, as JSON text.
std::string Listing(const std::string& skills) {
  // The newline is part of the expected body: tests compare the bytes whole, so "[]" becomes
  // {"status":"ok","skills":[]} followed by a line feed.
  return R"({"status":"ok","skills":)" + skills + "}\n";
}

// One prompts/ folder in a directory of its own, served through the routes
// as the service registers them, behind a guard when one is given.
class SkillsRouteTest : public ::testing::Test {
 protected:
  // The folder is made by a relative path, so it lands in the temporary directory only because
  // cwd_ has been entered by the time the constructor's body runs.
  SkillsRouteTest() : cwd_(dir_.path()) { fs::create_directories("prompts/skills"); }

  // Sends one request through a router built for this call alone, without a socket. Only catalog_
  // lives on from call to call, so anything remembered between two listings would have to sit
  // there. The guard is borrowed and must outlive the call; null means none is set.
  Reply Serve(const std::string& method = "GET", HeaderList headers = {},
              const platform::http::AccessGuard* guard = nullptr) {
    PendravaServer server;
    server.Skills = &catalog_;
    platform::http::Router router;
    RouteSettings settings;
    settings.guard = guard;
    RegisterRoutes(router, server, settings);
    platform::http::Request r;
    r.method = method;
    r.target = r.path = kSkillsPath;
    r.headers = std::move(headers);
    r.context = platform::Context::Background();
    platform::http::ResponseWriter w;
    router.Serve(w, r);
    // The writer hands out a view of the header's text; it is copied here because w is gone once
    // the Reply is returned.
    auto header = [&w](std::string_view name) -> std::optional<std::string> {
      std::optional<std::string_view> v = w.Header(name);
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    return Reply{w.status(), w.body(), header("Allow"), header("Content-Type"),
                 header("Access-Control-Allow-Origin")};
  }

  // A GET that must answer within a second: a listing that opens a FIFO
  // waits for a writer for ever. On a hang the test fails and writers come
  // and go on the folder's FIFOs until the listing is free.
  Reply ServeGetPromptly() {
    // Runs the listing on a thread of its own so that this one can time it. The future's
    // destructor would wait for that thread, so giving up after the second is no way out: the loop
    // below has to free it.
    auto served = std::async(std::launch::async, [this] { return Serve(); });
    if (served.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the listing waited on a file instead of answering at once";
      // Each FIFO may hold the listing in turn.
      do {
        for (const fs::directory_entry& e : fs::directory_iterator("prompts/skills")) {
          if (!e.is_fifo()) continue;
          // With O_NONBLOCK, opening a FIFO for writing fails at once if nobody is reading it, so
          // this loop cannot hang as well. If the listing is waiting in its own open, this one
          // succeeds and lets it go on, and the close then gives it end of file.
          int fd = ::open(e.path().c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
      } while (served.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    }
    return served.get();
  }

  // Order matters: cwd_ takes its path from dir_, so dir_ must be built first, and destruction
  // runs the other way round, cwd_ before dir_.
  TempDir dir_;
  ScopedCwd cwd_;
  // Holds a relative path, so it means the folder under the current directory. Tests delete and
  // remake that folder under the same catalog and expect the new contents to be served.
  const SkillCatalog catalog_{"prompts"};
};

void Skill(const std::string& file, const std::string& content) {
  WriteFile("prompts/skills/" + file, content);
}

// Each case lays out a folder and compares the whole body, so a skill too many, one missing, a
// wrong order or a different escape all fail.
TEST_F(SkillsRouteTest, ListsExactlyTheSkillsTheAskServes) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want_skills;  // the "skills" array
  };
  const std::vector<Case> cases = {
      {"empty folder", [] {}, "[]"},
      {"one skill", [] { Skill("code_learn.md", "# Skill: learning to code\n\nThe learner...\n"); },
       R"([{"name":"code_learn","title":"learning to code","summary":""}])"},
      {"no heading: the name with spaces",
       [] { Skill("quiz_me_now.md", "Ask one question at a time.\n"); },
       R"([{"name":"quiz_me_now","title":"quiz me now","summary":""}])"},
      {"first heading, Skill: and #s dropped, code fences skipped",
       [] {
         // The "#" line inside the fence is passed over, so the second heading-like line wins. Its
         // leading and closing #s, "Skill:" and the carriage return go, while the two blanks
         // inside "Read  it" stay. "# Later" comes too late to count.
         Skill("a.md",
               "Intro line\n```sh\n# not a heading\n```\n##   Skill:   Read  it  ##\r\n# Later\n");
         // A "#" with no blank after it does not start a heading, while one indented by two spaces
         // does.
         Skill("b.md", "#hashtag is no heading\n  ### Plain title\n");
         // Nothing is left once "Skill:" is dropped, so the title falls back to the file's name.
         Skill("c.md", "# Skill:\n");
       },
       R"([{"name":"a","title":"Read  it","summary":""},)"
       R"({"name":"b","title":"Plain title","summary":""},)"
       R"({"name":"c","title":"c","summary":""}])"},
      {"meta files, each field falling back on its own",
       [] {
         Skill("full.md", "# Skill: tutor words\n");
         Skill("full.meta.json", R"({"title":" For learners ","summary":"Short \"and\" <b>."})");
         Skill("summary_only.md", "# Heading title\n");
         Skill("summary_only.meta.json", R"({"summary":"Only this."})");
         Skill("wrong_kind.md", "# Heading title\n");
         // A title that is not a string is ignored by itself; the summary beside it in the same
         // object still counts.
         Skill("wrong_kind.meta.json", R"({"title":5,"summary":"Kept."})");
         Skill("not_json.md", "# Heading title\n");
         // A meta file that does not parse costs the skill its summary, not its place in the list,
         // and the title comes from the heading.
         Skill("not_json.meta.json", "title: Not JSON");
         // Skills come from .md files, so a meta file with no prompt beside it lists nothing.
         Skill("orphan.meta.json", R"({"title":"No prompt"})");
       },
       R"([{"name":"full","title":"For learners","summary":"Short \"and\" \u003cb\u003e."},)"
       R"({"name":"not_json","title":"Heading title","summary":""},)"
       R"({"name":"summary_only","title":"Heading title","summary":"Only this."},)"
       R"({"name":"wrong_kind","title":"Heading title","summary":"Kept."}])"},
      {"links followed wherever they point, as the ask follows them",
       [] {
         WriteFile("outside.md", "# Outside the folder\n");
         // A link's target is resolved from the folder the link is in, so "../../" climbs out of
         // prompts/skills to the working directory where outside.md lies.
         fs::create_symlink("../../outside.md", "prompts/skills/linked.md");
         // A link to nothing and, below, one to a directory are left out without failing the rest
         // of the listing.
         fs::create_symlink("../../gone.md", "prompts/skills/dangling.md");
         fs::create_symlink("..", "prompts/skills/to_dir.md");
       },
       R"([{"name":"linked","title":"Outside the folder","summary":""}])"},
      {"not regular files",
       [] {
         // Opening a FIFO to read blocks until a writer comes, so one such file could stall the
         // whole route. This is why these cases go through ServeGetPromptly.
         ASSERT_EQ(::mkfifo("prompts/skills/pipe.md", 0644), 0);
         fs::create_directories("prompts/skills/folder.md");
         Skill("real.md", "# Real\n");
         // Here the FIFO is the meta file of a good prompt: the skill must stay listed with an
         // empty summary, and the meta file must not be waited on either.
         ASSERT_EQ(::mkfifo("prompts/skills/real.meta.json", 0644), 0);
       },
       R"([{"name":"real","title":"Real","summary":""}])"},
      {"only .md files",
       [] {
         Skill("notes.txt", "# Notes\n");
         Skill("README", "# Readme\n");
         Skill("old.md.bak", "# Old\n");
         // The extension is matched with its case, even though .MD differs in nothing else.
         Skill("shout.MD", "# Shout\n");
       },
       "[]"},
      {"names the ask refuses",
       [] {
         // In turn: a blank, a second dot, a letter outside ASCII, an empty name and a file in a
         // subfolder. The last name is one of letters, digit, dash and underscore, and is listed.
         Skill("two words.md", "# x\n");
         Skill("dotted.name.md", "# x\n");
         Skill("caf\xc3\xa9.md", "# x\n");
         Skill(".md", "# x\n");
         Skill("nested/inner.md", "# x\n");
         Skill("ok-name_2.md", "# x\n");
       },
       R"([{"name":"ok-name_2","title":"x","summary":""}])"},
      {"sorted by name, byte by byte",
       [] {
         // In bytes "B" is 0x42 and "a" is 0x61, so capitals sort ahead of small letters: B, a, b.
         Skill("b.md", "# b\n");
         Skill("a.md", "# a\n");
         Skill("B.md", "# B\n");
       },
       R"([{"name":"B","title":"B","summary":""},{"name":"a","title":"a","summary":""},)"
       R"({"name":"b","title":"b","summary":""}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the tree is wiped first; otherwise files of the case
    // before would turn up in this listing.
    fs::remove_all("prompts");
    fs::create_directories("prompts/skills");
    c.arrange();
    Reply got = ServeGetPromptly();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, Listing(c.want_skills));
    EXPECT_EQ(got.content_type.value_or(""), "application/json");
  }
}

// Ties the listing to BuildSystemPrompt: a listed name must give a prompt, and a file left out
// must be refused. The prompt is system.md, the skill and memory.md joined by newlines, hence
// "S\nfar\nM" for the linked file.
TEST_F(SkillsRouteTest, ListedNamesAreTheOnesTheAskReads) {
  WriteFile("prompts/system.md", "S");
  WriteFile("prompts/memory.md", "M");
  WriteFile("outside.md", "far");
  Skill("plain.md", "K");
  fs::create_symlink("../../outside.md", "prompts/skills/linked.md");
  ASSERT_EQ(::mkfifo("prompts/skills/pipe.md", 0644), 0);
  ASSERT_EQ(ServeGetPromptly().body, Listing(R"([{"name":"linked","title":"linked","summary":""},)"
                                             R"({"name":"plain","title":"plain","summary":""}])"));
  EXPECT_EQ(BuildSystemPrompt("linked").value_or("<refused>"), "S\nfar\nM");
  EXPECT_EQ(BuildSystemPrompt("plain").value_or("<refused>"), "S\nK\nM");
  EXPECT_FALSE(BuildSystemPrompt("pipe").has_value()) << "the ask serves a skill not listed";
}

// All three requests use the same catalog_, so a list kept from the first one would miss the file
// added and then the file removed.
TEST_F(SkillsRouteTest, ANewFileShowsInTheNextListing) {
  ASSERT_EQ(Serve().body, Listing("[]"));
  Skill("fresh.md", "# Fresh\n");
  EXPECT_EQ(Serve().body, Listing(R"([{"name":"fresh","title":"Fresh","summary":""}])"));
  fs::remove("prompts/skills/fresh.md");
  EXPECT_EQ(Serve().body, Listing("[]"));
}

TEST_F(SkillsRouteTest, SummaryIsCutToTwoHundredBytesWithTheEllipsis) {
  // Characters of three and four bytes show that the cut is counted in bytes yet does not split a
  // character.
  const std::string han = "\xe5\xad\xa6";        // 学, three bytes
  const std::string emoji = "\xf0\x9f\x99\x82";  // 🙂, four bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string a = "a", b = "b";
  struct Case {
    std::string name;
    std::string summary;
    std::string want;
  };
  // The ellipsis takes 3 bytes of the 200, leaving 197 for text. Of the three-byte characters 65
  // fit (195 bytes), as 66 would need 198; of the four-byte ones 49 fit (196). A space at byte 180
  // is near enough to cut there, but one at 156 is not, so that text runs on to 156 + 1 + 40 =
  // 197.
  const std::vector<Case> cases = {
      {"200 bytes kept whole", times(a, 200), times(a, 200)},
      {"blanks around it do not count", "  " + times(a, 200) + " \n", times(a, 200)},
      {"201 bytes without a space", times(a, 201), times(a, 197) + "…"},
      {"three-byte characters cut before the one that does not fit", times(han, 67),
       times(han, 65) + "…"},
      {"four-byte characters", times(emoji, 51), times(emoji, 49) + "…"},
      {"on the space in the last 40 bytes", times(a, 180) + " " + times(b, 30),
       times(a, 180) + "…"},
      {"on a space just where the cut falls", times(a, 197) + " " + times(b, 10),
       times(a, 197) + "…"},
      {"a space 41 bytes back is too far", times(a, 156) + " " + times(b, 60),
       times(a, 156) + " " + times(b, 40) + "…"},
      {"spaces before the cut are not kept", times(a, 170) + "    " + times(b, 40),
       times(a, 170) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Skill("s.md", "# S\n");
    // The JSON writer does the escaping: the case with a line feed in its summary would not be
    // valid JSON if pasted between quotes.
    platform::json::Writer meta;
    Skill("s.meta.json", meta.BeginObject().Key("summary").String(c.summary).EndObject().Take());
    std::string body = Serve().body;
    // The summary is cut out from between fixed ends instead of being parsed. That works because
    // no expected summary holds a character that JSON must escape, so its bytes in the body are
    // the bytes of the text.
    const std::string head = R"({"status":"ok","skills":[{"name":"s","title":"S","summary":")";
    ASSERT_TRUE(body.starts_with(head)) << body;
    const std::string tail = "\"}]}\n";
    ASSERT_TRUE(body.ends_with(tail)) << body;
    const std::string got = body.substr(head.size(), body.size() - head.size() - tail.size());
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 200u) << "the summary, ellipsis included, is over its bound";
  }
}

// Sets a folder that cannot be read apart from an empty one: the empty folder answers 200 with
// "[]", these answer 500, so a misplaced folder does not pass for having no skills.
TEST_F(SkillsRouteTest, UnreadableFolderIsAnInternalError) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no skills folder", [] { fs::remove_all("prompts/skills"); }},
      {"skills is a file",
       [] {
         fs::remove_all("prompts/skills");
         WriteFile("prompts/skills", "not a folder");
       }},
      {"no prompts folder", [] { fs::remove_all("prompts"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has removed or replaced the folder, so each one starts again from a whole
    // tree.
    fs::remove_all("prompts");
    fs::create_directories("prompts/skills");
    c.arrange();
    Reply got = Serve();
    EXPECT_EQ(got.status, 500u);
    EXPECT_EQ(got.body, kUnreadable);
    EXPECT_EQ(got.content_type.value_or(""), "application/json");
  }
}

// HEAD is refused like the rest, not treated as a GET without a body, and "get" shows that the
// method is matched with its case.
TEST_F(SkillsRouteTest, OtherMethodsAreRefusedNamingGet) {
  Skill("code_learn.md", "# Skill: learning to code\n");
  for (const std::string method : {"POST", "HEAD", "DELETE", "PUT", "get"}) {
    SCOPED_TRACE(method);
    Reply got = Serve(method);
    EXPECT_EQ(got.status, 405u);
    EXPECT_EQ(got.body, kNotAllowed);
    EXPECT_EQ(got.allow.value_or("<none>"), "GET");
    EXPECT_EQ(got.content_type.value_or(""), "application/json");
  }
}

TEST_F(SkillsRouteTest, GuardedLikeTheOtherApiRoutes) {
  Skill("code_learn.md", "# Skill: learning to code\n");
  // The same body as without a guard: passing the guard must not change what is listed.
  const std::string listed =
      Listing(R"([{"name":"code_learn","title":"learning to code","summary":""}])");
  const platform::http::AccessGuard guard(platform::http::AccessRules{
      .token = "s3cret",
      .allowed_origins = {kSchool},
      .unauthorized_body = kUnauthorized,
      .forbidden_body = kForbidden,
  });
  struct Case {
    std::string name;
    HeaderList headers;
    unsigned status;
    std::string body;
    std::optional<std::string> allow_origin;
  };
  // The origin is judged as well as the token: a foreign site gets 403 even with the right token.
  // A request with no Origin needs just the token and gets no Access-Control-Allow-Origin, while
  // the listed site gets its own origin back in it.
  const std::vector<Case> cases = {
      {"no token", {}, 401, kUnauthorized, std::nullopt},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401, kUnauthorized, std::nullopt},
      {"another site",
       {{"Origin", "https://evil.example"}, {"Authorization", "Bearer s3cret"}},
       403,
       kForbidden,
       std::nullopt},
      {"token", {{"Authorization", "Bearer s3cret"}}, 200, listed, std::nullopt},
      {"listed site with the token",
       {{"Origin", kSchool}, {"Authorization", "Bearer s3cret"}},
       200,
       listed,
       kSchool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got = Serve("GET", c.headers, &guard);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.allow_origin, c.allow_origin);
  }
}

}  // namespace
}  // namespace noven
