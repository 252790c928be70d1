// The write path of Pool: a queue in arrival order and group commit on the
// writer's own connection. See sqlite_pool.h for the contract.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "platform/sqlite_pool.h"

namespace platform::sqlite {

namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(50);

bool IsOpenFailure(int rc) { return (rc & 0xff) == SQLITE_CANTOPEN; }

}  // namespace

struct Pool::PendingWrite {
  const WriteWork* work;
  Status result = Ok();
  bool done = false;
};

Status Pool::OpenWriter() {
  std::lock_guard<std::mutex> lock(write_mu_);
  return OpenWriterLocked();
}

Status Pool::OpenWriterLocked() {
  if (writer_closed_) return Fail("sql: database is closed");
  if (writer_) return Ok();
  Result<sqlite3*> db = OpenConnection();
  if (!db) return std::unexpected(db.error());
  Connection conn(this, *db);
  conn.on_loan_ = false;
  writer_.emplace(std::move(conn));
  KeepSpareDescriptors();
  return Ok();
}

std::size_t Pool::QueuedWrites() {
  std::lock_guard<std::mutex> lock(write_mu_);
  return queue_.size();
}

Status Pool::Write(const WriteWork& work) {
  PendingWrite mine{&work};
  std::unique_lock<std::mutex> lock(write_mu_);
  queue_.push_back(&mine);
  // Whoever finds no batch in progress commits the queue's head, its own
  // write among it or not; the others wait for theirs to be done. So writes
  // are taken strictly in arrival order, and none ever waits in SQLite for
  // another write of this process.
  while (!mine.done) {
    if (committing_) {
      write_done_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<PendingWrite*> batch;
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    const Status ready = OpenWriterLocked();
    lock.unlock();
    if (ready) {
      CommitBatch(batch);
    } else {
      for (PendingWrite* pending : batch) pending->result = ready;
    }
    lock.lock();
    for (PendingWrite* pending : batch) pending->done = true;
    committing_ = false;
    write_done_.notify_all();
  }
  return mine.result;
}

void Pool::CommitBatch(const std::vector<PendingWrite*>& batch) {
  const auto deadline = std::chrono::steady_clock::now() + options_.busy_timeout;
  auto pause = kFirstPause;
  bool spares_given = false;
  for (;;) {
    int rc = SQLITE_OK;
    {
      // Held through the commit's syncs, so no read of this process meets
      // the exclusive lock in SQLite's busy handler.
      std::unique_lock<TurnLock> turn(turns_, std::defer_lock);
      if (!options_.wal) turn.lock();
      rc = RunBatch(batch);
    }
    if (!IsOpenFailure(rc)) break;
    // The journal could not be opened: the process is out of descriptors.
    // The spares are given up at once, so the next attempt finds free
    // slots; after that, other work must end first, and the batch waits
    // within the busy time-out, as it would for a lock.
    if (!spares_given) {
      GiveUpSpareDescriptors();
      spares_given = true;
      continue;
    }
    if (std::chrono::steady_clock::now() + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  if (spares_given) KeepSpareDescriptors();
}

// Returns SQLITE_OK once the batch has committed, else the code that ended
// the transaction; each write's result is set either way.
int Pool::RunBatch(const std::vector<PendingWrite*>& batch) {
  const Connection& conn = *writer_;
  sqlite3* db = conn.get();
  auto fail_all = [&](int rc, const std::string& text) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    for (PendingWrite* pending : batch) pending->result = Fail(text);
    return rc;
  };

  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail_all(rc, ErrorText(rc, db));
  for (PendingWrite* pending : batch) {
    (void)detail::TakeOpenFailure();
    pending->result = (*pending->work)(conn);
    if (pending->result) continue;
    // A failed statement is undone alone and the batch goes on, unless
    // SQLite rolled the whole transaction back (an I/O error, a full disk),
    // which took the writes before it too, or the journal could not be
    // opened, which is worth another attempt. The work may have cleaned up
    // after its failure, which resets the connection's error code, so an
    // open failure is asked of the thread's note as well.
    const int failed = detail::TakeOpenFailure() ? SQLITE_CANTOPEN : sqlite3_extended_errcode(db);
    if (sqlite3_get_autocommit(db) != 0 || IsOpenFailure(failed)) {
      return fail_all(failed, pending->result.error().message());
    }
  }
  rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return rc;
  const std::string text = ErrorText(rc, db);
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  for (PendingWrite* pending : batch) {
    if (pending->result) pending->result = Fail(text);
  }
  return rc;
}

// A descriptor costs nothing while idle; /dev/null is always there.
void Pool::KeepSpareDescriptors() {
  while (spare_fds_.size() < kSpareDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // taken again after the next batch that needs them
    spare_fds_.push_back(fd);
  }
}

void Pool::GiveUpSpareDescriptors() {
  for (int fd : spare_fds_) ::close(fd);
  spare_fds_.clear();
}

}  // namespace platform::sqlite
