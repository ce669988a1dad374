#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/session.h"
#include "store/store_internal.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::IsOk;

std::vector<nlohmann::json> Records(const std::string& session) {
  std::vector<nlohmann::json> out;
  const std::string text = testing::ReadFile(SessionEventLog(session));
  for (auto line : text::Split(text, "\n")) {
    if (!text::TrimSpace(line).empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

size_t Lines(const std::string& transcript) {
  const std::string text = testing::ReadFile(transcript);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class StepsTest : public testing::TempDirTest {
 protected:
  std::string session() const { return (dir() / "s.jsonl").string(); }
  // Every step a write takes, by name.
  std::vector<std::string> stepsOf(const std::function<void()>& f) {
    std::vector<std::string> steps;
    ScopedWriteSteps record([&](std::string_view step, std::string_view) { steps.emplace_back(step); });
    f();
    return steps;
  }
};

// A step costs one record in the event log and nothing else, its sync left
// to its group; a load then finds it; the next save syncs it first and writes
// the rest (the transcript, the revision) without logging the step again,
// and records the revision its last record carries.
TEST_F(StepsTest, AStepIsOneRecordThatTheNextSaveSyncsAndCompletes) {
  const std::string T = session();
  auto s = std::make_shared<Session>(Conversation(3));
  ASSERT_THAT(s->Save(T), IsOk());
  const std::string transcript = testing::ReadFile(T);
  const std::string meta = testing::ReadFile(SessionMeta(T));

  s->Add(User("question 3"));
  s->Add(Assistant("answer 4"));
  std::vector<std::string> steps = stepsOf([&] {
    auto r = s->AppendSteps(T);
    ASSERT_TRUE(r.has_value());
    ASSERT_THAT(*r, IsOk());
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"event-append", "event-appended"})) << text::Join(steps, ",");
  EXPECT_TRUE(s->UnsyncedStepsSince().has_value());
  EXPECT_EQ(testing::ReadFile(T), transcript) << "the transcript waits for the next save";
  EXPECT_EQ(testing::ReadFile(SessionMeta(T)), meta);
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), s->Snapshot()) << "what a process started after a kill finds";

  // Nothing new: nothing written.
  EXPECT_TRUE(stepsOf([&] { ASSERT_THAT(*s->AppendSteps(T), IsOk()); }).empty());
  // Another step, then a save with one message more than the steps hold:
  // the steps are synced before anything of the save is written.
  s->Add(User("question 5"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  s->Add(Assistant("answer 6"));
  steps = stepsOf([&] { ASSERT_THAT(s->Save(T), IsOk()); });
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "synced") << text::Join(steps, ",");
  EXPECT_FALSE(s->UnsyncedStepsSince().has_value());
  auto records = Records(T);
  ASSERT_EQ(records.size(), 4u);
  const std::vector<int64_t> from = {0, 3, 5, 6};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].value("message_index", int64_t{0}), from[i]) << i;
    EXPECT_EQ(records[i].value("revision", int64_t{0}), static_cast<int64_t>(i + 1)) << "one revision a record";
  }
  auto m = LoadBranchMeta(T);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->meta.Revision, 4);
  EXPECT_EQ(m->meta.ContentDigest, *ContentDigestForMessages(s->Snapshot()));
  loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), s->Snapshot());
  EXPECT_FALSE((*loaded)->eventLogDamaged());
  EXPECT_EQ(Lines(T), 7u);

  // A save right after a step has nothing to log: the revision recorded is
  // the step's, and the step's sync is the save's.
  s->Add(User("question 7"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  steps = stepsOf([&] { ASSERT_THAT(s->Save(T), IsOk()); });
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "synced") << text::Join(steps, ",");
  EXPECT_FALSE(s->UnsyncedStepsSince().has_value());
  records = Records(T);
  ASSERT_EQ(records.size(), 5u);
  m = LoadBranchMeta(T);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->meta.Revision, records.back().value("revision", int64_t{0}));
  EXPECT_EQ(Lines(T), 8u);
}

// Where an append cannot stand for the change, nothing is written and the
// caller saves: a session never saved here, one changed in place since its
// save. A session loaded from the files a save left stands for that save,
// until another writer changes them.
TEST_F(StepsTest, OnlyPureAppendsOntoTheFilesASaveLeftAreSteps) {
  const std::string T = session();
  auto fresh = std::make_shared<Session>(Conversation(2));
  EXPECT_FALSE(fresh->AppendSteps(T).has_value());
  EXPECT_FALSE(std::filesystem::exists(SessionEventLog(T)));

  ASSERT_THAT(fresh->Save(T), IsOk());
  fresh->Add(User("question 2"));
  fresh->Rewrite(Conversation(3, 10), "cut");
  const size_t before = Records(T).size();
  EXPECT_FALSE(fresh->AppendSteps(T).has_value());
  EXPECT_EQ(Records(T).size(), before);
  ASSERT_THAT(fresh->SaveRewrite(T), IsOk());
  fresh->Add(User("question 13"));
  EXPECT_TRUE(fresh->AppendSteps(T).has_value()) << "the rewrite's save is a base again";

  const std::string U = (dir() / "loaded.jsonl").string();
  ASSERT_THAT(std::make_shared<Session>(Conversation(2))->Save(U), IsOk());
  auto loaded = LoadSession(U);
  auto other = LoadSession(U);
  ASSERT_THAT(loaded, IsOk());
  ASSERT_THAT(other, IsOk());
  (*loaded)->Add(User("question 2"));
  const size_t logged = Records(U).size();
  auto step = (*loaded)->AppendSteps(U);
  ASSERT_TRUE(step.has_value());
  ASSERT_THAT(*step, IsOk());
  EXPECT_EQ(Records(U).size(), logged + 1);
  auto reread = LoadSession(U);
  ASSERT_THAT(reread, IsOk());
  EXPECT_EQ((*reread)->Snapshot(), (*loaded)->Snapshot());
  ASSERT_THAT((*loaded)->Save(U), IsOk()) << "the next save completes the step";
  EXPECT_EQ(Lines(U), 3u);
  // The log changed since the other load: its append would hide that writer.
  (*other)->Add(User("question 2, elsewhere"));
  EXPECT_FALSE((*other)->AppendSteps(U).has_value());
  EXPECT_EQ(Records(U).size(), logged + 1);
}

// Several steps between two saves (the acknowledged input, then the
// model's answer): the save after them still extends the display index in
// place, as it would after one, instead of building it again from every
// message.
TEST_F(StepsTest, TheSaveAfterSeveralStepsExtendsTheDisplayIndexInPlace) {
  for (const bool loaded : {false, true}) {
    const std::string T = (dir() / (loaded ? "loaded.jsonl" : "saved.jsonl")).string();
    auto s = std::make_shared<Session>(Conversation(3));
    ASSERT_THAT(s->Save(T), IsOk());
    if (loaded) {
      auto l = LoadSession(T);
      ASSERT_THAT(l, IsOk());
      s = *l;
    }
    const std::string index = SessionDisplayIndexPath(T);
    struct stat before {};
    ASSERT_EQ(::stat(index.c_str(), &before), 0);
    s->Add(User("question 3"));
    ASSERT_THAT(*s->AppendSteps(T), IsOk());
    s->Add(Assistant("answer 4"));
    ASSERT_THAT(*s->AppendSteps(T), IsOk());
    ASSERT_THAT(s->Save(T), IsOk());
    struct stat after {};
    ASSERT_EQ(::stat(index.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << (loaded ? "loaded" : "saved") << ": written whole again";
    auto idx = LoadSessionDisplayIndex(index);
    ASSERT_THAT(idx, IsOk());
    EXPECT_EQ(idx->MessageCount, 5);
    auto m = LoadBranchMeta(T);
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(idx->Revision, m->meta.Revision);
    auto range = LoadSessionDisplayMessageRange(T, 3, 5);
    ASSERT_FALSE(range.err) << range.err.Message();
    ASSERT_EQ(range.messages.size(), 2u);
    EXPECT_EQ(range.messages[1].Content, "answer 4");
  }
}

// The steps are this session's own writing: a rewrite of them (a cancelled
// turn cut back) replaces them without a conflict, and so does a snapshot
// save of more appends.
TEST_F(StepsTest, ARewriteAfterStepsIsNoConflict) {
  const std::string T = session();
  auto s = std::make_shared<Session>(Conversation(3));
  ASSERT_THAT(s->Save(T), IsOk());
  s->Add(User("question 3"));
  s->Add(Assistant("answer 4"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  std::vector<provider::Message> cut = Conversation(3);
  cut.push_back(User("question 3, cut"));
  s->Rewrite(cut, "interrupted turn");
  ASSERT_THAT(s->SaveRewrite(T), IsOk());
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), cut);

  auto other = std::make_shared<Session>(Conversation(2));
  const std::string U = (dir() / "u.jsonl").string();
  ASSERT_THAT(other->Save(U), IsOk());
  other->Add(User("question 2"));
  ASSERT_THAT(*other->AppendSteps(U), IsOk());
  other->Add(Assistant("answer 3"));
  // Past the footprint's shortcut: the full comparison with the disk.
  other->Add(Assistant("answer 4"));
  ASSERT_THAT(other->SaveRewrite(U), IsOk());
  loaded = LoadSession(U);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), other->Snapshot());
}

// A change in place after a step (a call's resolution) rides with the next
// save, and the steps go on being appends; a list replaced or cut after a
// step makes the next one a save.
TEST_F(StepsTest, ChangesInPlaceWaitForTheSaveAndACutEndsTheAppends) {
  const std::string T = session();
  auto s = std::make_shared<Session>(Conversation(3));
  ASSERT_THAT(s->Save(T), IsOk());
  provider::Message call = Assistant("running it");
  call.ToolCalls = {Call("c1", "bash")};
  s->Add(call);
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  provider::ToolCall resolved = Call("c1", "bash");
  resolved.ResolvedName = "bash";
  resolved.ResolvedReadOnly = true;
  ASSERT_TRUE(s->UpdateToolCallResolution(resolved));
  provider::Message result = Msg("tool", "done");
  result.ToolCallID = "c1";
  result.Name = "bash";
  s->Add(result);
  std::vector<std::string> steps = stepsOf([&] {
    auto r = s->AppendSteps(T);
    ASSERT_TRUE(r.has_value()) << "still an append";
    ASSERT_THAT(*r, IsOk());
  });
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "event-appended"), 1) << text::Join(steps, ",");
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  ASSERT_EQ((*loaded)->Len(), 5u) << "both steps are on disk";
  ASSERT_THAT(s->Save(T), IsOk());
  loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), s->Snapshot()) << "the save brings the resolution";

  s->Add(User("question 5"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  s->Replace(Conversation(2));
  s->Add(User("question 2"));
  EXPECT_FALSE(s->AppendSteps(T).has_value()) << "after a cut";
}

// Steps are synced in groups: the steps of the next kStepSyncGroup ride on
// the first one's group, the first step written after the group is due syncs
// them all, and SyncSteps syncs what is left, once.
TEST_F(StepsTest, StepsAreSyncedInGroups) {
  const std::string T = session();
  auto s = std::make_shared<Session>(Conversation(3));
  ASSERT_THAT(s->Save(T), IsOk());
  auto synced = [](const std::vector<std::string>& steps) { return std::count(steps.begin(), steps.end(), "synced"); };
  s->Add(User("question 3"));
  EXPECT_EQ(synced(stepsOf([&] { ASSERT_THAT(*s->AppendSteps(T), IsOk()); })), 0);
  const auto since = s->UnsyncedStepsSince();
  ASSERT_TRUE(since.has_value());
  s->Add(Assistant("answer 4"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  EXPECT_EQ(s->UnsyncedStepsSince(), since) << "the group is the first unsynced step's";
  // Sleeping here makes the group due, whatever the load: no timing is measured.
  std::this_thread::sleep_until(*since + kStepSyncGroup);
  s->Add(User("question 5"));
  EXPECT_EQ(synced(stepsOf([&] { ASSERT_THAT(*s->AppendSteps(T), IsOk()); })), 1);
  EXPECT_FALSE(s->UnsyncedStepsSince().has_value());

  s->Add(Assistant("answer 6"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  EXPECT_EQ(synced(stepsOf([&] { ASSERT_THAT(s->SyncSteps(), IsOk()); })), 1);
  EXPECT_TRUE(stepsOf([&] { ASSERT_THAT(s->SyncSteps(), IsOk()); }).empty()) << "nothing left to sync";
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), s->Snapshot());
}

// The log a session's steps go to stays open between them; a log that is no
// longer the one its last step left (replaced under the same name, saved by
// another writer, gone) takes no step, neither the file now named nor the
// one still open. Only one that is unchanged still takes them.
TEST_F(StepsTest, ALogChangedBetweenTwoStepsTakesNoStep) {
  namespace fs = std::filesystem;
  struct change {
    const char* name;
    std::function<void(const std::string& T)> apply;
  };
  std::vector<provider::Message> rival_saved;
  const change changes[] = {
      {"replaced by a copy", [](const std::string& T) {
         const std::string log = SessionEventLog(T);
         fs::copy_file(log, log + ".copy");
         fs::rename(log + ".copy", log);
       }},
      {"saved by another writer", [&](const std::string& T) {
         auto rival = LoadSession(T);
         ASSERT_THAT(rival, IsOk());
         (*rival)->Add(User("from elsewhere"));
         ASSERT_THAT((*rival)->Save(T), IsOk());
         rival_saved = (*rival)->Snapshot();
       }},
      {"removed", [](const std::string& T) { fs::remove(SessionEventLog(T)); }},
      {"unchanged", [](const std::string&) {}},
  };
  auto sizeOf = [](const std::string& p) -> int64_t { return fs::exists(p) ? int64_t(fs::file_size(p)) : -1; };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string T = (dir() / (std::string("s-") + std::to_string(&c - changes) + ".jsonl")).string();
    const std::string log = SessionEventLog(T);
    auto s = std::make_shared<Session>(Conversation(3));
    ASSERT_THAT(s->Save(T), IsOk());
    s->Add(User("question 3"));
    ASSERT_THAT(*s->AppendSteps(T), IsOk());
    ASSERT_TRUE(s->UnsyncedStepsSince().has_value()) << "the log is held open for the next step";
    // The file the first step went to, through a second name that stays with it.
    fs::create_hard_link(log, log + ".first");
    c.apply(T);
    const int64_t first_size = sizeOf(log + ".first"), named_size = sizeOf(log);

    s->Add(Assistant("answer 4"));
    auto step = s->AppendSteps(T);
    const bool unchanged = std::string_view(c.name) == "unchanged";
    EXPECT_EQ(step.has_value(), unchanged);
    if (unchanged) {
      ASSERT_THAT(*step, IsOk());
      EXPECT_GT(sizeOf(log), named_size);
    } else {
      EXPECT_EQ(sizeOf(log + ".first"), first_size) << "the file held open took nothing";
      EXPECT_EQ(sizeOf(log), named_size) << "the file named took nothing";
    }
    fs::remove(log + ".first");
    if (!rival_saved.empty()) {
      auto loaded = LoadSession(T);
      ASSERT_THAT(loaded, IsOk());
      EXPECT_EQ((*loaded)->Snapshot(), rival_saved) << "the other writer's save stands alone";
      rival_saved.clear();
      continue;
    }
    ASSERT_THAT(s->Save(T), IsOk());
    auto loaded = LoadSession(T);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ((*loaded)->Snapshot(), s->Snapshot());
  }
}

// A log cut in the middle of a step's record loads as what came before it,
// and the next save repairs it.
TEST_F(StepsTest, AStepCutByAKillLosesOnlyItself) {
  const std::string T = session();
  auto s = std::make_shared<Session>(Conversation(3));
  ASSERT_THAT(s->Save(T), IsOk());
  s->Add(User("question 3"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  const auto kept = s->Snapshot();
  s->Add(Assistant("answer 4"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  const std::string log = SessionEventLog(T);
  const auto size = std::filesystem::file_size(log);
  std::filesystem::resize_file(log, size - 20);

  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), kept);
  (*loaded)->Add(Assistant("answer again"));
  ASSERT_THAT((*loaded)->Save(T), IsOk());
  auto again = LoadSession(T);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->Snapshot(), (*loaded)->Snapshot());
  EXPECT_FALSE((*again)->eventLogDamaged());
}

}  // namespace
}  // namespace qm::store
