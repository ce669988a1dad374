/*
 * Drives the session event log through real files in a temporary directory: records are built in
 * memory or by the appending calls, put on disk, then replayed, probed, repaired or loaded, and
 * the outcome is compared with the messages that went in. Small builders make the record lines,
 * and a fixture gives the session path and the log path derived from it. Replay and the limit
 * checks work on the log's own path, while the writers, the probe, the repair and the index take
 * the session path, so a test has to pass the right one. Several tests rewrite the same log
 * between steps, and later steps may rely on side files that earlier ones left.
 */
#include "store/eventlog.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "store/identity.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::HasMessage;
using testing::IsOk;

// Gives a record as it stands in the log: the encoder returns the bare JSON object, so the line
// feed is added here. EXPECT is used because the ASSERT macros can't be used in a function that
// returns a value.
std::string Line(const sessionEvent& e) {
  auto s = encodeSessionEvent(e);
  EXPECT_THAT(s, IsOk());
  return *s + "\n";
}

// Builds a replace record with a fixed creation time, so that encoding the same messages twice
// gives the same bytes and tests can compare files and offsets exactly. The time is not the epoch,
// which would count as unset. Revision stays 0.
sessionEvent Replace(std::vector<provider::Message> m) {
  sessionEvent e;
  e.Type = "replace";
  e.Messages = std::move(m);
  e.CreatedAt = Time(std::chrono::seconds(1700000000));
  return e;
}

// Reuses Replace for the messages and the fixed time, then changes the type. The index must equal
// the number of messages already replayed before this record, for example 3 after a replace with
// three messages.
sessionEvent Append(int64_t index, std::vector<provider::Message> m) {
  sessionEvent e = Replace(std::move(m));
  e.Type = "append";
  e.MessageIndex = index;
  return e;
}

// The session file itself need not exist: most tests only use its path to derive the names of the
// log, the index and the damaged file. Both paths are computed anew on each call and lie in the
// test's own temporary directory.
class EventLogTest : public testing::TempDirTest {
 protected:
  std::string session() const { return (dir() / "s.jsonl").string(); }
  std::string log() const { return SessionEventLog(session()); }
};

TEST_F(EventLogTest, ReplayAppliesReplaceThenInPlaceAppends) {
  const std::string first = Line(Replace(Conversation(3)));
  testing::WriteFile(log(), first + Line(Append(3, Conversation(2, 3))));
  auto r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Messages, Conversation(5));
  EXPECT_EQ(r->Records, 2);
  EXPECT_FALSE(r->Damaged);
  // The valid offset is the end of the last record's JSON, not of its line. The line feed after it
  // is left outside, which is why the repair test sees a preserved tail that begins with a line
  // feed.
  EXPECT_EQ(r->ValidOffset, r->Size - 1) << "the offset stops before the last line feed";

  // The append claims index 2 while three messages are held. Such a mismatch is treated as damage
  // and not as an error: replay succeeds, keeps the three messages of the first record and doesn't
  // count the second one.
  testing::WriteFile(log(), first + Line(Append(2, Conversation(2, 3))));
  r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Messages.size(), 3u);
  EXPECT_EQ(r->Records, 1);
  EXPECT_TRUE(r->Damaged);
  EXPECT_EQ(r->ValidOffset, static_cast<int64_t>(first.size()) - 1);
}

// Records in the writer's form are read in one pass, anything else by the
// general reader; a mixed log reads the same either way, and an append the
// one-pass reader gives up on halfway leaves nothing of it behind.
TEST_F(EventLogTest, UsualAndUnusualRecordsReplayAlike) {
  provider::Message receipt = Assistant("with a receipt");
  receipt.DecisionReceipt = provider::DecisionReceipt{"d", "tool", "bash", "ls", "allow"};
  provider::Message shell = Msg("tool", "out");
  shell.ToolExecution = provider::ToolExecution{};
  shell.ToolExecution->ExitCode = 2;
  std::vector<provider::Message> want = Conversation(3);
  // The same fields as a normal append, but with the keys in another order and the type and schema
  // after the messages, so a reader can't rely on having seen the header before the messages.
  const std::string reordered =
      R"({"messages":[{"content":"question 3","role":"user"}],"type":"append","message_index":3,"schema_version":1})"
      "\n";
  want.push_back(User("question 3"));
  want.push_back(receipt);
  want.push_back(shell);
  // The last append starts at 4 because the replace gives three messages and the reordered record
  // one more. Its index only fits if the record between them was really applied.
  testing::WriteFile(log(), Line(Replace(Conversation(3))) + reordered + Line(Append(4, {receipt, shell})));
  auto r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Messages, want);
  EXPECT_EQ(r->Records, 3);
  EXPECT_FALSE(r->Damaged);

  // Cut inside its second message: the first one read in place is taken back.
  const std::string first = Line(Replace(Conversation(3)));
  const std::string cut = Line(Append(3, Conversation(2, 3)));
  // Drops the last 12 bytes, line feed included, so the record's object is never closed. Replay
  // must fall back to exactly the three messages of the first record.
  testing::WriteFile(log(), first + cut.substr(0, cut.size() - 12));
  r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Messages, Conversation(3));
  EXPECT_TRUE(r->Damaged);
  EXPECT_EQ(r->ValidOffset, static_cast<int64_t>(first.size()) - 1);
}

// The digest replay takes from the log's own text is the one the messages
// encode to, and it is given only for text exactly as the writer writes it.
TEST_F(EventLogTest, TheReplayDigestIsTheMessagesDigest) {
  auto digestOf = [](const std::vector<provider::Message>& m) { return digestAndSizeSessionMessages(m).value(); };
  auto same = [](const DigestAndSize& a, const DigestAndSize& b) { return a.digest == b.digest && a.size == b.size; };
  // The text mixes characters that a JSON encoder may escape in different ways: quotes, angle
  // brackets, an ampersand, a line feed, tabs, U+2028, a non-ASCII letter and a control byte. The
  // digest only agrees if the log's text and the storage encoding treat them all alike.
  provider::Message rich = User("a \"quoted\" <tag> & more\n\ttabbed \xe2\x80\xa8 caf\xc3\xa9 \x01", 1700000000123);
  rich.Images = {"data:image/png;base64,AAA"};
  rich.Edited = true;
  rich.Original = "before";
  provider::Message calls = Assistant("calls");
  calls.ToolCalls = {Call("c1", "bash"), Call("c2")};
  calls.ToolCalls[0].Added = 2;
  calls.ToolCalls[0].ResolvedReadOnly = false;
  provider::Message shell = Msg("tool", "out", 5);
  shell.ToolExecution = provider::ToolExecution{};
  shell.ToolExecution->ExitCode = 0;
  shell.ToolExecution->DiagnosticLines = {3};
  std::vector<provider::Message> want = {rich, calls};
  // Spreads the history over two records, so the digest has to carry on from the replace into the
  // append: two messages first, then the third at index 2.
  testing::WriteFile(log(), Line(Replace(want)) + Line(Append(2, {shell})));
  want.push_back(shell);
  auto r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Messages, want);
  ASSERT_TRUE(r->Digest) << "the writer's own records";
  EXPECT_TRUE(same(*r->Digest, digestOf(want)));

  // Read the same, written otherwise: the digest, when given, still agrees.
  const std::string head = R"({"schema_version":1,"type":"replace","messages":[)";
  // Each entry is readable as one message but departs from the writer's text, by a space, key
  // order, a needless escape, an empty or default field, or a byte that is not valid UTF-8.
  // Hashing such text would not give the digest of the message encoded again, so replay has to
  // withhold it.
  const std::string otherwise[] = {
      R"({"role":"user", "content":"blank"})",
      R"({"content":"order","role":"user"})",
      R"({"role":"user","content":""})",
      R"({"role":"user","content":"\u0041 escaped"})",
      R"({"role":"user","content":"a\/b"})",
      R"({"role":"user","images":[]})",
      R"({"role":"user","edited":false})",
      R"({"role":"assistant","tool_calls":[{"id":"c","name":"n"}]})",
      R"({"role":"tool","tool_execution":{}})",
      R"({"role":"user","content":"<raw>"})",
      "{\"role\":\"user\",\"content\":\"bad \xff byte\"}",
      R"({"role":"user","createdAt":0})",
  };
  for (const std::string& m : otherwise) {
    testing::WriteFile(log(), head + m + "]}\n");
    r = replaySessionEventLogWithLimits(log());
    ASSERT_THAT(r, IsOk()) << m;
    ASSERT_EQ(r->Messages.size(), 1u) << m;
    EXPECT_FALSE(r->Digest) << m;
  }
  // A record only the general reader takes loses the digest until a replace.
  testing::WriteFile(log(), Line(Replace({rich})) + Line(Append(1, {Assistant("x")})) +
                                R"({"messages":[],"message_index":2,"type":"append","schema_version":1,"extra":1})" "\n");
  // The third record adds no message but still counts as a record, and its key order and unknown
  // key are enough to drop the digest that the first two had built up.
  r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Records, 3);
  EXPECT_FALSE(r->Digest);
  // The second replace starts the digest over, so the result covers only its own message and
  // nothing of the one it displaced.
  testing::WriteFile(log(), Line(Replace({Assistant("y")})) + Line(Replace({rich})));
  r = replaySessionEventLogWithLimits(log());
  ASSERT_TRUE(r->Digest);
  EXPECT_TRUE(same(*r->Digest, digestOf({rich})));
}

TEST_F(EventLogTest, WritersProduceWhatReplayReads) {
  auto d3 = ContentDigestForMessages(Conversation(3));
  // Base revision 0 gives a record with revision 1, as the text check below shows: the writer
  // stores the base plus one.
  ASSERT_THAT(appendSessionReplaceEvent(session(), Conversation(3), 0, "snapshot", *d3), IsOk());
  ASSERT_THAT(appendSessionAppendEvent(session(), 3, Conversation(1, 3), 1, "d"), IsOk());
  // An append without messages succeeds but writes no record, so the count below is 2 after three
  // calls.
  ASSERT_THAT(appendSessionAppendEvent(session(), 4, {}, 2, "d"), IsOk());
  EXPECT_EQ(fileutil::osfile::Stat(log())->mode, 0600u);
  auto r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Messages, Conversation(4));
  EXPECT_EQ(r->Records, 2);
  std::string text = testing::ReadFile(log());
  // Pins the exact field order and spacing at the start of a record. Replay's one-pass reading and
  // its digest depend on the writer's form, so changing this layout changes more than the look of
  // the file.
  EXPECT_NE(text.find(R"("schema_version":1,"type":"replace","revision":1,"messages":[)"), std::string::npos);
  EXPECT_NE(text.find(R"("reason":"snapshot")"), std::string::npos);
  EXPECT_NE(text.find("\"writer_id\":\"" + SessionWriterID() + "\""), std::string::npos);

  // Compaction leaves a single replace record in place of the earlier records, with the same four
  // messages on replay.
  ASSERT_THAT(compactSessionEventLog(session(), Conversation(4), 2, "compact", "d"), IsOk());
  r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Records, 1);
  EXPECT_EQ(r->Messages, Conversation(4));
  // A path of blanks counts as empty, just like "".
  EXPECT_THAT(appendSessionEvent(" ", true, Replace({})), HasMessage("empty session event log path"));
  EXPECT_THAT(compactSessionEventLog("", {}, 0, "", ""), HasMessage("empty session event log path"));
}

TEST_F(EventLogTest, ForeignSchemaAndTypeFailReplay) {
  sessionEvent v2 = Replace(Conversation(1));
  v2.SchemaVersion = 2;
  // A good first record doesn't help here: an unsupported schema fails the whole replay, while a
  // damaged tail keeps what came before it. Treating a newer record as damage would let a repair
  // cut it off.
  testing::WriteFile(log(), Line(Replace(Conversation(1))) + Line(v2));
  EXPECT_THAT(replaySessionEventLogWithLimits(log()),
              HasMessage("decode session event log " + log() + ": unsupported schema version 2"));
  testing::WriteFile(log(), Line(v2));
  // The probe reports the same foreign schema as a successful result with Newer set, so a caller
  // can tell a newer log from an unreadable one without handling an error.
  auto probe = probeSessionEventLogWithLimits(session());
  ASSERT_THAT(probe, IsOk());
  EXPECT_FALSE(probe->Usable);
  EXPECT_TRUE(probe->Newer);
  EXPECT_EQ(probe->Schema, 2);

  sessionEvent odd = Replace(Conversation(1));
  odd.Type = "rename";
  testing::WriteFile(log(), Line(odd));
  EXPECT_THAT(replaySessionEventLogWithLimits(log()),
              HasMessage("decode session event log " + log() + ": unsupported event type \"rename\""));
}

TEST_F(EventLogTest, ProbeReadsTheHeaderOrTheWholeFirstRecord) {
  auto probe = probeSessionEventLogWithLimits(session());
  ASSERT_THAT(probe, IsOk());
  EXPECT_TRUE(probe->Usable) << "no log is usable";
  // "messages" before "type", past the 4096 bytes of the header probe.
  std::string big(6000, 'x');
  // With 6000 bytes of content ahead of them, the schema and type lie beyond the header read, so
  // the probe must go on to the whole first record to find them.
  testing::WriteFile(
      log(), R"({"messages":[{"role":"user","content":")" + big + R"("}],"schema_version":1,"type":"replace"})" + "\n");
  probe = probeSessionEventLogWithLimits(session());
  ASSERT_THAT(probe, IsOk());
  EXPECT_TRUE(probe->Usable);
  EXPECT_EQ(probe->Schema, 1);
  // Unreadable text is an unusable log, not a failed probe: the result is dereferenced without a
  // check.
  testing::WriteFile(log(), "not json");
  EXPECT_FALSE(probeSessionEventLogWithLimits(session())->Usable);

  // 250 letters plus the 13 bytes of ".events.jsonl" make 263, more than the 255 bytes that common
  // file systems allow for a name. The probe answers "not usable" instead of passing on a file
  // error.
  const std::string long_stem = (dir() / std::string(250, 'a')).string();
  probe = probeSessionEventLogWithLimits(long_stem + ".jsonl");
  ASSERT_THAT(probe, IsOk());
  EXPECT_FALSE(probe->Usable) << "events.jsonl name of 263 bytes";
  EXPECT_FALSE(sessionEventSidecarsFit(long_stem + ".jsonl"));
}

TEST_F(EventLogTest, LimitsRefuseBeforeBuildingAnything) {
  // Sparse: nothing is read past the size check.
  {
    // The inner scope ends the handle's life before the file is resized by path.
    auto f = fileutil::osfile::OpenTruncate(log(), 0600);
    ASSERT_THAT(f, IsOk());
  }
  // One byte over the default limit of 134217728. The size alone must bring the refusal, and the
  // error carries the path, resource, value and limit as a typed payload besides the message.
  ASSERT_THAT(fileutil::osfile::Truncate(log(), 134217729), IsOk());
  auto r = replaySessionEventLogWithLimits(log());
  EXPECT_THAT(r, HasMessage("session history exceeds safe replay limits: encoded_bytes=134217729, "
                            "limit=134217728; session files were left unchanged"));
  EXPECT_THAT(r, testing::ErrorIs(ErrSessionHistoryExceedsLimits));
  const auto* payload = As<SessionReplayLimitError>(r.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Path, log());
  EXPECT_EQ(std::filesystem::file_size(log()), 134217729u) << "left unchanged";
  std::filesystem::remove(log());

  // Limits small enough to pass by hand. The cases below go over by exactly one: four records
  // against 3, 3 + 2 = 5 messages against 4, and six array items against 5.
  sessionReplayLimits small;
  small.MaxEventRecords = 3;
  small.MaxMessages = 4;
  small.MaxMessageCollectionItems = 5;
  const struct {
    std::string content;
    std::string resource;
    int64_t value;
  } cases[] = {
      {Line(Replace({})) + Line(Replace({})) + Line(Replace({})) + Line(Replace({})), "event_records", 4},
      {Line(Replace(Conversation(3))) + Line(Append(3, Conversation(2, 3))), "messages", 5},
      {[] {
         // Items are summed over the different arrays of a message: four tool calls and two images
         // make 6, though neither array alone exceeds 5.
         provider::Message m = Assistant("calls");
         for (int i = 0; i < 4; ++i) m.ToolCalls.push_back(Call("c" + std::to_string(i)));
         m.Images = {"a", "b"};
         return Line(Replace({m}));
       }(),
       "message_collection_items", 6},
  };
  for (const auto& c : cases) {
    testing::WriteFile(log(), c.content);
    auto res = replaySessionEventLogWithLimits(log(), small);
    ASSERT_FALSE(res) << c.resource;
    const auto* p = As<SessionReplayLimitError>(res.error());
    ASSERT_NE(p, nullptr) << res.error().Message();
    EXPECT_EQ(p->Resource, c.resource);
    EXPECT_EQ(p->Value, c.value);
  }

  // Item counts start again at each replace.
  provider::Message three = Assistant("x");
  three.Images = {"a", "b", "c"};
  // Two replaces of three items pass, since each is counted alone against 5. A replace followed by
  // an append, as in the next log, adds up to 3 + 3 = 6 and is refused.
  testing::WriteFile(log(), Line(Replace({three})) + Line(Replace({three})));
  EXPECT_THAT(replaySessionEventLogWithLimits(log(), small), IsOk());
  testing::WriteFile(log(), Line(Replace({three})) + Line(Append(1, {three})));
  EXPECT_FALSE(replaySessionEventLogWithLimits(log(), small));

  // A log that grew past the limit after its size was taken is refused at the allowance.
  sessionReplayLimits bytes;
  bytes.MaxEncodedBytes = 10;
  // These 20 bytes exceed the allowance of 10.
  testing::WriteFile(log(), "{\"schema_version\":1,");
  EXPECT_FALSE(replaySessionEventLogWithLimits(log(), bytes));
}

// A history the program grew past the replay limits still opens, from its
// transcript; any other replay failure stays a failure.
TEST_F(EventLogTest, AHistoryPastTheLimitsOpensFromItsTranscript) {
  sessionReplayLimits small;
  small.MaxMessages = 4;
  const std::vector<provider::Message> five = Conversation(5);
  testing::WriteFile(log(), Line(Replace(five)));
  // Makes sure that the log really is refused under these limits; otherwise the load below could
  // succeed by replay and prove nothing about the transcript.
  ASSERT_FALSE(replaySessionEventLogWithLimits(log(), small));
  auto none = loadSessionMessagesWithLimits(session(), small);
  EXPECT_THAT(none, testing::ErrorIs(ErrSessionHistoryExceedsLimits)) << "no transcript: nothing to open";
  std::string lines;
  // The transcript holds one message a line. Parsing and dumping again sorts the keys, so the
  // loader also gets text that need not match the storage encoder's key order.
  for (const auto& m : five) lines += nlohmann::json::parse(*encodeForStorage(m)).dump() + "\n";
  testing::WriteFile(session(), lines);
  auto loaded = loadSessionMessagesWithLimits(session(), small);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->messages.size(), 5u);
  // Shows that the five messages came from the transcript and not from the log.
  EXPECT_FALSE(loaded->replayed);
  // The transcript from the previous step is still there and readable, so the failure shows that
  // only the limit error leads to it.
  testing::WriteFile(log(), Line(Replace(Conversation(1))) + R"({"schema_version":1,"type":"squash"})" "\n");
  EXPECT_FALSE(loadSessionMessagesWithLimits(session(), small)) << "a foreign record type is not opened around";
}

TEST_F(EventLogTest, TailRepairPreservesAndCuts) {
  const std::string first = Line(Replace(Conversation(2)));
  // Keeps the first 40 bytes of the append, which ends it in the middle of its object and without
  // a line feed.
  const std::string cut = Line(Append(2, Conversation(1, 2))).substr(0, 40);
  testing::WriteFile(log(), first + cut);
  auto r = replaySessionEventLogWithLimits(log());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->Damaged);
  EXPECT_EQ(r->Messages.size(), 2u);

  ASSERT_THAT(repairSessionEventLogTail(session()), IsOk());
  EXPECT_EQ(testing::ReadFile(log()), first);
  const std::string damaged = testing::ReadFile(SessionEventLogDamaged(session()));
  // The preserved tail starts at the valid offset, so it takes in the line feed of the good record
  // before it: 1 + 40 = 41 bytes. The repaired log nevertheless ends with that line feed, as the
  // comparison with the first record shows.
  const std::string tail = "\n" + cut;
  EXPECT_TRUE(damaged.starts_with("{\"damaged_tail\":true,\"preserved_at\":\"")) << damaged;
  // The damaged file has a JSON header line with the tail's offset and byte count, then the raw
  // tail and a line feed. In the format string the doubled brace stands for the header's closing
  // one.
  EXPECT_NE(damaged.find(fmt::format("\"log_offset\":{},\"bytes\":{}}}\n", first.size() - 1, tail.size())),
            std::string::npos)
      << damaged;
  EXPECT_TRUE(damaged.ends_with(tail + "\n"));
  EXPECT_EQ(fileutil::osfile::Stat(SessionEventLogDamaged(session()))->mode, 0600u);

  // A complete log with a stale index is left as it is: its final line feed
  // is never cut, so no kill can leave the log without it.
  const std::string preserved = testing::ReadFile(SessionEventLogDamaged(session()));
  ASSERT_THAT(repairSessionEventLogTail(session()), IsOk());
  EXPECT_EQ(testing::ReadFile(log()), first);
  EXPECT_EQ(testing::ReadFile(SessionEventLogDamaged(session())), preserved);

  // An index that vouches for the size leaves the log alone.
  ASSERT_THAT(writeSessionEventIndex(session(), 2, 1, "d"), IsOk());
  const auto before = testing::ReadFile(SessionEventLogDamaged(session()));
  ASSERT_THAT(repairSessionEventLogTail(session()), IsOk());
  EXPECT_EQ(testing::ReadFile(SessionEventLogDamaged(session())), before);

  // A damaged first record leaves an empty log.
  testing::WriteFile(log(), "{\"schema_version\":1,\"type\":\"rep");
  ASSERT_THAT(repairSessionEventLogTail(session()), IsOk());
  EXPECT_EQ(testing::ReadFile(log()), "");
}

// What a kill leaves at each step of an append or a repair: after the
// repair the log ends with its last good record and a line feed, and the
// next record lands on a line of its own; every line decodes.
TEST_F(EventLogTest, TailRepairLeavesEveryRecordOnItsOwnLine) {
  const std::string one = Line(Replace(Conversation(1)));
  const std::string two = Line(Append(1, Conversation(1, 1)));
  const std::string record = one.substr(0, one.size() - 1);  // without its line feed
  // The log before the repair and the exact bytes expected after it. A whole record that lacks
  // only its line feed is kept and completed, while a cut record or trailing blanks are removed.
  struct Case {
    std::string name, before, after;
  };
  const std::vector<Case> cases = {
      {"whole record without its line feed", record, one},
      {"two records, the last without its line feed", one + two.substr(0, two.size() - 1), one + two},
      {"a complete log", one + two, one + two},
      {"a cut second record", one + two.substr(0, 30), one},
      {"blanks after the last record", one + "  \n", one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(log(), c.before);
    ASSERT_THAT(repairSessionEventLogTail(session()), IsOk());
    EXPECT_EQ(testing::ReadFile(log()), c.after);
    auto n = replaySessionEventLogWithLimits(log());
    ASSERT_THAT(n, IsOk());
    // The next append must carry the number of messages that survived the repair as its index, or
    // replay would take it for damage.
    const int count = static_cast<int>(n->Messages.size());
    ASSERT_THAT(appendSessionAppendEvent(session(), count, Conversation(1, count), 7, "d"), IsOk());
    const std::string text = testing::ReadFile(log());
    ASSERT_TRUE(text.ends_with("\n"));
    // The last line feed is taken off before splitting; otherwise the split would end in an empty
    // piece, which is not valid JSON.
    for (std::string_view line : text::Split(std::string_view(text).substr(0, text.size() - 1), "\n")) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    auto replayed = replaySessionEventLogWithLimits(log());
    ASSERT_THAT(replayed, IsOk());
    EXPECT_FALSE(replayed->Damaged);
    EXPECT_EQ(replayed->Messages, Conversation(count + 1));
  }
}

TEST_F(EventLogTest, IndexIsWrittenReadAndRemovedWithTheLog) {
  // Writing an index without a log is no error, but no file is made, since there is no log size to
  // vouch for.
  ASSERT_THAT(writeSessionEventIndex(session(), 3, 7, "abc"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(SessionEventIndex(session()))) << "no log, no index";
  // Base revision 6 makes the record's revision 7, the value the index is given next and the one
  // found in the log itself further down.
  ASSERT_THAT(appendSessionReplaceEvent(session(), Conversation(3), 6, "snapshot", "abc"), IsOk());
  ASSERT_THAT(writeSessionEventIndex(session(), 3, 7, "abc"), IsOk());
  auto idx = readSessionEventIndex(session());
  ASSERT_THAT(idx, IsOk());
  ASSERT_TRUE(idx->has_value());
  // The caller passes no size: the index takes it from the log on disk, so it has to be written
  // after the log.
  EXPECT_EQ((*idx)->LogSize, sessionEventLogSize(session()));
  EXPECT_EQ((*idx)->MessageCount, 3);
  EXPECT_EQ((*idx)->Revision, 7);
  EXPECT_EQ((*idx)->WriterID, SessionWriterID());
  EXPECT_TRUE(testing::ReadFile(SessionEventIndex(session())).starts_with("{\n  \"schema_version\": 1,\n"));
  EXPECT_EQ(highestSessionEventRevision(session()), 7);

  testing::WriteFile(SessionEventIndex(session()), R"({"schema_version":3})");
  EXPECT_THAT(readSessionEventIndex(session()), HasMessage("unsupported session event index schema 3"));
  // The index left from the schema check is still there when the log goes away. Writing again must
  // remove that old file, not merely skip making a new one.
  std::filesystem::remove(log());
  ASSERT_THAT(writeSessionEventIndex(session(), 3, 7, "abc"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(SessionEventIndex(session())));
  EXPECT_FALSE(readSessionEventIndex("")->has_value());
}

}  // namespace
}  // namespace qm::store
