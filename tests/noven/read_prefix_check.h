// A check shared by the store tests: saves to one session from several
// threads on two instances, while other threads read the session, and
// reports any read that was not the start of the session's final history
// (a row with a smaller id became visible only after a larger one).
#ifndef TESTS_NOVEN_READ_PREFIX_CHECK_H_
#define TESTS_NOVEN_READ_PREFIX_CHECK_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "noven/store.h"

namespace noven_test {

struct PrefixCheck {
  int writers = 6;
  int readers = 4;
  int saves = 15;  // per writer
};

// "" when every read was a prefix and every save is there; else what broke.
inline std::string ReadsArePrefixes(noven::Store& a, noven::Store& b, const std::string& session,
                                    PrefixCheck check = {}) {
  noven::Store* stores[] = {&a, &b};
  std::vector<std::vector<std::vector<std::int64_t>>> seen(check.readers);
  std::vector<std::string> errors(check.writers + check.readers);
  std::atomic<int> writers_left{check.writers};
  std::vector<std::thread> threads;
  for (int w = 0; w < check.writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < check.saves && errors[w].empty(); ++i) {
        if (auto s = stores[w % 2]->SaveMessage(session, "user", std::to_string(i)); !s) {
          errors[w] = "save: " + s.error().message();
        }
      }
      --writers_left;
    });
  }
  for (int r = 0; r < check.readers; ++r) {
    threads.emplace_back([&, r] {
      while (writers_left > 0) {
        auto messages = stores[r % 2]->LoadMessagesWithID(session);
        if (!messages) {
          errors[check.writers + r] = "load: " + messages.error().message();
          return;
        }
        std::vector<std::int64_t> ids;
        for (const noven::StoredMessage& m : *messages) ids.push_back(m.ID);
        seen[r].push_back(std::move(ids));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) {
    if (!error.empty()) return error;
  }

  auto final_messages = a.LoadMessagesWithID(session);
  if (!final_messages) return "final load: " + final_messages.error().message();
  std::vector<std::int64_t> final_ids;
  for (const noven::StoredMessage& m : *final_messages) final_ids.push_back(m.ID);
  if (final_ids.size() != static_cast<std::size_t>(check.writers * check.saves)) {
    return "the history holds " + std::to_string(final_ids.size()) + " rows, not " +
           std::to_string(check.writers * check.saves);
  }
  for (const auto& reads : seen) {
    for (const std::vector<std::int64_t>& ids : reads) {
      if (ids.size() > final_ids.size() || !std::equal(ids.begin(), ids.end(), final_ids.begin())) {
        return "a read of " + std::to_string(ids.size()) +
               " rows is not the start of the history: a row with a smaller id committed "
               "after a read that saw a larger one";
      }
    }
  }
  return "";
}

}  // namespace noven_test

#endif  // TESTS_NOVEN_READ_PREFIX_CHECK_H_
