/*
 * Gives tests a temporary folder that is removed with its TempDir object, and file helpers that
 * throw with the path in the message. A non-empty path_ means the object owns the folder; moving
 * hands that ownership over. Both the destructor and move assignment clean up through RemoveTree
 * and turn its exceptions into test failures, since neither may throw.
 */
#include "testing/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/env.h"

namespace qm::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Throw(std::string message) { throw std::runtime_error(std::move(message)); }

// An empty TMPDIR counts as unset.
fs::path TempRoot() {
  std::string env = platform::Getenv("TMPDIR");
  if (!env.empty()) return env;
  return "/tmp";
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (TempRoot() / "qm-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    Throw(fmt::format("create temporary folder {}: {}", pattern, std::strerror(errno)));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // A moved-from object owns no folder.
  if (path_.empty()) return;
  // The process-wide history catalog may still be finishing a write in a
  // home under this folder: a folder that filled again is removed again.
  for (int attempt = 0;; ++attempt) {
    try {
      RemoveTree(path_);
      return;
    } catch (const std::exception& e) {
      // Attempts 0 to 20 make 21 tries with 20 pauses of 25 ms, so about half a second passes
      // before the test fails.
      if (attempt == 20) {
        ADD_FAILURE() << "remove temporary folder: " << e.what();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far is removed with a single try; even if that fails, the other's folder
    // is taken over.
    if (!path_.empty()) {
      try {
        RemoveTree(path_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "remove temporary folder: " << e.what();
      }
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// Removes path and everything below it; a missing path is no error. symlink_status doesn't follow
// links, so a link is removed and its target left alone.
void RemoveTree(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return;
  if (st.type() == fs::file_type::directory) {
    // A folder without write or search permission keeps its entries.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // The entries are collected first, so the folder isn't changed while it is being listed.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) RemoveTree(child);
  }
  // Errors from the steps above aren't reported on their own: a folder that still has entries
  // fails to be removed here.
  fs::remove(path, ec);
  if (ec) Throw(fmt::format("remove {}: {}", path.string(), ec.message()));
}

void WriteFile(const fs::path& path, std::string_view content, unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) Throw(fmt::format("create folder {}: {}", path.parent_path().string(), ec.message()));
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) Throw(fmt::format("open {} for writing: {}", path.string(), std::strerror(errno)));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a late write error, such as a full disk, is seen by the check
    // below; the stream's destructor would swallow it.
    out.close();
    if (!out) Throw(fmt::format("write {}", path.string()));
  }
  // Set after creation because the umask would cut the mode: with umask 077, 0644 would end up as
  // 0600.
  fs::permissions(path, static_cast<fs::perms>(mode & 07777), fs::perm_options::replace, ec);
  if (ec) Throw(fmt::format("chmod {}: {}", path.string(), ec.message()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Throw(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked: for an empty file, inserting nothing marks ss as failed, yet
  // the result is rightly "".
  if (in.bad()) Throw(fmt::format("read {}", path.string()));
  return std::move(ss).str();
}

// Follows links and drops the file type bits: 0100644 gives 0644.
unsigned FileMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Throw(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  return static_cast<unsigned>(st.st_mode) & 07777u;
}

// Compares whole components after resolving links and dots, so /a/bc is not within /a/b. The root
// itself counts as within, and a path that can't be resolved does not.
bool PathWithin(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    // A trailing separator leaves an empty last component.
    if (ri->empty() && std::next(ri) == r.end()) break;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace qm::testing
