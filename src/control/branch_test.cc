// Branches: the tree text, short ids and lookups, and real branch and switch
// operations on a session folder, with a second process holding a lease.
#include "control/branch.h"

#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/lease_keeper.h"
#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "store/layout.h"
#include "store/meta.h"
#include "store/paths.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "text/utf8.h"

namespace qm::control {
namespace {

using testrig::TurnRig;

// id is copied rather than moved into the branch because the path below is built from it too.
store::BranchInfo Info(std::string id, std::string name, std::string parent, std::string preview, int64_t turns) {
  store::BranchInfo b;
  b.ID = id;
  b.Name = std::move(name);
  b.ParentID = std::move(parent);
  b.Preview = std::move(preview);
  b.Turns = turns;
  b.Path = "/s/" + id + ".jsonl";
  return b;
}

TEST(BranchText, TreeShortIDsAndTitles) {
  // The second entry names the first as its parent and is drawn beneath it; the third has no
  // parent and becomes a second root.
  std::vector<store::BranchInfo> list = {
      Info("20250115-103045.123456789-main", "", "", "Fix the build", 3),
      Info("20250115-110002.004000000-main", "retry", "20250115-103045.123456789-main", "", 1),
      Info("notes", "", "", "", 0)};
  // The title is the name or, without one, the preview, and "(untitled)" when both are empty. A
  // root with a later sibling gets "├─" and passes "│" down to its children; the last one gets
  // "└─". The text ends without a newline.
  EXPECT_EQ(FormatBranchTree(list, "20250115-103045.123456789-main"),
            "branches:\n"
            "├─ 0115-103045.123  Fix the build  3 turns  current\n"
            "│  └─ 0115-110002.004  retry  1 turn\n"
            "└─ notes  (untitled)  0 turns");
  EXPECT_EQ(FormatBranchTree({}, ""), "branches: none");

  // A parent cycle is still drawn, once each.
  auto cycle = std::vector{Info("a", "", "b", "", 1), Info("b", "", "a", "", 2)};
  // Each of the two has a parent in the list, so neither is a natural root. The drawing starts at
  // a, puts b beneath it and does not follow b's link back to a.
  EXPECT_EQ(FormatBranchTree(cycle, "b"), "branches:\n└─ a  (untitled)  1 turn\n   └─ b  (untitled)  2 turns  current");

  // A dated id loses the first two digits of its year and keeps up to three digits after the dot;
  // with no digit there, as in ".x", the dot goes too. A seven-digit date does not fit the pattern
  // and its 18 characters pass uncut, while the long name is cut to 17 characters and the dots.
  struct Case {
    std::string id, want;
  } ids[] = {{"20250115-103045.123456789-main", "0115-103045.123"},
             {"20250115-103045.x", "0115-103045"},
             {"20250115-103045.12", "0115-103045.12"},
             {"2025011-103045.123", "2025011-103045.123"},
             {"a-very-long-branch-name-here", "a-very-long-branc..."}};
  for (const auto& c : ids) EXPECT_EQ(shortBranchID(c.id), c.want) << c.id;

  // Limit 0 means no cutting; only the whitespace is collapsed.
  EXPECT_EQ(oneLineBranch("  a \n\t b  ", 0), "a b");
  // Counted in code points, as é takes two bytes in UTF-8. Five exceed the limit of 4, so three
  // remain before the dots.
  EXPECT_EQ(oneLineBranch("ééééé", 4), "ééé...");
  // At limit 1 the first code point stands alone, without dots.
  EXPECT_EQ(oneLineBranch("abc", 1), "a");
  EXPECT_EQ(structuredBranchLabel("[1,2]"), "JSON array");
  // Key and value match in any case, and the label is given in lower case.
  EXPECT_EQ(structuredBranchLabel(R"({"MSG": "Success"})"), "JSON response: success");
  EXPECT_EQ(structuredBranchLabel(R"({"a": 1})"), "JSON object");
  // The key alone decides here: an empty list of errors still gets the error label.
  EXPECT_EQ(structuredBranchLabel(R"({"errors": []})"), "JSON payload: error");
  EXPECT_EQ(structuredBranchLabel("plain"), "");
  // Deeper branches get shorter titles (limit - 1 characters and "..."), the limit never under 18.
  auto deep = Info("x", "", "", std::string(40, 'w'), 0);
  // The limit is 32 at depth 0 and 24 at depth 2, four less per level. At depth 9 that would be
  // -4, so the floor of 18 applies and 17 characters remain.
  EXPECT_EQ(branchTitle(0, deep), std::string(31, 'w') + "...");
  EXPECT_EQ(branchTitle(2, deep), std::string(23, 'w') + "...");
  EXPECT_EQ(branchTitle(9, deep), std::string(17, 'w') + "...");
  EXPECT_EQ(branchDisplayName(Info("id1", "mine", "", "", 0)), "mine (id1)");
  // A name of nothing but whitespace counts as no name.
  EXPECT_EQ(branchDisplayName(Info("id1", " ", "", "", 0)), "id1");
}

TEST(BranchText, Resolve) {
  // The last two ids differ only in their final digit before the label, so both shorten to
  // "0116-090000.000". The full id, the name or the path is needed to tell them apart.
  std::vector<store::BranchInfo> list = {Info("20250115-103045.123456789-main", "", "", "", 1),
                                         Info("20250116-090000.000000001-main", "Retry", "", "", 1),
                                         Info("20250116-090000.000000002-main", "", "", "", 1)};
  struct Case {
    std::string query;
    std::string want;  // the id, or the error
  } cases[] = {
      {"20250115-103045.123456789-MAIN", "20250115-103045.123456789-main"},           // the id, any case
      {"20250115", "20250115-103045.123456789-main"},                                 // an id prefix
      {"0115-103045", "20250115-103045.123456789-main"},                              // a short id prefix
      {"retry", "20250116-090000.000000001-main"},                                    // a name
      {"/s/20250116-090000.000000002-main.jsonl", "20250116-090000.000000002-main"},  // a path
      {"20250116", "branch \"20250116\" is ambiguous"},
      {"nope", "branch \"nope\" not found"},
  };
  for (const auto& c : cases) {
    auto r = resolveBranch(list, c.query);
    // Both outcomes are reduced to one string, so a row that resolves when it should fail, or the
    // reverse, shows up as a plain mismatch.
    EXPECT_EQ(r ? r->ID : r.error().Message(), c.want) << c.query;
  }
}

// The non-empty SessionDir is what turns persistence on; NoPersistence below leaves it out.
ControllerOptions InDir(const testing::TempDir& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.Path().string();
  o.Label = "main";
  return o;
}

// Text of the latest notice, or "" when there has been none.
std::string LastNotice(TurnRig& rig) {
  auto n = testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice);
  return n.empty() ? "" : n.back().Text;
}

TEST(BranchLive, BranchSwitchAndTree) {
  testing::TempDir dir;
  TurnRig rig(InDir(dir));
  // With a path in place but no turn run yet, the refusal below can only be about the empty
  // conversation.
  rig.c->Lifecycle().switching().EnsureSessionPath();
  auto nothing = rig.c->BranchOps().Branch("x");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "nothing to branch yet");
  EXPECT_EQ(LastNotice(rig), "nothing to branch yet");

  rig.Answer("a1");
  ASSERT_FALSE(rig.Turn("first question"));
  const std::string parent = rig.c->SessionPath();
  auto created = rig.c->BranchOps().Branch("  retry ");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_NE(*created, parent);
  EXPECT_EQ(rig.c->SessionPath(), *created);
  EXPECT_EQ(LastNotice(rig), "created branch " + store::BranchID(*created));
  // Read back from the folder rather than from the controller, so parent, name and turn count are
  // shown to be saved.
  auto meta = store::LoadBranchMeta(*created);
  ASSERT_TRUE(meta && meta->found);
  EXPECT_EQ(meta->meta.ParentID, store::BranchID(parent));
  EXPECT_EQ(meta->meta.Name, "retry");
  EXPECT_EQ(meta->meta.Turns, 1);
  auto copy = loadSessionFromStore(*created);
  // Two checks, for a load that failed and for one that succeeded with a null session.
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->Snapshot(), rig.c->History());

  // The branch goes its own way; the parent's transcript stays as it was.
  rig.Answer("a2");
  ASSERT_FALSE(rig.Turn("second question"));
  // Still three messages: the system message, the question and its answer. The second question
  // went to the branch alone.
  EXPECT_EQ((*loadSessionFromStore(parent))->Len(), 3u);
  const std::string tree = rig.c->BranchOps().BranchTreeText();
  // The parent has no name and is titled by its first question. The newline straight after "1
  // turn" also proves that it is not marked current.
  EXPECT_THAT(tree, ::testing::StartsWith("branches:\n└─ " + shortBranchID(store::BranchID(parent)) +
                                          "  first question  1 turn\n"));
  // Two turns: the one copied at the fork and the branch's own.
  EXPECT_THAT(tree,
              ::testing::HasSubstr("└─ " + shortBranchID(store::BranchID(*created)) + "  retry  2 turns  current"));

  auto back = rig.c->BranchOps().SwitchBranch(store::BranchID(parent));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(rig.c->SessionPath(), parent);
  EXPECT_EQ(rig.c->History().size(), 3u);
  EXPECT_EQ(LastNotice(rig), "switched to branch " + store::BranchID(parent));
  // The query matches in any case, but the notice shows the stored name with the id; the unnamed
  // parent above is announced by id alone.
  auto byName = rig.c->BranchOps().SwitchBranch("RETRY");
  ASSERT_TRUE(byName);
  EXPECT_EQ(LastNotice(rig), "switched to branch retry (" + store::BranchID(*created) + ")");
  // The three copied messages plus the second question and its answer, so the branch was saved
  // before it was left.
  EXPECT_EQ(rig.c->History().size(), 5u);

  // A blank query gets the usage text, not a "not found".
  auto blank = rig.c->BranchOps().SwitchBranch("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "usage: /switch <branch id|name>");
  EXPECT_EQ(rig.c->BranchOps().SwitchBranch("zzz").error().Message(), "branch \"zzz\" not found");
}

TEST(BranchLive, TheInboxFollowsBranchAndSwitch) {
  testing::TempDir dir;
  TurnRig rig(InDir(dir));
  rig.Answer("a1");
  ASSERT_FALSE(rig.Turn("first question"));
  const std::string parent = rig.c->SessionPath();
  // Reads the live inbox on each call, so the result follows whichever session is current.
  auto items = [&] {
    std::vector<std::string> out;
    for (const auto& m : rig.c->Inbox().Snapshot().Items) out.push_back(m.Preview);
    return out;
  };
  EXPECT_FALSE(rig.c->Inbox().Snapshot().Paused);

  auto created = rig.c->BranchOps().Branch("");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(items().empty());
  // Paused before the item goes in, so that no turn takes it and it is still there after the
  // switches.
  ASSERT_FALSE(rig.c->Inbox().SetPaused(true));
  InboxRequest req;
  req.Submit = "for the branch";
  ASSERT_TRUE(rig.c->Inbox().Enqueue(req));

  // The session left behind keeps its inbox paused, so nothing of it runs
  // while another session is current.
  ASSERT_TRUE(rig.c->BranchOps().SwitchBranch(store::BranchID(parent)));
  EXPECT_TRUE(items().empty()) << "the branch's item stays with the branch";
  // The test paused the branch's inbox only, and the parent's was running at the start, so this
  // pause came from leaving the parent.
  EXPECT_TRUE(rig.c->Inbox().Snapshot().Paused);
  ASSERT_TRUE(rig.c->BranchOps().SwitchBranch(store::BranchID(*created)));
  auto back = items();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("for the branch"), std::string::npos) << back[0];
}

TEST(BranchLive, NoPersistence) {
  TurnRig rig(ControllerOptions{.Services = WaitingServices()});
  EXPECT_EQ(rig.c->BranchOps().Branch("").error().Message(), "branch needs session persistence, which is disabled");
  EXPECT_EQ(rig.c->BranchOps().Branches().error().Message(), "session persistence is disabled");
  // The tree is plain text without an error channel, so the reason appears in the text itself.
  EXPECT_EQ(rig.c->BranchOps().BranchTreeText(), "branches: session persistence is disabled");
}

TEST(BranchProcessTest, ASwitchOntoAHeldSessionIsRefusedAndTheLeaseFollowsASwitch) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  // Another process's session in the same folder.
  const std::string theirs = (dir.Path() / "20250101-000000.000000001-theirs.jsonl").string();
  {
    provider::Message q;
    q.Role = "user";
    q.Content = "their question";
    store::Session s({systemMessage("p"), q});
    ASSERT_FALSE(saveSessionToStore(s, theirs, true));
  }
  auto child =
      testing::ChildProcess::SpawnSelf("LeaseKeeperChild.Holder", "keeper-holder", {{"QM_KEEPER_SESSION", theirs}});
  // The lease must be held before the controller tries the switch.
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");

  TurnRig rig(InDir(dir));
  auto keeper = std::make_shared<SessionLeaseKeeper>();
  // Held weakly, as the server's hook does: the controller owns the hook.
  rig.c->Lifecycle().place().SetOnSessionPathChanged([keeper, weak = std::weak_ptr<Controller>(rig.c)](std::string_view path) {
    // A true result ends the hook here, so the controller's authority is bound only for a path
    // that Rebind took without complaint.
    if (keeper->Rebind(path)) return;
    // lock() gives null once the controller's last strong reference is gone; then there is nothing
    // to bind.
    if (auto c = weak.lock()) (void)keeper->BindControllerAuthority(c);
  });
  // Comes after the hook is set, since the keeper learns of the first path only through it.
  rig.c->Lifecycle().switching().EnsureSessionPath();
  const std::string mine = rig.c->SessionPath();
  // The keeper reports the canonical form of a path, so every comparison converts its side first.
  ASSERT_EQ(keeper->HeldPath(), store::CanonicalSessionPath(mine));
  rig.Answer("a1");
  ASSERT_FALSE(rig.Turn("my question"));
  const auto before = rig.c->History();

  auto refused = rig.c->BranchOps().SwitchBranch(store::BranchID(theirs));
  ASSERT_FALSE(refused);
  EXPECT_THAT(
      refused.error().Message(),
      ::testing::StartsWith("this session is in use by another Quillmot process (pid " + std::to_string(child.pid())));
  EXPECT_EQ(LastNotice(rig), refused.error().Message());
  // After a refusal the path, the conversation and the lease are all as they were.
  EXPECT_EQ(rig.c->SessionPath(), mine);
  EXPECT_EQ(rig.c->History(), before);
  EXPECT_EQ(keeper->HeldPath(), store::CanonicalSessionPath(mine));

  // A branch moves the lease; saves go on under the new one.
  auto created = rig.c->BranchOps().Branch("");
  ASSERT_TRUE(created);
  EXPECT_EQ(keeper->HeldPath(), store::CanonicalSessionPath(*created));
  // The old lease must be given up as the new one is taken, or other runtimes could not open the
  // parent.
  EXPECT_FALSE(store::SessionLeaseHeldByCurrentRuntime(mine));
  rig.Answer("a2");
  ASSERT_FALSE(rig.Turn("on the branch"));
  // Three messages copied at the fork plus this turn's two, read from disk: the save worked under
  // the moved lease.
  EXPECT_EQ((*loadSessionFromStore(*created))->Len(), 5u);

  // Once the other process is gone its session can be switched to.
  child.Kill(SIGKILL);
  child.Wait();
  auto now = rig.c->BranchOps().SwitchBranch(store::BranchID(theirs));
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(keeper->HeldPath(), store::CanonicalSessionPath(theirs));
  // The hook shares ownership of the keeper, so letting the local pointer go would not end the
  // lease while the controller still lives.
  keeper->Release();
}

}  // namespace
}  // namespace qm::control
