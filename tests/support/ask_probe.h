// Small helpers for end-to-end tests of the ask route: request bodies, and
// a look into the service's database from outside the service.
#ifndef TESTS_SUPPORT_ASK_PROBE_H_
#define TESTS_SUPPORT_ASK_PROBE_H_

#include <optional>
#include <string>
#include <vector>

#include "noven/model.h"

namespace noven_test {

inline constexpr char kAskPath[] = "/api/v1/pendrava/ask";

// {"session_id":...,"question":...}
std::string AskRequestBody(const std::string& session, const std::string& question);

// The question of a chat-completions request body: the content of its last
// message. Throws when the body is not such a request.
std::string QuestionOfPayload(const std::string& payload);

// The system prompt of a chat-completions request body: the content of its
// first message; "" when the body is not such a request.
std::string SystemPromptOfPayload(const std::string& payload);

// The session's stored messages in `db_path`, oldest first; nullopt when the
// database cannot be read.
std::optional<std::vector<noven::StoredMessage>> StoredHistory(const std::string& db_path,
                                                               const std::string& session);

// What PRAGMA integrity_check says ("ok" for a sound file), or the error.
std::string IntegrityCheck(const std::string& db_path);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_ASK_PROBE_H_
