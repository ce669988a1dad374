// Data maintenance through the real program: `/migrate` typed into a running
// `quillmot serve` imports an older installation's memory and sessions with
// a report, and every healthy start leaves the repair records of the user
// configuration.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::readAll;
using servetest::eventually;

// Creates the missing parent folders first, since a file stream does not. An existing file is
// replaced whole, which the tests use to edit memory and configuration between runs.
void writeAll(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A user whose older installation left ~/.quillmot behind; the state root
// lives elsewhere, named by QUILLMOT_STATE_HOME.
class DataMaintenance : public servetest::ServeFixture {
 protected:
  // Lays out one configuration, two memory files and one session; the counts in the expected
  // notices below come from these, so adding a file here changes those texts.
  void SetUp() override {
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    writeAll(legacy_ / "config.toml",
             fmt::format("default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\n"
                         "kind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
                         provider_.OpenAIBaseURL()));
    writeAll(legacy_ / "memory" / "first.md", "The build uses ninja.\n");
    writeAll(legacy_ / "memory" / "second.md", "Tests talk to real servers.\n");
    writeAll(legacy_ / "sessions" / "old.jsonl", "{\"role\":\"user\",\"content\":\"an old question\"}\n");
    unsetEnv_ = {"QUILLMOT_HOME", "QUILLMOT_CACHE_HOME"};
    extraEnv_ = {{"XDG_CONFIG_HOME", (tmp_.Path() / "xdg-config").string()},
                 {"XDG_CACHE_HOME", (tmp_.Path() / "xdg-cache").string()},
                 {"XDG_STATE_HOME", (tmp_.Path() / "xdg-state").string()},
                 {"QUILLMOT_STATE_HOME", state_.string()}};
  }

  void start() {
    // A port file from an earlier run must not be mistaken for the new server's when one test
    // starts several times in the same directory. On the first start there is nothing to remove,
    // which is no error.
    fs::remove(tmp_.Path() / "port");
    ServeFixture::start();
  }

  // Keeps the order of the events, so a position in this list can serve as a bookmark: callers
  // take the size before a command and later skip that many.
  std::vector<nlohmann::json> notices() {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& e : events()) {
      if (e.value("kind", "") == "notice") out.push_back(std::move(e));
    }
    return out;
  }
  // The notice texts after the first skip ones, once one starts with last.
  std::vector<std::string> noticesUntil(const std::string& last, size_t skip) {
    // The list is rebuilt on each poll, so no text appears twice. The result of the wait is
    // dropped: if it gives up, the texts last collected are returned, and callers must check them.
    std::vector<std::string> texts;
    eventually([&] {
      texts.clear();
      auto all = notices();
      // With skip 3 and five notices, indexes 3 and 4 are taken. With nothing new the list stays
      // empty, no text matches and polling goes on.
      for (size_t i = skip; i < all.size(); ++i) texts.push_back(all[i].value("text", ""));
      return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(last); });
    });
    return texts;
  }
  // A 202 only says the input was accepted; its effects arrive later as notices. A failed
  // assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void submit(const std::string& input) {
    auto r = call(port_, "POST", "/submit", nlohmann::json({{"input", input}}).dump());
    ASSERT_EQ(r.status, 202) << r.body;
  }

  // Both paths build on members of the base fixture, which is constructed before these
  // initialisers run.
  fs::path legacy_ = home_ / ".quillmot";
  fs::path state_ = tmp_.Path() / "state";
};

// Sorted, because directory iteration has no fixed order. The error code turns a missing folder
// into an empty list instead of an exception.
std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DataMaintenance, MigrateImportsLegacyMemoryAndSessionsOnceWithAReport) {
  // The start-up imports stay away: QUILLMOT_STATE_HOME pins the state root.
  ASSERT_NO_FATAL_FAILURE(start());
  // Shows that whatever is found here later was put there by the command.
  EXPECT_FALSE(fs::exists(state_ / "memory"));

  const size_t before = notices().size();
  ASSERT_NO_FATAL_FAILURE(submit("/migrate"));
  const std::string done = "migration rescue complete";
  auto texts = noticesUntil(done, before);
  const std::vector<std::string> want = {
      "migration rescue: checking legacy config and credentials",
      "migration rescue: current config is already present or no legacy config was found",
      "migration rescue: scanning legacy memory",
      "imported 2 memory file(s) from ~/.quillmot",
      "migration rescue: scanning legacy sessions",
      "imported 1 past session(s) from ~/.quillmot/sessions — resume them with --resume or the history panel",
      "migration rescue complete: imported 2 memory file(s) and 1 past session(s)",
  };
  // Compares the whole list, so an extra, missing or reordered notice before the summary fails
  // too.
  EXPECT_EQ(texts, want);
  EXPECT_EQ(readAll(state_ / "memory" / "first.md"), "The build uses ninja.\n");
  EXPECT_TRUE(fs::exists(state_ / "sessions" / "old.jsonl"));

  // Nothing is ever replaced: a memory file edited since stays as it is, and
  // a second run imports nothing.
  writeAll(state_ / "memory" / "first.md", "edited since\n");
  // Taken after the edit and compared after the second run, so a copy imported under another name
  // would also be noticed.
  const auto stateFiles = filesBelow(state_ / "memory");
  // Without a fresh bookmark the first run's summary would end the second wait at once.
  const size_t again = notices().size();
  ASSERT_NO_FATAL_FAILURE(submit("/migrate"));
  texts = noticesUntil(done, again);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "migration rescue complete: no legacy data needed migration");
  EXPECT_EQ(readAll(state_ / "memory" / "first.md"), "edited since\n");
  EXPECT_EQ(filesBelow(state_ / "memory"), stateFiles);
}

TEST_F(DataMaintenance, MigrateRefusesBadArgumentsWithOneWarning) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string input, warning;
  };
  // An option without a value, one with an empty value after the equals sign, and one that merely
  // begins like a known option.
  const std::vector<Case> cases = {
      {"/migrate --from", "migration rescue: --from requires a legacy directory path"},
      {"/migrate --from=", "migration rescue: --from requires a legacy directory path"},
      {"/migrate --fromX", "migration rescue: unknown /migrate option \"--fromX\"; use /migrate --from <legacy-dir>"},
  };
  for (const auto& c : cases) {
    const size_t before = notices().size();
    ASSERT_NO_FATAL_FAILURE(submit(c.input));
    // This wait ends at the first matching notice, so its texts are thrown away and collected
    // again after the pause.
    auto texts = noticesUntil("migration rescue", before);
    // Give a summary that should not come the time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    texts.clear();
    auto all = notices();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].value("text", "").starts_with("migration rescue")) {
        texts.push_back(all[i].value("text", ""));
        EXPECT_EQ(all[i].value("level", ""), "warn") << c.input << ": " << all[i].dump();
      }
    }
    EXPECT_EQ(texts, std::vector<std::string>{c.warning}) << c.input;
  }
  // A named folder is imported from even so; its sessions folder is the source.
  writeAll(tmp_.Path() / "elsewhere" / "sessions" / "named.jsonl", "{\"role\":\"user\",\"content\":\"named\"}\n");
  // The named folder holds no memory, so the summary counts sessions alone.
  const size_t before = notices().size();
  ASSERT_NO_FATAL_FAILURE(submit("/migrate --from \"" + (tmp_.Path() / "elsewhere").string() + "\""));
  auto texts = noticesUntil("migration rescue complete", before);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "migration rescue complete: imported 1 past session(s)");
  EXPECT_TRUE(fs::exists(state_ / "sessions" / "named.jsonl"));
}

TEST_F(DataMaintenance, EachHealthyStartRecordsTheConfigurationWithAtMostFiveSnapshots) {
  const fs::path repair = state_ / "repair";
  const fs::path lkg = repair / "config.toml.last-known-good";
  const std::string base = readAll(legacy_ / "config.toml");
  // Seven starts exceed the limit of five, so older snapshots have to go. The numbers stay single
  // digits, so searching for one marker cannot match a longer one.
  for (int i = 0; i < 7; ++i) {
    // Each start a distinct configuration: a comment line makes the difference.
    writeAll(legacy_ / "config.toml", base + "# start " + std::to_string(i) + "\n");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return readAll(lkg).find("# start " + std::to_string(i)) != std::string::npos; }))
        << "start " << i;
    ASSERT_TRUE(eventually([&] {
      // With exceptions off, half-written or empty text parses to a discarded value. The is_object
      // test must come first, since value() throws on anything but an object; a false result just
      // polls again.
      auto meta = nlohmann::json::parse(readAll(lkg.string() + ".json"), nullptr, false);
      return meta.is_object() && meta.value("sourcePath", "") == (legacy_ / "config.toml").string();
    }));
    stopServer();
  }
  // The ordered variant keeps the keys as written in the file; the plain one would sort them and
  // hide which came first.
  auto meta = nlohmann::ordered_json::parse(readAll(lkg.string() + ".json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "schemaVersion");
  EXPECT_EQ(meta["schemaVersion"], 1);
  EXPECT_FALSE(meta.value("version", "").empty());
  // The mask leaves only the read, write and execute bits, so equality means that group and others
  // have no access.
  EXPECT_EQ(fs::status(lkg).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> snaps = filesBelow(repair / "snapshots");
  // Five snapshots of two files each.
  EXPECT_EQ(snaps.size(), 10u) << ::testing::PrintToString(snaps);
  // The newest snapshot holds the newest configuration.
  ASSERT_FALSE(snaps.empty());
  // Relies on names that sort by age and on each configuration sorting just before its companion:
  // of indexes 0 to 9, the newest pair is 8 and 9, and 8 is read.
  EXPECT_NE(readAll(repair / "snapshots" / snaps[snaps.size() - 2]).find("# start 6"), std::string::npos);
}

}  // namespace
}  // namespace qm
