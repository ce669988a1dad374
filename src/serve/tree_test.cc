// The hub's tree of workspaces and stored sessions, and its routes.
#include "serve/tree.h"

#include <fmt/format.h>

#include "hash/hash.h"
#include "serve/tree_test.h"
#include "serve/workspaces.h"
#include "store/cleanup.h"
#include "store/lease.h"
#include "store/session.h"
#include "testing/child_process.h"

namespace qm::serve {
namespace {

using namespace panetest;

// Adds to the pane fixture what the tree needs: paths inside a root's session folder and fixed
// times.
class TreeTest : public PaneTest {
 protected:
  // Makes the session folder but not the file, so a path from here can also name a transcript that
  // does not exist.
  std::string sessionIn(const fs::path& root, const std::string& name) {
    fs::path dir = SessionDirFor(root.string());
    fs::create_directories(dir);
    return (dir / name).string();
  }
  // Minutes after one fixed moment, so the order of the sessions depends on the numbers in a test
  // and not on the clock.
  Time at(int minutes) { return Time(std::chrono::seconds(1767225600)) + std::chrono::minutes(minutes); }
};

// Starts from a hub without roots, whose tree is an empty list and not null, then mixes one open,
// one remembered and one deleted folder.
TEST_F(TreeTest, RootsComeFromPanesThenTheRememberedList) {
  makeHub("");
  EXPECT_EQ(call("GET", "/tree").body, "[]\n");

  fs::path b = dir() / "b", gone = dir() / "gone";
  fs::create_directories(b);
  fs::create_directories(gone);
  // Stored while the folder still exists. The session folder lies elsewhere, so remove_all below
  // leaves the transcript in place.
  storeSession(sessionIn(gone, "left.jsonl"), {said("user", "still here")}, at(1));
  fs::remove_all(gone);
  rememberWorkspace(gone.string());
  rememberWorkspace(a_.string());
  rememberWorkspace(b.string());  // list: b, a, gone
  // Opening a pane in a_ moves it ahead of b, although b was remembered last.
  ASSERT_TRUE(hub_->Open(Background(), a_.string(), "", ""));

  auto tree = callJSON("GET", "/tree");
  ASSERT_EQ(tree.size(), 3u) << tree.dump();
  // The open folder first, once, then the list's order.
  EXPECT_EQ(tree[0].dump(),
            fmt::format(R"({{"root":"{}","name":"a","open":true,"remembered":true,"sessions":[]}})", a_.string()));
  // Comparing the whole text also checks the key order and that "open" and "missing" are absent
  // rather than false.
  EXPECT_EQ(tree[1].dump(), fmt::format(R"({{"root":"{}","name":"b","remembered":true,"sessions":[]}})", b.string()));
  EXPECT_EQ(tree[2]["missing"], true);
  ASSERT_EQ(tree[2]["sessions"].size(), 1u) << "a deleted folder still lists its sessions";
  EXPECT_EQ(tree[2]["sessions"][0]["name"], "left");
  EXPECT_EQ(tree[2]["sessions"][0]["title"], "still here");
}

// Uses more sessions than one workspace lists, so that folding, hiding and the limit are tested
// against each other.
TEST_F(TreeTest, SixtySessionsFoldCopiesAndHideCoveredOnes) {
  makeHub(a_);
  // Sixty sessions, s59 the most recent.
  for (int i = 0; i < 60; ++i) {
    // Times run from minute 100 to 159, which leaves room for older and newer sessions around
    // them.
    storeSession(sessionIn(a_, fmt::format("s{:02}.jsonl", i)),
                 {said("user", fmt::format("question {}", i)), said("assistant", "answer")}, at(100 + i));
  }
  // Two copies of one conversation, not covered by it: one entry with a copy.
  std::vector<provider::Message> base = {said("user", "origin"), said("assistant", "reply")};
  // The original is the oldest of all, so the limit cuts it off and just its copies remain to be
  // seen.
  storeSession(sessionIn(a_, "conv.jsonl"), base, at(10));
  storeSession(sessionIn(a_, "conv-recovery-1.jsonl"), {said("user", "fork one"), said("assistant", "x")}, at(300),
               recoveryCopyOf("conv"));
  // Names the first copy as its parent, not the original. The lineage goes from recovery-2 to
  // recovery-1 to conv, so both copies share the root conv. At minute 299 it is older than the
  // first copy and goes under it.
  storeSession(sessionIn(a_, "conv-recovery-2.jsonl"), {said("user", "fork two"), said("assistant", "y")}, at(299),
               recoveryCopyOf("conv-recovery-1"));
  // A copy whose content its parent holds: hidden.
  storeSession(sessionIn(a_, "conv-recovery-3.jsonl"), {base[0]}, at(298), recoveryCopyOf("conv"));
  // A sub-agent's transcript never shows.
  storeSession(sessionIn(a_, "subagent-x.jsonl"), {said("user", "delegated")}, at(400));

  auto tree = callJSON("GET", "/tree");
  ASSERT_EQ(tree.size(), 1u);
  const auto& sessions = tree[0]["sessions"];
  ASSERT_EQ(sessions.size(), 50u);
  EXPECT_EQ(sessions[0]["name"], "conv-recovery-1");
  ASSERT_EQ(sessions[0]["copies"].size(), 1u) << sessions[0].dump();
  // A copy carries path, name and turns, and no title.
  EXPECT_EQ(sessions[0]["copies"][0].dump(), fmt::format(R"({{"path":"{}","name":"conv-recovery-2","turns":1}})",
                                                         sessionIn(a_, "conv-recovery-2.jsonl")));
  EXPECT_EQ(sessions[1]["name"], "s59");
  EXPECT_EQ(sessions[1]["title"], "question 59");
  EXPECT_EQ(sessions[1]["turns"], 1);
  // Place 0 is the folded copy and place 1 is s59, so place 49 is 59 - 48 = 11.
  EXPECT_EQ(sessions[49]["name"], "s11");  // the copy and 49 sessions
  for (const auto& s : sessions) {
    EXPECT_NE(s["name"], "conv-recovery-3");
    EXPECT_NE(s["name"], "subagent-x");
  }

  // A copy open in a pane stands on its own with the pane's id and is never hidden.
  ASSERT_TRUE(hub_->Open(Background(), "", sessionIn(a_, "conv-recovery-3.jsonl"), ""));
  tree = callJSON("GET", "/tree");
  nlohmann::ordered_json opened;
  // Searched by name, so the check does not depend on where the opened copy is sorted.
  for (const auto& s : tree[0]["sessions"]) {
    if (s["name"] == "conv-recovery-3") opened = s;
  }
  EXPECT_EQ(opened.value("runtimeId", ""), "r2") << tree.dump();
  // A session no pane holds has no runtimeId key at all, rather than an empty one.
  EXPECT_FALSE(tree[0]["sessions"][0].contains("runtimeId"));
}

// Works on records built in memory: the lineage depends on the ids and flags alone, so no files
// are needed.
TEST_F(TreeTest, LineageOfRecoveryCopies) {
  auto branch = [](std::string path, bool recovered, std::string parent, std::string root = "") {
    store::SessionInfo i;
    i.Path = std::move(path);
    i.Recovered = recovered;
    i.ParentID = std::move(parent);
    i.RecoveryRootID = std::move(root);
    return i;
  };
  store::SessionInfo root = branch("/s/conv.jsonl", false, "");
  store::SessionInfo c1 = branch("/s/c1.jsonl", true, "conv");
  // The blanks around the parent id check that it is trimmed before the lookup.
  store::SessionInfo c2 = branch("/s/c2.jsonl", true, " c1 ");
  store::SessionInfo loop = branch("/s/loop.jsonl", true, "loop");
  // Has a parent and a recorded root that disagree; the recorded root must win, trimmed.
  store::SessionInfo named = branch("/s/n.jsonl", true, "c1", " first ");
  std::map<std::string, const store::SessionInfo*, std::less<>> branches = {
      {"conv", &root}, {"c1", &c1}, {"c2", &c2}, {"loop", &loop}, {"n", &named}};
  // c2 leads to c1 and c1 to conv, where the walk stops because conv is no recovery copy.
  EXPECT_EQ(recoveryLineageRoot(branches, c2), "conv");
  EXPECT_EQ(recoveryLineageRoot(branches, c1), "conv");
  // A copy that is its own parent ends at once with its own id.
  EXPECT_EQ(recoveryLineageRoot(branches, loop), "loop");
  EXPECT_EQ(recoveryLineageRoot(branches, named), "first");
  // A chain longer than 16 steps stops where it got to.
  std::vector<store::SessionInfo> chain(20);
  std::map<std::string, const store::SessionInfo*, std::less<>> long_map;
  for (int i = 0; i < 20; ++i) {
    // Each record names the next as its parent, and the last names k20, which is not in the map.
    // An unbounded walk would therefore end at k20.
    chain[i] = branch(fmt::format("/s/k{}.jsonl", i), true, fmt::format("k{}", i + 1));
    long_map[fmt::format("k{}", i)] = &chain[i];
  }
  // Sixteen steps from k0 reach k16.
  EXPECT_EQ(recoveryLineageRoot(long_map, chain[0]), "k16");
}

// Covers the sources of a title in turn: custom, cached by hash, cached by time and preview, and
// what makes each give way to another.
TEST_F(TreeTest, Titles) {
  makeHub(a_);
  // The sources and previews themselves are the titles' own (Titles.SourcesPreviewsAndReplies).
  std::string label = "[Pasted text #2 · 40 lines] \t\nFix the login loop";

  std::string hashed = sessionIn(a_, "h.jsonl"), timed = sessionIn(a_, "t.jsonl"), custom = sessionIn(a_, "c.jsonl");
  // The cache holds the hash of the text without its label, so this session matches only if the
  // label is stripped before hashing.
  storeSession(hashed, {said("user", label)}, at(3));
  storeSession(timed, {said("user", "plain words")}, at(2));
  storeSession(custom, {said("user", "whatever")}, at(1), titled("  Mine  "));
  // Read back after storing, because the entry for t must carry exactly the content time the tree
  // will see.
  int64_t mod = store::SessionContentModTime(timed).time_since_epoch().count();
  // The entry for h has a mod that does not fit its file, which shows that the hash alone decides.
  // The entry for t has no hash and so depends on mod. Keys keep the extension, unlike the names
  // in the tree.
  nlohmann::json cache = {
      {"h.jsonl", {{"title", "Login loop"}, {"mod", 1}, {"source_hash", hash::Sha256Hex("Fix the login loop")}}},
      {"t.jsonl", {{"title", "Plain"}, {"mod", mod}}}};
  testing::WriteFile(fs::path(SessionDirFor(a_.string())) / ".session-titles.json", cache.dump());
  auto titles = [&] {
    std::map<std::string, std::string> out;
    auto tree = callJSON("GET", "/tree");
    for (const auto& s : tree[0]["sessions"]) out[s["name"]] = s.value("title", "");
    return out;
  };
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"h", "Login loop"}, {"t", "Plain"}, {"c", "Mine"}}));

  // A blank custom title falls back to the cache; an entry keyed by time goes stale when
  // the transcript changes, a hashed one does not; a changed cache file is read again.
  EXPECT_EQ(call("POST", "/tree/sessions/rename", fmt::format(R"({{"path":"{}","title":"  "}})", custom)).status, 204);
  // Ten seconds ahead, so the new time surely differs from the ones already read.
  auto later = fs::file_time_type::clock::now() + std::chrono::seconds(10);
  fs::last_write_time(hashed, later);
  fs::last_write_time(timed, later);
  // The hash is that of the session's only user text; mod 0 plays no part beside it.
  cache["c.jsonl"] = {{"title", "Generated"}, {"mod", 0}, {"source_hash", hash::Sha256Hex("whatever")}};
  fs::path file = fs::path(SessionDirFor(a_.string())) / ".session-titles.json";
  testing::WriteFile(file, cache.dump());
  // Set by hand, since two writes close together could get the same file time and the cache would
  // then keep its earlier entries.
  fs::last_write_time(file, later);
  // h keeps its title through the new file time, t drops to its preview, and c takes the entry
  // just added.
  EXPECT_EQ(titles(),
            (std::map<std::string, std::string>{{"h", "Login loop"}, {"t", "plain words"}, {"c", "Generated"}}));
  // A custom title goes before a cached one that is still valid, and is stored without its blanks.
  EXPECT_EQ(call("POST", "/tree/sessions/rename", fmt::format(R"({{"path":"{}","title":" New "}})", hashed)).status,
            204);
  EXPECT_EQ(titles()["h"], "New");
}

// Adds a folder, runs through the refusals and then forgets the folder again.
TEST_F(TreeTest, WorkspaceRoutes) {
  makeHub(a_);
  fs::path b = dir() / "b";
  fs::create_directories(b);
  // The blanks around the path are trimmed and the extra key is ignored.
  auto added = call("POST", "/tree/workspaces", fmt::format(R"({{"path":" {} ","extra":1}})", b.string()));
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, fmt::format(R"({{"root":"{}","name":"b","sessions":[]}})", b.string()) + "\n");
  // A newly remembered folder goes to the front of the list.
  EXPECT_EQ(Workspaces().front(), b.string());

  struct Case {
    std::string route, body;
    int status;
    std::string answer;
  };
  // The body "[1" ends after two bytes, hence the offset 2. A path that was never listed is
  // forgotten with 204 like a listed one, and the row for b comes last so that b stays remembered
  // until then.
  const Case cases[] = {
      {"/tree/workspaces", R"({"path":""})", 400, "missing path\n"},
      {"/tree/workspaces", fmt::format(R"({{"path":"{}"}})", (dir() / "nope").string()), 400,
       (dir() / "nope").string() + ": No such file or directory\n"},
      {"/tree/workspaces", "[1", 400,
       R"({"code":"request.bad_body","error":"the request body could not be read: unexpected end of JSON input at )"
       R"(byte 2","params":{"offset":2}})"
       "\n"},
      {"/tree/workspaces/remove", R"({"path":" "})", 400,
       R"({"code":"request.missing_field","error":"missing path","params":{"field":"path"}})"
       "\n"},
      {"/tree/workspaces/remove", fmt::format(R"({{"path":"{}"}})", a_.string()), 409,
       R"({"code":"workspace.has_open_panes","error":"close this workspace's panes first","params":{"n":1}})"
       "\n"},
      {"/tree/workspaces/remove", R"({"path":"/never/listed"})", 204, ""},
      {"/tree/workspaces/remove", fmt::format(R"({{"path":"{}"}})", b.string()), 204, ""},
  };
  for (const auto& c : cases) {
    auto got = call("POST", c.route, c.body);
    EXPECT_EQ(got.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(got.body, c.answer) << c.route << " " << c.body;
  }
  EXPECT_TRUE(fs::is_directory(b)) << "forgetting deletes nothing";
  auto left = Workspaces();
  EXPECT_TRUE(std::find(left.begin(), left.end(), b.string()) == left.end());
}

// Walks the checks in the order the handler makes them: the name, the open pane, the folder and
// last the lease.
TEST_F(TreeTest, SessionRemovalRefusals) {
  makeHub(a_);
  std::string stored = sessionIn(a_, "old.jsonl");
  storeSession(stored, {said("user", "old")}, at(1));
  fs::path elsewhere = dir() / "elsewhere";
  fs::create_directories(elsewhere);
  // A proper transcript name in a folder that belongs to no root, so the request passes the name
  // check and fails on the folder.
  std::string outside = (elsewhere / "x.jsonl").string();
  storeSession(outside, {said("user", "x")}, at(1));
  // The pane's own session gets a file once it is named.
  auto c = pane();
  c->Lifecycle().switching().EnsureSessionPath();
  std::string open = c->SessionPath();
  // An empty path would turn the open-pane row below into a bad-path one.
  ASSERT_FALSE(open.empty());

  const std::string badPath = R"({"code":"session.bad_path","error":"the session path could not be resolved"})"
                              "\n";
  const std::string outsideBody = R"({"code":"session.outside_workspace","error":"path outside a known workspace"})"
                                  "\n";
  struct Case {
    std::string route, path;
    int status;
    std::string answer;
  };
  // The file names in the bad-path rows lie in the right folder, so the refusal can come only from
  // the name; the files need not exist.
  const Case cases[] = {
      {"remove", "", 400, badPath},
      {"remove", sessionIn(a_, "old.events.jsonl"), 400, badPath},
      {"rename", sessionIn(a_, "old.txt"), 400, badPath},
      {"remove", open, 409,
       R"({"code":"session.has_open_pane","error":"close this session's pane first"})"
       "\n"},
      {"remove", outside, 403, outsideBody},
      {"rename", outside, 403, outsideBody},
  };
  for (const auto& c : cases) {
    // Both routes get a title; removal does not read it.
    auto got = call("POST", "/tree/sessions/" + c.route, fmt::format(R"({{"path":"{}","title":"t"}})", c.path));
    EXPECT_EQ(got.status, c.status) << c.route << " " << c.path;
    EXPECT_EQ(got.body, c.answer) << c.route << " " << c.path;
  }
  EXPECT_TRUE(fs::exists(outside));

  // A session another writer holds stays whole.
  auto lease = store::TryAcquireSessionLease(stored);
  ASSERT_TRUE(lease) << lease.error().Message();
  auto held = call("POST", "/tree/sessions/remove", fmt::format(R"({{"path":"{}"}})", stored));
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body, R"({"code":"session.in_use","error":"this conversation is still being written to"})"
                       "\n");
  EXPECT_TRUE(fs::exists(stored));
  (*lease)->Release();
}

// Puts an output, a job log and a context file beside the transcript, since removal must take more
// than the one file named.
TEST_F(TreeTest, SessionRemovalTakesEveryFile) {
  makeHub(a_);
  std::string stored = sessionIn(a_, "gone.jsonl");
  storeSession(stored, {said("user", "bye")}, at(1));
  // Cuts ".jsonl", six characters, to get the stem that the session's other files share.
  std::string stem = stored.substr(0, stored.size() - 6);
  testing::WriteFile(stem + ".outputs/o.txt", "out");
  testing::WriteFile(stem + ".jobs/j1/log", "log");
  testing::WriteFile(stem + ".context.json", "{}");
  // The blanks around the path check that removal trims it as well.
  auto done = call("POST", "/tree/sessions/remove", fmt::format(R"({{"path":" {} "}})", stored));
  EXPECT_EQ(done.status, 204) << done.body;
  // Transcript, companions, outputs, jobs, the marker and the guard's lock files.
  for (const auto& e : fs::directory_iterator(SessionDirFor(a_.string()))) {
    // Testing the prefix also catches a leftover this test did not write itself.
    EXPECT_FALSE(e.path().filename().string().starts_with("gone")) << e.path();
  }
  auto tree = callJSON("GET", "/tree");
  for (const auto& s : tree[0]["sessions"]) EXPECT_NE(s["name"], "gone");
}

}  // namespace
}  // namespace qm::serve
