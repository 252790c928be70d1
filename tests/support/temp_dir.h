// Temporary directories and working-directory switches for tests. The
// service resolves prompts/ and data/ against its working directory, so
// tests that touch them run inside a fresh directory of their own.
#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace noven_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string Child(std::string_view relative) const;

 private:
  std::string path_;
};

// Changes the working directory for its lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string previous_;
};

// Writes `content` to `path`, creating missing parent directories.
void WriteFile(const std::string& path, std::string_view content);
// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
