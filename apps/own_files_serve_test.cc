// The user's configuration files as `quillmot serve` keeps them: a save that
// cannot land is answered as failed, and what a killed save left beside a
// file (its own temporary files only) goes at the next start, also in the
// folder the user file links into.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class OwnFilesServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {}
};

// config.toml replaced by a folder while the server runs: the approval mode's
// save fails, and the route says so (not 204 with nothing saved).
TEST_F(OwnFilesServe, AnApprovalModeThatCannotBeSavedIsAnsweredAsAnError) {
  writeHome();
  start();
  ASSERT_EQ(servetest::call(port_, "POST", "/tool-approval-mode", R"({"mode":"auto"})").status, 204);
  fs::remove(home_ / "config.toml");
  fs::create_directories(home_ / "config.toml");
  const servetest::Reply r = servetest::call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("is a folder"), std::string::npos) << r.body;
  EXPECT_TRUE(fs::is_directory(home_ / "config.toml"));
  // The session-only change needs no file.
  EXPECT_EQ(servetest::call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo","default":false})").status, 204);
}

// The user file is a link into a dotfiles folder: a stale temporary file of
// the program's naming there, and one beside the link, go at start; a fresh
// one (a save in progress elsewhere) and files of other names stay.
TEST_F(OwnFilesServe, StartRemovesItsOwnStaleTemporaryFilesBesideTheUserFilesThroughALink) {
  writeHome();
  const fs::path dotfiles = tmp_.Path() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::rename(home_ / "config.toml", dotfiles / "config.toml");
  fs::create_symlink(dotfiles / "config.toml", home_ / "config.toml");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto make = [&](const fs::path& p, bool stale) {
    std::ofstream(p) << "x";
    if (stale) fs::last_write_time(p, old);
  };
  make(dotfiles / ".atomic-1234567.tmp", true);
  make(home_ / ".atomic-7654321.tmp", true);
  make(dotfiles / ".atomic-2345678.tmp", false);
  make(dotfiles / ".atomic-notours.tmp", true);
  make(dotfiles / "notes.tmp", true);
  start();
  EXPECT_FALSE(fs::exists(dotfiles / ".atomic-1234567.tmp"));
  EXPECT_FALSE(fs::exists(home_ / ".atomic-7654321.tmp"));
  EXPECT_TRUE(fs::exists(dotfiles / ".atomic-2345678.tmp"));
  EXPECT_TRUE(fs::exists(dotfiles / ".atomic-notours.tmp"));
  EXPECT_TRUE(fs::exists(dotfiles / "notes.tmp"));
  EXPECT_TRUE(fs::exists(dotfiles / "config.toml"));
}

}  // namespace
}  // namespace qm
