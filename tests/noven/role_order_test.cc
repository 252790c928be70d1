/*
 * Checks how JoinRoles merges neighbouring messages of one role and how RoleSequence shortens a
 * conversation to role letters. Roles expands a compact shorthand into the Message lists that go
 * in, and into the expected lists where no texts are joined.
 */
#include "noven/role_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noven {
namespace {

std::vector<Message> Roles(const std::string& shorthand) {
  // "s:S u:a a:b" -> {system,S} {user,a} {assistant,b}
  std::vector<Message> out;
  std::size_t at = 0;
  while (at < shorthand.size()) {
    std::size_t end = shorthand.find(' ', at);
    if (end == std::string::npos) end = shorthand.size();
    const std::string item = shorthand.substr(at, end - at);
    // The first letter alone picks the role, and whatever is not s or u counts as assistant. The
    // text starts at index 2, so "u:" gives an empty text, while an item shorter than two bytes,
    // such as one from a doubled space, makes substr throw.
    const std::string role = item[0] == 's' ? "system" : item[0] == 'u' ? "user" : "assistant";
    out.push_back(Message{role, item.substr(2)});
    at = end + 1;
  }
  return out;
}

TEST(JoinRolesTest, RunsOfOneRoleBecomeOneMessageAndTheOrderAlternates) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Message> want;
  };
  const std::vector<Case> cases = {
      {"already alternating stays as it is", "s:S u:q1 a:a1 u:q2", Roles("s:S u:q1 a:a1 u:q2")},
      {"a summary before the next question", "s:S u:sum u:q1 a:a1 u:q2",
       {{"system", "S"}, {"user", "sum\n\nq1"}, {"assistant", "a1"}, {"user", "q2"}}},
      {"two answers in a row", "s:S u:q1 a:a1 a:a2 u:q2",
       {{"system", "S"}, {"user", "q1"}, {"assistant", "a1\n\na2"}, {"user", "q2"}}},
      {"a run of three ends with the question", "s:S a:x u:q1 u:q2 u:q3",
       {{"system", "S"}, {"user", "q1\n\nq2\n\nq3"}}},
      {"an answer before any question is dropped", "s:S a:orphan a:again u:q",
       Roles("s:S u:q")},
      {"no system message", "u:q1 u:q2", {{"user", "q1\n\nq2"}}},
      {"empty texts keep their separator", "s:S u: u:q", {{"system", "S"}, {"user", "\n\nq"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinRoles(Roles(c.in)), c.want);
  }
}

TEST(RoleSequenceTest, ShortFormKeepsBothEndsOfALongConversation) {
  EXPECT_EQ(RoleSequence(Roles("s:S u:a u:b a:c u:d")), "s,u,u,a,u");
  EXPECT_EQ(RoleSequence({}), "");

  std::vector<Message> many = Roles("s:S");
  // With the system message this makes 41 roles. The first 16 end at i = 14 and the last 16 begin
  // at i = 24, both user, so the nine from i = 15 to 23 give way to the dots.
  for (int i = 0; i < 40; ++i) many.push_back(Message{i % 2 == 0 ? "user" : "assistant", "x"});
  const std::string seq = RoleSequence(many);
  // 16 roles, the gap, 16 roles.
  EXPECT_EQ(seq, "s,u,a,u,a,u,a,u,a,u,a,u,a,u,a,u,...,u,a,u,a,u,a,u,a,u,a,u,a,u,a,u,a");
}

}  // namespace
}  // namespace noven
