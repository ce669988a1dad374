/*
 * Exercises the display index kept beside a session transcript: building it from messages, loading
 * it strictly, reading message ranges and slices through it, and growing it after an append. Most
 * tests save a transcript and its index together through the fixture's Save, then change one of
 * the two files or one argument and check whether the store accepts or refuses. Two kinds of
 * refusal are told apart: an error with a fixed message, and an ok result holding false or an
 * empty value, which sends the caller to a whole write. The revision, message count and transcript
 * size tie the two files together, so the tests vary them one at a time.
 */
#include "store/display_index.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "turntext/steer_text.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::HasMessage;
using testing::IsOk;

// Takes the digest out of the result without a check, so it suits only messages that encode. The
// test with a message that cannot be encoded passes an empty Digest{} instead.
Digest DigestOf(const std::vector<provider::Message>& m) { return digestAndSizeSessionMessages(m)->digest; }

// Both paths are derived afresh on each call: the session lies in the test's own folder and the
// index path follows from the session path, so tests can damage either file without touching
// another test's.
class DisplayIndexTest : public testing::TempDirTest {
 protected:
  std::string session() const { return (dir() / "s.jsonl").string(); }
  std::string index() const { return SessionDisplayIndexPath(session()); }
  // A saved transcript with its index at the given revision.
  void Save(const std::vector<provider::Message>& m, int64_t revision) {
    // The transcript is written before its index. The append path declines an index that is older
    // than its transcript, so the other order could leave a pair that looks stale from the start.
    ASSERT_THAT(writeSessionMessages(session(), m), IsOk());
    ASSERT_THAT(refreshSessionDisplayIndex(session(), m, revision, 0, DigestOf(m)), IsOk());
  }
};

// Five messages give the turns 1,1,1,1,2. The assistant's calls, the tool result and the steer
// stay in the turn of "fix the bug"; the last user message opens turn 2.
TEST_F(DisplayIndexTest, ClassifiesTurnsSteersAndToolRounds) {
  provider::Message calls = Assistant("");
  calls.ToolCalls = {Call("a", "read"), Call("b", "grep")};
  provider::Message result = Msg("tool", "out");
  result.ToolCallID = "a";
  // A steer has the user role like a real prompt. Its wrapper text is what marks it, and without
  // that it would count as a new turn, as the plain user message after it does.
  provider::Message steer = User(std::string(turntext::kUserSteerWrapper) + "\n\nalso check the tests");
  std::vector<provider::Message> m{User("fix the bug"), calls, result, steer, User("thanks, now ship it")};
  auto idx = BuildSessionDisplayIndex(m, 3, true, DigestOf(m));
  ASSERT_TRUE(idx);
  std::vector<int64_t> turns;
  for (const auto& e : idx->Entries) turns.push_back(e.AuthoredTurn);
  EXPECT_EQ(turns, (std::vector<int64_t>{1, 1, 1, 1, 2}));
  EXPECT_TRUE(idx->Entries[0].StartsTurn);
  EXPECT_TRUE(idx->Entries[4].StartsTurn);
  EXPECT_FALSE(idx->Entries[3].StartsTurn);
  EXPECT_TRUE(idx->Entries[1].HasToolCalls);
  EXPECT_TRUE(idx->Entries[2].ToolResult);
  EXPECT_TRUE(idx->Entries[3].Steer);
  EXPECT_EQ(idx->AuthoredTurns, 2);
  EXPECT_EQ(idx->MessageCount, 5);

  // The same messages now go through the disk, so the loaded entries must equal those built in
  // memory, and the size and digest must describe the transcript file itself.
  Save(m, 3);
  auto loaded = LoadSessionDisplayIndex(index());
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Entries, idx->Entries);
  EXPECT_EQ(loaded->TranscriptSize, static_cast<int64_t>(testing::ReadFile(session()).size()));
  EXPECT_EQ(loaded->ContentDigest, hash::HexEncode(DigestOf(m)));
  // Checks the text and not just its JSON value, since the line breaks, the indent and the member
  // order are part of what the writer promises.
  const std::string text = testing::ReadFile(index());
  EXPECT_NE(text.find("\"entries\": [\n    {\n      \"index\": 0,\n      \"offset\": 0,"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"synthetic\""), std::string::npos) << "false flags are left out";
}

// The same index read from our writer's layout and from any other layout of
// the same JSON (here: compact, keys sorted) gives the same record; an entry
// that breaks the layout anywhere is still read, and its faults still found.
TEST_F(DisplayIndexTest, WrittenAndOtherLayoutsReadAlike) {
  // One message carries tool calls, an image and the local-only mark, so three optional flags
  // stand in a single entry and have to survive both layouts.
  provider::Message calls = Assistant("");
  calls.ToolCalls = {Call("a", "read")};
  calls.Images = {"data:image/png;base64,AA"};
  calls.LocalOnly = true;
  provider::Message result = Msg("tool", "out");
  result.ToolCallID = "a";
  std::vector<provider::Message> m{User("fix the bug"), calls, result, User("thanks")};
  Save(m, 7);
  auto written = LoadSessionDisplayIndex(index());
  ASSERT_THAT(written, IsOk());
  EXPECT_TRUE(written->Entries[1].HasImages && written->Entries[1].HasToolCalls && written->Entries[1].LocalOnly);
  const std::string text = testing::ReadFile(index());
  auto tree = json::Decode(text);
  ASSERT_THAT(tree, IsOk());
  testing::WriteFile(index(), tree->dump());
  auto other = LoadSessionDisplayIndex(index());
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->Entries, written->Entries);
  EXPECT_EQ(other->Revision, written->Revision);
  EXPECT_EQ(other->ContentDigest, written->ContentDigest);
  EXPECT_EQ(other->TranscriptSize, written->TranscriptSize);
  EXPECT_EQ(other->UpdatedAt, written->UpdatedAt);

  // One entry's length changed in our layout: the layout still reads, and
  // the ranges no longer add up.
  std::string broken = text;
  const size_t at = broken.find("\"length\": ");
  ASSERT_NE(at, std::string::npos);
  // The searched text `"length": ` is 10 characters long, so the added 1 lands in front of the
  // number: a length of 57 would read 157. The JSON stays valid, but entry 0 no longer ends where
  // entry 1 begins.
  broken.insert(at + 10, "1");
  testing::WriteFile(index(), broken);
  auto refused = LoadSessionDisplayIndex(index());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("has invalid range"), std::string::npos) << refused.error().Message();
}

// Each case breaks one rule. In the third, entry 0 covers bytes 0 to 2 and entry 1 starts at 3, so
// the gap is reported as 3+2. In the last, the single range is sound by itself but covers 4 of the
// 5 bytes claimed.
TEST_F(DisplayIndexTest, InvalidIndexesAreRefused) {
  const struct {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"schema_version":2})", "unsupported session display index schema 2"},
      {R"({"schema_version":1,"message_count":3,"transcript_size":4,"entries":[{"index":0,"offset":0,"length":2},{"index":1,"offset":2,"length":2}]})",
       "session display index message_count 3 does not match 2 entries"},
      {R"({"schema_version":1,"message_count":2,"transcript_size":5,"entries":[{"index":0,"offset":0,"length":2},{"index":1,"offset":3,"length":2}]})",
       "session display index entry 1 has invalid range 3+2"},
      {R"({"schema_version":1,"message_count":1,"transcript_size":5,"entries":[{"index":1,"offset":0,"length":5}]})",
       "session display index entry 0 has index 1"},
      {R"({"schema_version":1,"message_count":1,"transcript_size":5,"entries":[{"index":0,"offset":0,"length":4}]})",
       "session display index covers 4 bytes, transcript_size is 5"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(index(), c.json);
    EXPECT_THAT(LoadSessionDisplayIndex(index()), HasMessage(c.err));
  }
  // Text that is not JSON gets the decoder's own wording after a fixed prefix, so only the prefix
  // is compared.
  testing::WriteFile(index(), "{");
  auto bad = LoadSessionDisplayIndex(index());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode session display index: ")) << bad.error().Message();
  EXPECT_THAT(LoadSessionDisplayIndex(""), HasMessage("empty session display index path"));
}

TEST_F(DisplayIndexTest, RangesReadAtOffsetsAndRefuseAChangedTranscript) {
  auto m = Conversation(10);
  // Message 3 lies inside the range [2,5) read below, so its creation time has to come back
  // unchanged for the comparison to hold.
  m[3].CreatedAt = 1700000000123;
  Save(m, 1);
  auto r = LoadSessionDisplayMessageRange(session(), 2, 5);
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(r.messages, std::vector(m.begin() + 2, m.begin() + 5));
  // Ranges are half open: [2,2) is valid and empty, while [0,11) runs past the ten messages and is
  // an error.
  EXPECT_TRUE(LoadSessionDisplayMessageRange(session(), 2, 2).messages.empty());
  EXPECT_THAT(LoadSessionDisplayMessageRange(session(), 0, 11).err, HasMessage("invalid display message range [0,11)"));
  EXPECT_THAT(LoadSessionDisplayMessageRange(session(), -1, 1).err, HasMessage("invalid display message range [-1,1)"));

  // One byte from outside: every range read refuses, the next append declines.
  {
    // The inner block ends the handle's life before the transcript is read again.
    auto f = fileutil::osfile::OpenAppend(session(), 0600, false);
    ASSERT_THAT(f->WriteAll("x"), IsOk());
  }
  // Message 0 itself is untouched, yet its read is refused, because the size of the whole
  // transcript is compared with the index.
  r = LoadSessionDisplayMessageRange(session(), 0, 1);
  EXPECT_THAT(r.err, HasMessage("display index transcript size changed"));
  ASSERT_TRUE(r.index) << "the index comes back with later errors";
  EXPECT_EQ(r.index->Revision, 1);
  auto more = Conversation(12);
  // Base count 10 and revision 1 both match the saved index, so the decline comes from the changed
  // transcript and not from the arguments.
  auto appended = appendSessionDisplayReadModel(session(), more, 10, 1);
  ASSERT_THAT(appended, IsOk());
  EXPECT_FALSE(*appended);
  // Passing false says that nothing was appended. Settling then leaves a transcript with all
  // twelve messages, and the base count of -1 tells the refresh that there are no earlier entries
  // to extend. The range read of [0,12) below confirms both files.
  auto settled = settleDisplayReadModel(session(), more, false, 10);
  EXPECT_TRUE(settled.settled);
  EXPECT_EQ(settled.base_count, -1);
  ASSERT_THAT(refreshSessionDisplayIndex(session(), more, 2, settled.base_count, DigestOf(more)), IsOk());
  r = LoadSessionDisplayMessageRange(session(), 0, 12);
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(r.messages, more);

  // A line whose bytes were changed in place is caught by its line feed or its decoding.
  std::string text = testing::ReadFile(session());
  // An entry's length includes its line feed, so Offset + Length - 1 is that byte. Putting a space
  // there keeps the file size the same, which gets past the size check and reaches the check on
  // the line itself.
  text[r.index->Entries[4].Offset + r.index->Entries[4].Length - 1] = ' ';
  testing::WriteFile(session(), text);
  EXPECT_THAT(LoadSessionDisplayMessageRange(session(), 4, 5).err,
              HasMessage("display message 4 is not newline terminated"));
}

// The fields come from the start of the index alone, and the transcript is
// read from its start in slices, each with its first position; a transcript
// that is not what the fields say (a line more, a changed size) is refused.
TEST_F(DisplayIndexTest, TranscriptReadsInSlicesAgainstTheIndexFields) {
  auto m = Conversation(11);
  m[4].Images = {"data:image/png;base64,AAAA"};
  Save(m, 3);
  auto whole = LoadSessionDisplayIndex(index());
  ASSERT_THAT(whole, IsOk());
  // The head gives the fields with no entries, and they must agree with those of the full load.
  auto head = LoadSessionDisplayIndexHead(index());
  ASSERT_THAT(head, IsOk());
  EXPECT_TRUE(head->Entries.empty());
  EXPECT_EQ(head->Revision, 3);
  EXPECT_TRUE(head->RevisionKnown);
  EXPECT_EQ(head->ContentDigest, whole->ContentDigest);
  EXPECT_EQ(head->MessageCount, 11);
  EXPECT_EQ(head->TranscriptSize, whole->TranscriptSize);
  EXPECT_EQ(head->AuthoredTurns, whole->AuthoredTurns);

  // Reads with slices of four and returns the reader's verdict together with the messages
  // collected so far. The start positions are added to the caller's list, which is why it is
  // cleared between runs.
  auto readAll = [&](const SessionDisplayIndex& fields, std::vector<int64_t>* starts) {
    std::vector<provider::Message> got;
    auto r = ReadSessionTranscriptInSlices(session(), fields, 4,
                                           [&](std::vector<provider::Message>& slice, int64_t from) -> Result<bool> {
                                             starts->push_back(from);
                                             got.insert(got.end(), slice.begin(), slice.end());
                                             return true;
                                           });
    return std::make_pair(r, got);
  };
  std::vector<int64_t> starts;
  auto [read, got] = readAll(*head, &starts);
  ASSERT_THAT(read, IsOk());
  EXPECT_TRUE(*read);
  EXPECT_EQ(got, m);
  // Eleven messages in slices of four start at 0, 4 and 8; the last slice holds the remaining
  // three.
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 4, 8}));

  // A reader that stops is told so.
  auto stopped = ReadSessionTranscriptInSlices(
      session(), *head, 4, [](std::vector<provider::Message>&, int64_t) -> Result<bool> { return false; });
  ASSERT_THAT(stopped, IsOk());
  EXPECT_FALSE(*stopped);

  // Fields that count one message more than the transcript holds, or a
  // transcript grown by a line from outside: refused.
  SessionDisplayIndex more = *head;
  more.MessageCount = 12;
  starts.clear();
  // The refusal is an ok result that holds false, not an error, so it can be dereferenced here.
  EXPECT_FALSE(*readAll(more, &starts).first);
  const std::string extra = *EncodeTranscriptLine(User("from outside")) + "\n";
  {
    auto f = fileutil::osfile::OpenAppend(session(), 0600, false);
    ASSERT_THAT(f->WriteAll(extra), IsOk());
  }
  starts.clear();
  EXPECT_FALSE(*readAll(*head, &starts).first);
  SessionDisplayIndex grown = *head;
  // With the size corrected, the byte check agrees again, and the message count is what gives the
  // extra line away.
  grown.TranscriptSize += static_cast<int64_t>(extra.size());
  starts.clear();
  EXPECT_FALSE(*readAll(grown, &starts).first) << "a line more than the fields count";

  // An index not laid out as written here still gives its fields, read whole.
  auto tree = json::Decode(testing::ReadFile(index()));
  ASSERT_THAT(tree, IsOk());
  testing::WriteFile(index(), tree->dump());
  auto compact = LoadSessionDisplayIndexHead(index());
  ASSERT_THAT(compact, IsOk());
  EXPECT_EQ(compact->MessageCount, 11);
  EXPECT_TRUE(compact->Entries.empty());
}

TEST_F(DisplayIndexTest, AppendExtendsTranscriptAndIndex) {
  auto m = Conversation(4);
  Save(m, 5);
  // The pause gives the append a later file time than the saved index, so the two states differ in
  // time as well as in content.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto more = Conversation(6);
  auto appended = appendSessionDisplayReadModel(session(), more, 4, 5);
  ASSERT_THAT(appended, IsOk());
  ASSERT_TRUE(*appended);
  // Passing true says that the append took place, so the base count stays 4 and the refresh can
  // add two entries to the four it has.
  auto settled = settleDisplayReadModel(session(), more, true, 4);
  EXPECT_EQ(settled.base_count, 4);
  ASSERT_THAT(refreshSessionDisplayIndex(session(), more, 6, 4, DigestOf(more)), IsOk());
  auto idx = LoadSessionDisplayIndex(index());
  ASSERT_THAT(idx, IsOk());
  EXPECT_EQ(idx->Revision, 6);
  // An extended index has to match one built from scratch; otherwise later range reads would
  // depend on how the index came about.
  EXPECT_EQ(idx->Entries, BuildSessionDisplayIndex(more, 6, true, DigestOf(more))->Entries);
  EXPECT_EQ(testing::ReadFile(session()), [&] {
    std::string all;
    for (const auto& x : more) all += *EncodeTranscriptLine(x) + "\n";
    return all;
  }());

  // Declines: wrong base revision, wrong count, base 0, and an index older than the transcript.
  EXPECT_FALSE(*appendSessionDisplayReadModel(session(), Conversation(8), 6, 5));
  EXPECT_FALSE(*appendSessionDisplayReadModel(session(), Conversation(8), 5, 6));
  EXPECT_FALSE(*appendSessionDisplayReadModel(session(), Conversation(8), 0, 6));
  ASSERT_THAT(fileutil::osfile::TouchNow(session()), IsOk());
  auto old = std::filesystem::last_write_time(index());
  // Count and revision are both right in the last call. The index is set ten seconds back behind a
  // freshly touched transcript, so the file times alone cause the decline.
  std::filesystem::last_write_time(index(), old - std::chrono::seconds(10));
  EXPECT_FALSE(*appendSessionDisplayReadModel(session(), Conversation(8), 6, 6));
}

TEST_F(DisplayIndexTest, AFailedAppendLeavesTheTranscriptAsItWas) {
  auto m = Conversation(2);
  Save(m, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string before = testing::ReadFile(session());
  auto more = Conversation(3);
  provider::Message bad = Assistant("x");
  // Message 2 encodes and message 3 does not. The append must fail as a whole, so the unchanged
  // transcript shows that message 2 was not left behind on disk.
  bad.ResponsesItems = {"{not json"};
  more.push_back(bad);
  auto r = appendSessionDisplayReadModel(session(), more, 2, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("encode session display message 3: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(testing::ReadFile(session()), before);
  EXPECT_FALSE(BuildSessionDisplayIndex(more, 1, true, Digest{}));
  EXPECT_THAT(refreshSessionDisplayIndex(session(), more, 2, 0, Digest{}), HasMessage("encode session display index"));
}

TEST_F(DisplayIndexTest, ExtensionNeedsTheNextRevisionAndTheSameCount) {
  auto m = Conversation(3);
  Save(m, 2);
  auto more = Conversation(5);
  // The stored index has revision 2 and three messages. Revision 3 on base 3 follows it; revision
  // 4 skips one, and base 2 disagrees with the count.
  EXPECT_TRUE(extendSessionDisplayIndex(index(), more, 3, 3, DigestOf(more)));
  EXPECT_FALSE(extendSessionDisplayIndex(index(), more, 4, 3, DigestOf(more)));
  EXPECT_FALSE(extendSessionDisplayIndex(index(), more, 3, 2, DigestOf(more)));
  // A refresh that cannot extend builds in full.
  ASSERT_THAT(refreshSessionDisplayIndex(session(), more, 9, 3, DigestOf(more)), IsOk());
  EXPECT_EQ(LoadSessionDisplayIndex(index())->MessageCount, 5);
}

// Entries added in place leave exactly the document a whole write of the
// same index gives, in the two-space layout of the standard encoding; a file
// that is not as the caller last wrote it, or whose fields change width, is
// left for a whole write.
TEST_F(DisplayIndexTest, InPlaceExtensionGivesTheWholeWritesDocument) {
  // The index records when it was updated. With the clock held still, the in-place and the whole
  // write carry the same time and can be compared byte by byte.
  FakeClock clock;
  ScopedDefaultClock pinned(clock);
  // Lines of about 200 bytes: the fields keep their width from 20 to 30 messages.
  std::vector<provider::Message> all;
  for (int i = 0; i < 30; ++i) {
    all.push_back(i % 2 == 0 ? User("question " + std::to_string(i) + std::string(180, 'q'))
                             : Assistant("answer " + std::to_string(i) + std::string(180, 'a')));
  }
  // Messages 21 and 22 fall in the added part, so a steer and a tool call pass through the
  // in-place path and not through the first whole write.
  all[21] = User(std::string(turntext::kUserSteerWrapper) + "\n\nand the <docs> & tests");
  all[22].ToolCalls = {Call("c1", "read")};
  const std::vector<provider::Message> first(all.begin(), all.begin() + 20);
  const std::vector<provider::Message> added(all.begin() + 20, all.end());
  auto base = writeSessionDisplayIndexFile(index(), *BuildSessionDisplayIndex(first, 4, true, DigestOf(first)));
  ASSERT_THAT(base, IsOk());
  // Decoding with the member order kept and encoding again with two spaces must give back the same
  // text, or the file is not in the standard layout.
  auto canonical = [](const std::string& text) {
    auto tree = json::DecodeOrdered(text);
    return tree ? *json::EncodeIndent(*tree, "", "  ") + "\n" : std::string("not json");
  };
  EXPECT_EQ(canonical(testing::ReadFile(index())), testing::ReadFile(index()));

  auto grown = extendSessionDisplayIndexInPlace(index(), *base, added, 5, DigestOf(all));
  ASSERT_THAT(grown, IsOk());
  ASSERT_TRUE(grown->has_value());
  // Read before the whole write below replaces the same file.
  const std::string in_place = testing::ReadFile(index());
  const auto whole = *BuildSessionDisplayIndex(all, 5, true, DigestOf(all));
  ASSERT_THAT(writeSessionDisplayIndexFile(index(), whole), IsOk());
  EXPECT_EQ(in_place, testing::ReadFile(index()));
  EXPECT_EQ(LoadSessionDisplayIndex(index())->Entries, whole.Entries);
  EXPECT_EQ((*grown)->file_size, static_cast<int64_t>(in_place.size()));

  // Declined, nothing written: a revision that does not follow, a file
  // changed since, fields that grow a digit (message_count 30 -> 100).
  auto again = writeSessionDisplayIndexFile(index(), whole);
  ASSERT_THAT(again, IsOk());
  const auto more = Conversation(100, 30);
  // The index is at revision 5 with 30 messages. Revision 7 skips one; revision 6 in the next call
  // does follow, but the message count would go from two digits to three and shift the text after
  // it.
  EXPECT_FALSE(*extendSessionDisplayIndexInPlace(index(), *again, more, 7, DigestOf(all)));
  EXPECT_FALSE(*extendSessionDisplayIndexInPlace(index(), *again, more, 6, DigestOf(all)));
  const std::vector<provider::Message> one(more.begin(), more.begin() + 1);
  DisplayIndexFile stale = *again;
  // A size one byte off stands for a file that was changed after the caller last wrote it.
  stale.file_size += 1;
  EXPECT_FALSE(*extendSessionDisplayIndexInPlace(index(), stale, one, 6, DigestOf(all)));
  EXPECT_EQ(testing::ReadFile(index()), in_place);
  // The accepted case beside the refusals: the true file record, the next revision, and a count
  // going from 30 to 31, which keeps its two digits.
  EXPECT_TRUE(*extendSessionDisplayIndexInPlace(index(), *again, one, 6, DigestOf(all)));
}

}  // namespace
}  // namespace qm::store
