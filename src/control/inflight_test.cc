// Interrupted turns: the rebuild of a cut turn into display messages, real
// turns cancelled through their context on the scripted provider server, and
// the repair at resume of the marker a turn left behind.
#include "control/inflight/inflight.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using provider::Message;
using testrig::TurnRig;

// Checks three levels of the same behaviour: the rebuild functions on hand-built message lists,
// cancelled turns on a full controller, and Resume on a session whose marker was written straight
// to disk. The small builders make messages, and With puts a turn's tail behind a fixed history so
// that the turn starts at index 3. CancelAfter and RunTurn drive one live turn to its end, and
// both need the server's replies queued beforehand. CrashedSession writes the disk state by hand,
// after which a test loads it, resumes it in a rig and compares history, disk and marker.
Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// With the default empty text this is a round made of calls alone, so a rebuild has no partial
// answer to report for it.
Message Call(std::vector<provider::ToolCall> calls, std::string text = "") {
  Message m = Msg("assistant", std::move(text));
  m.ToolCalls = std::move(calls);
  return m;
}

// The id must match the one given to ToolResultMsg, as that pairing decides whether a round counts
// as complete. The diff is a second source of file names beside the path fields in args.
provider::ToolCall TC(std::string id, std::string name, std::string args, std::string diff = "") {
  provider::ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  c.Diff = std::move(diff);
  return c;
}

// A tool result answers a call by its id, so an id left without such a message makes the round
// incomplete.
Message ToolResultMsg(std::string id, std::string name, std::string content) {
  Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

// Three messages of a finished turn, so the interrupted turn added after them starts at index 3.
const std::vector<Message> kBefore = {Msg("system", "sys"), Msg("user", "first"), Msg("assistant", "done")};

// Works on a copy of the shared history, so one case cannot change the input of the next.
std::vector<Message> With(std::vector<Message> tail) {
  auto all = kBefore;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(InterruptedTurn, RebuildCases) {
  // This is 3, the index of the first message that With appends.
  const int64_t start = int64_t(kBefore.size());
  {
    SCOPED_TRACE("a complete round is kept with its tools and files");
    // The first call names a.txt in both its arguments and its diff, and the summary must list it
    // once. The second has no path argument, so b.txt can come only from its patch text, where
    // /dev/null must not count as a file.
    auto in = With({Msg("user", "edit it"),
                    Call({TC("c1", "write_file", R"({"path":"a.txt"})", "--- a/a.txt\n+++ b/a.txt\n"),
                          TC("c2", "apply_patch", "{}", "*** Add File: b.txt\n*** Delete File: /dev/null\n")}),
                    ToolResultMsg("c1", "write_file", "ok"), ToolResultMsg("c2", "apply_patch", "ok")});
    auto out = rebuildInterruptedVisibleTurn(in, start, text::kZeroTime, nullptr);
    ASSERT_TRUE(out);
    // Seven messages go in and eight come out: a complete round stays real history, and the
    // summary is one extra message after it.
    ASSERT_EQ(out->size(), in.size() + 1);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ((*out)[i], in[i]) << i;
    const Message& d = out->back();
    // The summary is a display message: it has the tool role but answers no call, and the marker
    // constant stands in both its call id and its name.
    EXPECT_TRUE(d.LocalOnly);
    EXPECT_EQ(d.Role, "tool");
    EXPECT_EQ(d.ToolCallID, kLocalOnlyMarker);
    EXPECT_EQ(d.Name, kLocalOnlyMarker);
    ASSERT_TRUE(d.InterruptedTurn);
    EXPECT_TRUE(d.InterruptedTurn->Pending);
    ASSERT_EQ(d.InterruptedTurn->CompletedTools.size(), 2u);
    EXPECT_EQ(d.InterruptedTurn->CompletedTools[0].Files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(d.InterruptedTurn->CompletedTools[1].Files, std::vector<std::string>{"b.txt"});
    EXPECT_TRUE(d.InterruptedTurn->InterruptedTools.empty());
    // The assistant message held calls and no text, so nothing partial was dropped.
    EXPECT_FALSE(d.InterruptedTurn->DroppedPartialText);
  }
  {
    SCOPED_TRACE("a cancelled result in any case marks its tool interrupted");
    // Both calls have results, so the round is complete in form. The first text needs its leading
    // spaces and upper case ignored, and the second has the cancel words after an error prefix.
    auto in = With({Msg("user", "run"), Call({TC("c1", "bash", "{}"), TC("c2", "grep", "{}")}),
                    ToolResultMsg("c1", "bash", "  CANCELLED: by the user"),
                    ToolResultMsg("c2", "grep", "error: context canceled")});
    auto out = rebuildInterruptedVisibleTurn(in, start, text::kZeroTime, nullptr);
    ASSERT_TRUE(out);
    const auto& s = *out->back().InterruptedTurn;
    // A result that reads as cancelled moves its tool from the completed list to the interrupted
    // one; a tool is never in both here.
    EXPECT_TRUE(s.CompletedTools.empty());
    EXPECT_EQ(s.InterruptedTools, (std::vector<std::string>{"bash", "grep"}));
  }
  {
    SCOPED_TRACE("partial text alone becomes one display message");
    // The reasoning and its signature are set so that the case can show what becomes of each
    // besides the text.
    Message partial = Msg("assistant", "half an ans");
    partial.ReasoningContent = "thinking";
    partial.ReasoningSignature = "sig";
    auto in = With({Msg("user", "explain"), partial});
    auto out = rebuildInterruptedVisibleTurn(in, start, text::kZeroTime, nullptr);
    ASSERT_TRUE(out);
    // The size stays at five because the partial answer is replaced by its display form, not
    // followed by a summary.
    ASSERT_EQ(out->size(), in.size());
    const Message& d = out->back();
    EXPECT_EQ(d.Role, "tool");
    EXPECT_TRUE(d.LocalOnly);
    EXPECT_EQ(d.Content, "half an ans");
    // The signature must not survive on the display copy, although the text does.
    EXPECT_TRUE(d.ReasoningSignature.empty());
    EXPECT_TRUE(d.InterruptedTurn->DroppedPartialText);
    EXPECT_TRUE(d.InterruptedTurn->DroppedPartialReasoning);
  }
  {
    SCOPED_TRACE("an incomplete round: the call is shown, its name interrupted");
    // Only c1 has a result. One unanswered call, c2, is enough to make the whole round incomplete.
    auto in = With(
        {Msg("user", "go"), Call({TC("c1", "bash", "{}"), TC("c2", "read", "{}")}), ToolResultMsg("c1", "bash", "ok")});
    auto out = rebuildInterruptedVisibleTurn(in, start, text::kZeroTime, nullptr);
    ASSERT_TRUE(out);
    // Six in and six out: the user message stays at index 3, the assistant message becomes display
    // only at index 4, and index 5 is the last message.
    ASSERT_EQ(out->size(), in.size());
    EXPECT_TRUE((*out)[start + 1].LocalOnly);
    // The summary belongs on the last display message alone, so this earlier one carries none.
    EXPECT_FALSE((*out)[start + 1].InterruptedTurn);
    // Index 5 shows the one call that was answered, c1, and being the last message it also carries
    // the summary checked below.
    EXPECT_EQ((*out)[start + 2].ToolCalls.size(), 1u);
    EXPECT_EQ((*out)[start + 2].ToolCalls[0].ID, "c1");
    // bash did return ok, yet it is listed with read, since a round that was not completed counts
    // as interrupted as a whole.
    EXPECT_EQ(out->back().InterruptedTurn->InterruptedTools, (std::vector<std::string>{"bash", "read"}));
  }
  {
    SCOPED_TRACE("no output: the display template");
    auto in = With({Msg("user", "hello")});
    auto out = rebuildInterruptedVisibleTurn(in, start, text::kZeroTime, nullptr);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), in.size() + 1);
    // A copy, so that the summary can be taken off and everything else compared in one step with a
    // message built by hand. A field set unexpectedly then fails the comparison.
    Message t = out->back();
    ASSERT_TRUE(t.InterruptedTurn);
    t.InterruptedTurn.reset();
    Message want;
    want.Role = "tool";
    want.ToolCallID = std::string(kLocalOnlyMarker);
    want.Name = std::string(kLocalOnlyMarker);
    want.LocalOnly = true;
    EXPECT_EQ(t, want);
  }
  {
    SCOPED_TRACE("the user message never reached the transcript: the fallback, or nothing");
    // The history ends exactly at start, so there is no user message at index 3 and the rebuild
    // has to take it from this fallback, images included.
    Message fb = Msg("user", "typed text");
    fb.Images = {"data:image/png;base64,AA"};
    auto out = rebuildInterruptedVisibleTurn(kBefore, start, text::kZeroTime, &fb);
    ASSERT_TRUE(out);
    // Five messages: the three old ones, the fallback as the user message and the closing display
    // message.
    ASSERT_EQ(out->size(), kBefore.size() + 2);
    EXPECT_EQ((*out)[start].Content, "typed text");
    EXPECT_EQ((*out)[start].Images, fb.Images);
    // Blank text without images is nothing to show, so the rebuild returns no value instead of an
    // empty turn.
    Message blankFb = Msg("user", "   ");
    EXPECT_FALSE(rebuildInterruptedVisibleTurn(kBefore, start, text::kZeroTime, &blankFb));
  }
}

TEST(InterruptedTurn, SummaryFilesAndStart) {
  // Arguments give a and b, with the second a and /dev/null skipped. The diff then adds c, skips b
  // as already listed, and adds d, e, f, g and h. That makes eight names, the limit, so i is left
  // out. The name is trimmed as well.
  auto s = interruptedToolSummary(TC("c", " edit ", R"({"path":"a","file":"b","file_path":"a","filename":"/dev/null"})",
                                     "+++ b/c\n--- a/b\n*** Update File: d\n*** Add File: e\n+++ b/f\n+++ b/g\n"
                                     "+++ b/h\n+++ b/i\n"));
  EXPECT_EQ(s.Name, "edit");
  EXPECT_EQ(s.Files, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));

  // A second real user message after the cut turn's own: later turns completed.
  auto later = With({Msg("user", "cut"), Msg("assistant", "x"), Msg("user", "next"), Msg("assistant", "y")});
  // The cut turn starts at 3 and another user message stands at 5, so a later turn exists.
  // Starting from 5 there is none, and an index past the end, 99, answers false too.
  EXPECT_TRUE(interruptedTurnCrossesLaterTurn(later, 3));
  EXPECT_FALSE(interruptedTurnCrossesLaterTurn(later, 5));
  EXPECT_FALSE(interruptedTurnCrossesLaterTurn(later, 99));

  // The function returns an index with a found flag, and this builds the expected pair for the
  // successful cases.
  auto Found = [](int64_t i) { return std::pair<int64_t, bool>(i, true); };
  // The start is found by time first, then by the fallback's text, then at the index.
  auto msgs = With({Msg("user", "again"), Msg("user", "again")});
  // The two user messages have the same text, so only their times tell index 3 from index 4.
  msgs[3].CreatedAt = 1000;
  msgs[4].CreatedAt = 2000;
  const Time t1500 = Time(std::chrono::milliseconds(1500));
  // The turn began at 1500, between the two times, so the message at 2000 is chosen and the given
  // index 0 is not used.
  EXPECT_EQ(resolveInterruptedTurnStart(msgs, 0, true, t1500, nullptr), Found(4));
  Message fb = Msg("user", "again");
  // Without a time the text decides. Both messages match it and the later one wins.
  EXPECT_EQ(resolveInterruptedTurnStart(msgs, 0, true, text::kZeroTime, &fb), Found(4));
  // With neither time nor fallback the index itself is taken, provided it lies inside the list;
  // index 5 of five messages is not found.
  EXPECT_EQ(resolveInterruptedTurnStart(msgs, 3, true, text::kZeroTime, nullptr), Found(3));
  EXPECT_FALSE(resolveInterruptedTurnStart(msgs, 5, true, text::kZeroTime, nullptr).second);
}

// ---- Real turns ----

// A tool that answers as a cancelled tool would.
class CancelledTool : public testrig::EchoTool {
 public:
  std::string Name() const override { return "halt"; }
  qm::Result<std::string> Execute(const Context&, std::string_view) override {
    // This is a successful result whose text alone says cancelled, so it reaches the rebuild
    // through the transcript like other tool output.
    return std::string("Cancelled: stopped");
  }
};

// No session path is given, only the folder. The turn helpers therefore call EnsureSessionPath,
// while the resume tests pass their own path.
ControllerOptions InDir(const testing::TempDir& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.Path().string();
  o.Label = "cut";
  return o;
}

// Reads the metadata from disk on each call. Metadata that cannot be loaded or found gives the
// same empty answer as metadata without a marker.
std::optional<store::InFlightTurnMeta> Marker(const std::string& path) {
  auto m = store::LoadBranchMeta(path);
  if (!m || !m->found) return std::nullopt;
  return m->meta.InFlightTurn;
}

// Polls for at least ten seconds, 2000 waits of 5 ms. The last call to pred counts a change that
// came during the final sleep.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

// Submits input, cancels once the model has been asked `requests` times,
// and waits for the turn to end.
void CancelAfter(TurnRig& rig, std::string input, size_t requests) {
  rig.c->Lifecycle().switching().EnsureSessionPath();
  // The sink keeps events from earlier turns, so the end of this turn is seen as a rise above the
  // count taken before Submit.
  const size_t done = testfakes::CountKind(rig.sink->Events(), event::Kind::kTurnDone);
  rig.c->Submission().Submit(control::FrontEndTurnRequest(input));
  // The count covers the server's whole life, not this turn, so callers must add the requests of
  // the turns before.
  ASSERT_TRUE(rig.server.WaitForRequests(requests, 10s));
  // The server having received the request does not mean the controller is already waiting on the
  // reply, so the cancel is held back a little.
  std::this_thread::sleep_for(50ms);
  rig.c->Turns().Cancel();
  ASSERT_TRUE(WaitFor([&] { return testfakes::CountKind(rig.sink->Events(), event::Kind::kTurnDone) > done; }));
  // The done event alone is not taken as the end. The callers read history and disk next, so the
  // turn must be idle first.
  rig.c->Turns().waitTurnsIdle();
}

// Same waiting as CancelAfter without the cancel, so the queued reply has to be one that ends the
// turn by itself.
void RunTurn(TurnRig& rig, std::string input) {
  rig.c->Lifecycle().switching().EnsureSessionPath();
  const size_t done = testfakes::CountKind(rig.sink->Events(), event::Kind::kTurnDone);
  rig.c->Submission().Submit(control::FrontEndTurnRequest(input));
  ASSERT_TRUE(WaitFor([&] { return testfakes::CountKind(rig.sink->Events(), event::Kind::kTurnDone) > done; }));
  rig.c->Turns().waitTurnsIdle();
}

TEST(InterruptedTurnLive, CancelledTurnsAreRebuiltOnDisk) {
  testing::TempDir dir;
  TurnRig rig(InDir(dir));
  rig.tools->Add(std::make_shared<CancelledTool>());
  rig.Answer("fine");
  RunTurn(rig, "warm up");
  const std::string path = rig.c->SessionPath();
  EXPECT_FALSE(Marker(path)) << "a finished turn clears its marker";

  // A complete echo round, then the model stalls and the user cancels.
  rig.server.Enqueue(testing::ScriptedTurn().ToolUse("e1", "echo", {R"({"path":"notes.md"})"}).StopReason("tool_use"));
  // A stalled reply never finishes, so the cancel is what ends the turn.
  rig.server.Enqueue(testing::ScriptedTurn().End(testing::ScriptedTurn::Ending::kStall));
  // Three requests: one from the warm-up, one answered with the echo call, and the stalled one
  // that followed the tool result.
  CancelAfter(rig, "edit the notes", 3);
  // Loaded from disk, not taken from the controller, to show that the rebuilt turn was saved.
  auto saved = loadSessionFromStore(path);
  ASSERT_TRUE(saved && *saved);
  std::vector<Message> msgs = (*saved)->Snapshot();
  ASSERT_GE(msgs.size(), 4u);
  const Message& last = msgs.back();
  ASSERT_TRUE(last.InterruptedTurn) << "the disk copy carries the summary";
  EXPECT_TRUE(last.LocalOnly);
  ASSERT_EQ(last.InterruptedTurn->CompletedTools.size(), 1u);
  EXPECT_EQ(last.InterruptedTurn->CompletedTools[0].Name, "echo");
  EXPECT_EQ(last.InterruptedTurn->CompletedTools[0].Files, std::vector<std::string>{"notes.md"});
  // The turn's last four messages are the user message, the call, its result and the summary.
  EXPECT_EQ(msgs[msgs.size() - 4].Content, "edit the notes");
  EXPECT_FALSE(Marker(path));

  // A round whose result reads as cancelled.
  rig.server.Enqueue(testing::ScriptedTurn().ToolUse("h1", "halt", {"{}"}).StopReason("tool_use"));
  rig.server.Enqueue(testing::ScriptedTurn().End(testing::ScriptedTurn::Ending::kStall));
  // Two more requests on top of the three, the halt call and the stalled follow-up, make five.
  CancelAfter(rig, "stop it", 5);
  msgs = rig.c->History();
  ASSERT_TRUE(msgs.back().InterruptedTurn);
  EXPECT_EQ(msgs.back().InterruptedTurn->InterruptedTools, std::vector<std::string>{"halt"});

  // No output at all: the user message and the template.
  rig.server.Enqueue(testing::ScriptedTurn().End(testing::ScriptedTurn::Ending::kStall));
  // The stall comes on this turn's first request, the sixth in all, so the model produced nothing.
  CancelAfter(rig, "say nothing", 6);
  msgs = rig.c->History();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2].Content, "say nothing");
  EXPECT_TRUE(msgs.back().LocalOnly);
  EXPECT_TRUE(msgs.back().Content.empty());
  ASSERT_TRUE(msgs.back().InterruptedTurn);

  // The next turn's request carries none of the display messages.
  rig.Answer("back");
  RunTurn(rig, "continue");
  auto requests = rig.server.Requests();
  EXPECT_THAT(requests.back().body, ::testing::Not(::testing::HasSubstr(std::string(kLocalOnlyMarker))));
  // The echo round was completed, so its file name must still reach the model even though the
  // display messages are held back.
  EXPECT_THAT(requests.back().body, ::testing::HasSubstr("notes.md"));
  EXPECT_FALSE(Marker(path));
}

// The session on disk at path with an in-flight marker, as a crashed runtime leaves it.
std::string CrashedSession(const testing::TempDir& dir, const std::vector<Message>& messages, int64_t start,
                           bool commit) {
  const std::string path = (dir.Path() / "s.jsonl").string();
  store::Session s(messages);
  // The save returns an error that is true on failure, hence EXPECT_FALSE. Fatal assertions need a
  // void function, so this helper uses EXPECT throughout. The transcript is written before the
  // marker that refers to it.
  EXPECT_FALSE(saveSessionToStore(s, path, true));
  auto marker = store::BeginSessionInFlightTurn(path, start, true);
  EXPECT_TRUE(marker);
  if (commit) {
    // The digest is taken from the very messages just saved, so a later load finds the marker and
    // the transcript in agreement. Without commit the marker says only that a turn began.
    auto digest = s.ContentDigest();
    EXPECT_TRUE(digest);
    EXPECT_TRUE(store::PrepareSessionInFlightTurnCommit(path, *digest, *marker));
  }
  return path;
}

TEST(InterruptedTurnLive, ResumeSettlesTheMarker) {
  // Begins with the system prompt of testrig, as the history after Resume is compared whole with
  // this list.
  std::vector<Message> base = {Msg("system", std::string(testrig::kSystemPrompt)), Msg("user", "one"),
                               Msg("assistant", "a1")};
  {
    SCOPED_TRACE("a committed marker whose digest matches: nothing changes");
    testing::TempDir dir;
    // The marker points at message 1, "one". Since it is committed with a matching digest, "a1"
    // counts as a finished answer and must not become a display message.
    const std::string path = CrashedSession(dir, base, 1, true);
    TurnRig rig(InDir(dir));
    auto s = loadSessionFromStore(path);
    ASSERT_TRUE(s && *s);
    ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(*s, path));
    EXPECT_EQ(rig.c->History(), base);
    EXPECT_FALSE(Marker(path));
  }
  {
    SCOPED_TRACE("later turns after a stale marker: all kept, the notice");
    testing::TempDir dir;
    auto later = base;
    later.push_back(Msg("user", "two"));
    later.push_back(Msg("assistant", "a2"));
    // The marker also points at 1 but is not committed, and "two" at index 3 is a later user
    // message. Rebuilding from 1 would turn finished answers into display messages.
    const std::string path = CrashedSession(dir, later, 1, false);
    TurnRig rig(InDir(dir));
    auto s = loadSessionFromStore(path);
    ASSERT_TRUE(s && *s);
    ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(*s, path));
    EXPECT_EQ(rig.c->History(), later);
    EXPECT_FALSE(Marker(path));
    bool noticed = false;
    for (const auto& e : testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice)) {
      noticed |= e.Text ==
                 "Session recovery found completed turns after a stale interruption marker; the full WAL history was "
                 "preserved.";
    }
    EXPECT_TRUE(noticed);
  }
  {
    SCOPED_TRACE("a cut turn: its output becomes display messages, saved; a second resume changes nothing");
    testing::TempDir dir;
    auto cut = base;
    cut.push_back(Msg("user", "two"));
    cut.push_back(Msg("assistant", "partial"));
    // Index 3 is "two", the last user message, so "partial" is the output of the cut turn.
    const std::string path = CrashedSession(dir, cut, 3, false);
    {
      TurnRig rig(InDir(dir));
      auto s = loadSessionFromStore(path);
      ASSERT_TRUE(s && *s);
      ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(*s, path));
      auto h = rig.c->History();
      // Still five messages, because the partial answer is replaced in place at index 4.
      ASSERT_EQ(h.size(), 5u);
      EXPECT_TRUE(h[4].LocalOnly);
      ASSERT_TRUE(h[4].InterruptedTurn);
      EXPECT_TRUE(h[4].InterruptedTurn->DroppedPartialText);
      EXPECT_FALSE(Marker(path));
    }
    auto first = loadSessionFromStore(path);
    ASSERT_TRUE(first && *first);
    auto once = (*first)->Snapshot();
    EXPECT_TRUE(once.back().InterruptedTurn);
    // A new controller on the same folder, after the first has been destroyed, resumes the
    // repaired copy. With the marker gone there is nothing left to repair.
    TurnRig again(InDir(dir));
    ASSERT_FALSE(again.c->Lifecycle().switching().Resume(*first, path));
    auto second = loadSessionFromStore(path);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Snapshot(), once);
  }
  {
    SCOPED_TRACE("the cut turn's last save died before its revision record: still repaired");
    testing::TempDir dir;
    const std::string path = (dir.Path() / "s.jsonl").string();
    store::Session s(base);
    ASSERT_FALSE(saveSessionToStore(s, path, true));
    // The marker is set before the user message is added, so its index, 3, is one past the end of
    // the saved transcript.
    ASSERT_TRUE(store::BeginSessionInFlightTurn(path, 3, true));
    const std::string meta = store::SessionMeta(path);
    const std::string before = testing::ReadFile(meta);
    s.Add(Msg("user", "two"));
    s.Add(Msg("assistant", "partial"));
    ASSERT_FALSE(saveSessionToStore(s, path, false));
    // Puts back the metadata read before the second save. The disk now holds a transcript of five
    // messages beside metadata that knows three and still has the marker.
    testing::WriteFile(meta, before);
    TurnRig rig(InDir(dir));
    auto loaded = loadSessionFromStore(path);
    ASSERT_TRUE(loaded && *loaded);
    ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(*loaded, path));
    auto disk = loadSessionFromStore(path);
    ASSERT_TRUE(disk && *disk);
    auto h = (*disk)->Snapshot();
    ASSERT_EQ(h.size(), 5u);
    EXPECT_TRUE(h[4].InterruptedTurn);
    EXPECT_FALSE(Marker(path));
  }
}

TEST(InterruptedTurnLive, RepairThatCannotBeSavedKeepsTheMarker) {
  std::vector<Message> cut = {Msg("system", std::string(testrig::kSystemPrompt)), Msg("user", "one"),
                              Msg("assistant", "a1"), Msg("user", "two"), Msg("assistant", "partial")};
  testing::TempDir dir;
  const std::string path = CrashedSession(dir, cut, 3, false);
  {
    // Another writer holds the transcript's file lock: every save of the repair fails.
    TurnRig rig(InDir(dir));
    auto s = loadSessionFromStore(path);
    ASSERT_TRUE(s && *s);
    // Shortens the wait for the file lock, so that the saves blocked below give up quickly.
    store::ScopedSessionFileLockWait quick(std::chrono::milliseconds(50), std::chrono::milliseconds(10));
    auto held = store::lockSessionFile(path);
    ASSERT_TRUE(held);
    (void)rig.c->Lifecycle().switching().Resume(*s, path);
    // Overwriting the result destroys the lock it held, which frees the file for the rest of the
    // test.
    held = Fail(Error::New("released"));
    auto d = loadSessionFromStore(path);
    ASSERT_TRUE(d && *d);
    // The transcript on disk must be exactly the cut turn, since the marker's index still refers
    // to those messages.
    EXPECT_EQ((*d)->Snapshot(), cut);
    EXPECT_TRUE(Marker(path)) << "an unsaved repair must be retried on the next start";
  }
  // A fresh controller stands for the next start. The lock is free, so the same repair now reaches
  // the disk and the marker may go.
  TurnRig rig(InDir(dir));
  auto s = loadSessionFromStore(path);
  ASSERT_TRUE(s && *s);
  ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(*s, path));
  auto disk = loadSessionFromStore(path);
  ASSERT_TRUE(disk && *disk);
  auto h = (*disk)->Snapshot();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_TRUE(h[4].InterruptedTurn);
  EXPECT_FALSE(Marker(path));
}

}  // namespace
}  // namespace qm::control
