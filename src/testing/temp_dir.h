// Temporary folders and small file fixtures for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qm::testing {

// A unique folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away, read-only files and folders included.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes path and everything below it, making folders writable first.
// Symbolic links are removed, never followed.
void RemoveTree(const std::filesystem::path& path);

// Fixture base: each test gets a fresh folder.
class TempDirTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
};

// Writes content to path, creating missing parent folders, and sets the mode
// exactly (the umask does not apply). Throws std::runtime_error on failure.
void WriteFile(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

// The whole content of path. Throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The permission bits of path (mode & 07777), following symbolic links.
// Throws std::runtime_error when path does not exist.
unsigned FileMode(const std::filesystem::path& path);

// Whether path is root or below it, compared component by component after
// both are made canonical as far as they exist: "/tmp/qm-test-1" is not
// within "/tmp/qm", and a link to a folder is within that folder.
bool PathWithin(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qm::testing
