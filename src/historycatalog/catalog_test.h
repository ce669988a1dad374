// The catalog tests' fixture: real transcripts saved through the session
// store into a temporary folder, and a catalog on a file there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "historycatalog/catalog.h"
#include "provider/message.h"
#include "store/session.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::historycatalog {

inline provider::Message msg(std::string role, std::string content, std::string name = "") {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Name = std::move(name);
  return m;
}

// Polls about every 10 ms by the real steady clock, so moving the fixture's fake clock neither
// shortens nor lengthens the wait.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and with a limit of zero done still runs once.
  return done();
}

inline provider::ToolCall call(std::string id, std::string name, std::string args) {
  provider::ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

// Every publish, in order.
class recordingObserver : public RevisionObserver {
 public:
  // The three lists grow together under one lock, so entry i of each belongs to the same publish.
  void OnRevision(const historycatalog::Status& s, const std::vector<std::string>& roots,
                  std::string_view reason) override {
    std::lock_guard lock(mu);
    reasons.emplace_back(reason);
    revisions.push_back(s.Revision);
    rootLists.push_back(roots);
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu);
    return reasons;
  }
  std::mutex mu;
  std::vector<std::string> reasons;
  std::vector<uint64_t> revisions;
  std::vector<std::vector<std::string>> rootLists;
};

class CatalogFixture : public qm::testing::TempDirTest {
 protected:
  // The folder does not exist until save makes it, so a catalog opened earlier scans a root with
  // no directory.
  std::string sessions() const { return (dir() / "sessions").string(); }
  std::string dbPath() const { return (dir() / "cache" / "v1.sqlite").string(); }
  Root projectRoot() const { return {sessions(), "project", "project", sessions(), false, false}; }

  // A session saved through the store, as the program saves it.
  store::SessionPtr save(const std::string& name, const std::vector<provider::Message>& messages) {
    auto s = std::make_shared<store::Session>();
    for (const auto& m : messages) s->Add(m);
    const std::string path = (std::filesystem::path(sessions()) / name).string();
    std::filesystem::create_directories(sessions());
    EXPECT_TRUE(s->Save(path)) << path;
    return s;
  }
  std::string pathOf(const std::string& name) const { return (std::filesystem::path(sessions()) / name).string(); }

  // Fills in only what the test left unset. Opening twice with the defaults reaches the same file
  // and reports to the same observer. A failed open is recorded as a test failure and gives null,
  // which the caller must not dereference.
  CatalogPtr open(Options o = {}) {
    if (o.Path.empty() && !o.InMemory) o.Path = dbPath();
    if (!o.Now) o.Now = &clock;
    if (!o.OnRevision) o.OnRevision = observer;
    auto c = Catalog::Open(Background(), std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }

  // A failed search is recorded as a failure and gives an empty list, so a test that expects no
  // candidates cannot pass because of an error.
  std::vector<Candidate> find(const CatalogPtr& c, std::string q, std::vector<std::string> kinds = {}) {
    SearchQuery sq;
    sq.Query = std::move(q);
    sq.Kinds = std::move(kinds);
    auto r = c->Search(Background(), sq);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? r->Candidates : std::vector<Candidate>{};
  }

  // Handed to the catalog by address. Scans take their time from it, so a test can step past
  // MissingGrace without waiting.
  FakeClock clock;
  std::shared_ptr<recordingObserver> observer = std::make_shared<recordingObserver>();
};

}  // namespace qm::historycatalog
