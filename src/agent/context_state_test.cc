/*
 * Tests the projection state kept beside a transcript, first through its free functions and then
 * through an agent bound to a transcript. The first half pins the fingerprints, the JSON file, the
 * lineage keys, the validity rules and the merging of user messages. The second half writes a
 * state file, binds an agent to the transcript and looks at the messages the model would see. The
 * file has to be saved before the agent is made, because it is read while binding. FoldedState
 * supplies the consistent state that most cases start from and then bend in one place.
 */
#include "agent/context/context_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "provider/normalize.h"
#include "store/paths.h"
#include "testing/temp_dir.h"

namespace qm::agent {
namespace {

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Even positions are user turns and odd ones assistant turns, so no two neighbours share a role.
// The text carries the index, which lets a test tell which messages survived a fold.
std::vector<provider::Message> Conversation(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) out.push_back(Msg(i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i)));
  return out;
}

std::string ReadAll(const std::filesystem::path& p) { return testing::ReadFile(p); }
void WriteAll(const std::filesystem::path& p, std::string_view data) { testing::WriteFile(p, data, 0600); }

constexpr std::string_view kWorkspace = "ws";
constexpr std::string_view kModel = "p/m";

// A projection of the first covered messages of transcript, as a fold leaves it.
CompactionState FoldedState(const std::vector<provider::Message>& transcript, int64_t covered, uint64_t version,
                            std::string_view path, std::string_view model = kModel) {
  CompactionState s;
  s.SchemaVersion = 3;
  // The version is recorded here and again in the projection; both name the transcript the fold
  // was made from.
  s.TranscriptVersion = version;
  s.Projection.Messages = {compactionSummaryMessage("earlier work")};
  s.Projection.TranscriptVersion = version;
  s.Projection.ProjectionVersion = 1;
  s.Projection.CoveredCount = covered;
  // This hash ties the state to the transcript. A covered count beyond the list would give an
  // empty hash, which the validity check refuses.
  s.Projection.CoveredPrefixHash = coveredPrefixHash(transcript, covered);
  // Taken of the same text as the summary message above, so the two must be changed together.
  s.Projection.SummaryHash = summaryContentHash("earlier work");
  // The key follows the path and the model, so a test can produce a foreign lineage by passing
  // another model.
  s.PromptCacheKey = promptCacheKey(kWorkspace, store::BranchID(path), model);
  return s;
}

TEST(ContextStateTest, Hashes) {
  EXPECT_EQ(summaryContentHash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // No summary text gives an empty hash, not the digest of zero bytes.
  EXPECT_EQ(summaryContentHash(""), "");
  std::vector<provider::Message> one = {Msg("user", "a<b")};
  EXPECT_EQ(providerVisibleFingerprint(one), "c5b1a4b1afba8c234405cf4823cad663");
  // A prefix that covers the whole list has the fingerprint of the list itself.
  EXPECT_EQ(coveredPrefixHash(one, 1), "c5b1a4b1afba8c234405cf4823cad663");
  // A count of zero and a count past the end both give the empty string, so neither can pass for a
  // real prefix.
  EXPECT_EQ(coveredPrefixHash(one, 0), "");
  EXPECT_EQ(coveredPrefixHash(one, 2), "");
  // An empty list still has a full digest of 32 characters; the empty string is kept for failure.
  EXPECT_EQ(providerVisibleFingerprint({}).size(), 32u);

  // Host metadata never reaches the fingerprint; a local-only message does not count.
  auto a = Conversation(3);
  auto b = a;
  b[1].CreatedAt = 99;
  b[1].RawContent = "shown";
  provider::Message local = Msg("user", "note to self");
  local.LocalOnly = true;
  // Inserted at index 1, inside the prefix. The covered count counts list positions, so the 3
  // messages of a correspond to 4 positions in b, although the local one adds nothing to the hash.
  b.insert(b.begin() + 1, local);
  EXPECT_EQ(coveredPrefixHash(a, 3), coveredPrefixHash(b, 4));
  // Index 2 is the original second message, moved on by the insertion. Changing its content must
  // change the hash, which shows the equality above is not accidental.
  b[2].Content = "changed";
  EXPECT_NE(coveredPrefixHash(a, 3), coveredPrefixHash(b, 4));
  // Provider content stands for content; an invalid raw item cannot be fingerprinted.
  auto c = a;
  // The provider content equals the old content, so the new display text must leave the hash
  // alone.
  c[0].ProviderContent = "message 0";
  c[0].Content = "display";
  EXPECT_EQ(coveredPrefixHash(a, 1), coveredPrefixHash(c, 1));
  // One item that is not valid JSON makes the whole fingerprint empty instead of leaving the item
  // out.
  c[0].ResponsesItems = {"{not json"};
  EXPECT_EQ(providerVisibleFingerprint(c), "");
}

// The model form's fingerprint, read in place, is the fingerprint of the model form made.
TEST(ContextStateTest, ModelVisibleFingerprintIsThatOfTheModelForm) {
  provider::Message local = Msg("user", "note to self");
  local.LocalOnly = true;
  // Content and ProviderContent differ here, so a fingerprint that read the wrong one would show.
  provider::Message provided = Msg("tool", "shown");
  provided.ProviderContent = "sent";
  provider::Message executed = Msg("tool", "exit 1");
  executed.RawContent = "raw";
  executed.ToolExecution = provider::ToolExecution{};
  executed.ToolExecution->State = "failed";
  executed.CreatedAt = 7;
  provider::Message receipt = Msg("assistant", "done");
  receipt.DecisionReceipts = {provider::DecisionReceipt{}};
  // Covers an empty list, one of ordinary messages, one whose sole message is local, and mixtures.
  // The list with only a local message checks that it matches whatever its model form gives.
  const std::vector<std::vector<provider::Message>> cases = {
      {}, Conversation(3), {local}, {Msg("system", "s"), local, provided}, {provided, executed, receipt, local}};
  for (const auto& messages : cases) {
    SCOPED_TRACE(messages.size());
    const provider::Changed model = provider::ModelMessages(messages);
    EXPECT_EQ(modelVisibleFingerprint(messages), providerVisibleFingerprint(provider::Normalized(model, messages)));
  }
}

TEST(ContextStateTest, FileRoundTripsInKeyOrderAndPrivately) {
  testing::TempDir dir;
  const std::string transcript = (dir.Path() / "a.jsonl").string();
  // The .jsonl ending is replaced, while another ending such as .log is kept and the suffix added
  // behind it. A blank path gives no state path.
  EXPECT_EQ(ContextStatePath(transcript), (dir.Path() / "a.context.json").string());
  EXPECT_EQ(ContextStatePath("  "), "");
  EXPECT_EQ(ContextStatePath("/x/a.log"), "/x/a.log.context.json");

  CompactionState s = FoldedState(Conversation(4), 2, 7, transcript);
  // The arguments hold quotes and angle brackets, so the comparison after loading also checks that
  // escaping loses nothing.
  s.Projection.Messages[0].ToolCalls = {provider::ToolCall{.ID = "c1",
                                                           .Name = "grep",
                                                           .Arguments = R"({"q":"<x>"})",
                                                           .ThoughtSignature = "",
                                                           .Diff = "",
                                                           .Added = 0,
                                                           .Removed = 0,
                                                           .ResolvedName = "",
                                                           .CapabilityID = "",
                                                           .ResolvedReadOnly = {}}};
  s.Generation = 2;
  s.Recall = {2, 150};
  ContextMaintenanceReceipt r;
  r.OperationID = "summary-1-abc";
  r.Status = "applied";
  r.Action = "summary";
  r.CacheBreak = true;
  // The seconds stand for 2026-01-01T00:00:00Z. The 500 nanoseconds must appear as .0000005, with
  // trailing zeros cut.
  r.CreatedAt = Time(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(500));
  s.LastReceipt = r;
  // This field and the two below are not written when the state has a receipt. They are set here
  // to prove that they vanish.
  s.BlockedInputHash = "dropped under a receipt";
  s.LastTrigger = "old";
  s.LastMode = "old";
  s.UpdatedAt = Time(std::chrono::seconds(1767225601));
  ASSERT_TRUE(SaveCompactionState(transcript, s));

  const auto file = dir.Path() / "a.context.json";
  EXPECT_EQ(testing::FileMode(file), 0600u);
  std::string text = ReadAll(file);
  // Pins the layout byte for byte at both ends: two-space indentation, the schema version first,
  // and a newline after the closing brace.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 3,\n  \"transcript_version\": 7,\n  \"projection\": {\n"));
  EXPECT_TRUE(text.ends_with("\"updated_at\": \"2026-01-01T00:00:01Z\"\n}\n"));
  std::vector<std::string> order = {"\"schema_version\"",
                                    "\"transcript_version\"",
                                    "\"projection\"",
                                    "\"covered_prefix_hash\"",
                                    "\"created_at\": \"0001-01-01T00:00:00Z\"",
                                    "\"prompt_cache_key\"",
                                    "\"generation\": 2",
                                    "\"recall\"",
                                    "\"last_receipt\"",
                                    "\"operation_id\"",
                                    "\"cache_break\": true",
                                    "\"created_at\": \"2026-01-01T00:00:00.0000005Z\"",
                                    "\"updated_at\""};
  size_t at = 0;
  // Each search starts where the last key was found, so a key written too early is missed and the
  // test fails. The two created_at entries are told apart by their values: the projection's is the
  // zero time, the receipt's is the one set above.
  for (const auto& key : order) {
    size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << "\n" << text;
    at = found;
  }
  for (std::string_view gone : {"last_trigger", "last_mode", "blocked_input_hash"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }

  auto loaded = LoadCompactionState(transcript);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->found);
  // What comes back is the saved state minus the three fields that a receipt suppresses.
  CompactionState want = s;
  want.BlockedInputHash.clear();
  want.LastTrigger.clear();
  want.LastMode.clear();
  EXPECT_EQ(loaded->state, want);

  // A zero stamp is filled in on saving; removal tolerates a missing file.
  s.UpdatedAt = text::kZeroTime;
  ASSERT_TRUE(SaveCompactionState(transcript, s));
  EXPECT_FALSE(text::IsZeroTime(LoadCompactionState(transcript)->state.UpdatedAt));
  EXPECT_TRUE(RemoveCompactionState(transcript));
  // The second removal finds no file and still succeeds, so invalidating twice is harmless.
  EXPECT_TRUE(RemoveCompactionState(transcript));
  EXPECT_FALSE(LoadCompactionState(transcript)->found);
  // Unlike loading a missing file, saving without a path is an error.
  EXPECT_EQ(SaveCompactionState(" ", s).error().Message(), "empty session path");
}

TEST(ContextStateTest, LoadRefusals) {
  testing::TempDir dir;
  const std::string transcript = (dir.Path() / "a.jsonl").string();
  const auto file = dir.Path() / "a.context.json";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    int version = 0;
  };
  // A hundred nested arrays exceed the limit of 64 levels. They sit under a known key, and the
  // error must name the depth, not the wrong type.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Versions 4 and -1 are refused, a missing version loads as 1, and version 2 loads with its
  // unknown key ignored. Decoding errors must name the file, and the type error also names the
  // field.
  std::vector<Case> cases = {
      {R"({"schema_version":4})", "unsupported context schema version 4"},
      {R"({"schema_version":-1})", "unsupported context schema version -1"},
      {R"({})", "", 1},
      {R"({"schema_version":2,"unknown":{"x":1}})", "", 2},
      {"{not json",
       "decode context state " + file.string() + ": invalid character 'n' looking for beginning of object key string"},
      {R"({"projection":{"messages":[{"role":5}]}})", "decode context state " + file.string() +
                                                          ": json: cannot unmarshal number into Go struct field "
                                                          "Message.role of type string"},
      {R"({"recall":)" + deep + "}", "decode context state " + file.string() + ": nesting exceeds 64 levels"},
  };
  for (const auto& c : cases) {
    WriteAll(file, c.text);
    auto r = LoadCompactionState(transcript);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->state.SchemaVersion, c.version);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // One byte over the limit. Blank text would fail to decode as well, so the ending of the message
  // is what shows that the size was the reason.
  WriteAll(file, std::string(kContextStateMaxBytes + 1, ' '));
  EXPECT_THAT(LoadCompactionState(transcript).error().Message(), ::testing::EndsWith("bytes"));
}

TEST(ContextStateTest, Lineage) {
  struct Case {
    std::string stored, current, key;
    bool ok;
  };
  // With no current key the stored one is accepted as it is, while a missing stored key never
  // fits. Blanks around the key are trimmed, and the native-editing marker is cut off with
  // everything after it. A key made of the marker alone has nothing left and is refused. A refusal
  // returns an empty key.
  for (const auto& c : std::vector<Case>{
           {"a|b|c", "", "a|b|c", true},
           {"", "a|b|c", "", false},
           {" a|b|c ", "a|b|c", "a|b|c", true},
           {"a|b|c|context-editing-native", "a|b|c", "a|b|c", true},
           {"a|b|c|context-editing-native|v2", "a|b|c", "a|b|c", true},
           {"|context-editing-native", "x", "", false},
           {"a|b|d", "a|b|c", "", false},
       }) {
    EXPECT_EQ(lineageKeyCompatible(c.stored, c.current), std::make_pair(c.key, c.ok)) << c.stored << " / " << c.current;
  }
  // The parts are trimmed before they are joined, so stray blanks in a setting do not start a new
  // lineage.
  EXPECT_EQ(promptCacheKey(" ws ", "a", " p/m"), "ws|a|p/m");
}

TEST(ContextStateTest, Validity) {
  auto t = Conversation(4);
  CompactionState s = FoldedState(t, 4, 9, "/s/a.jsonl");
  PrefixHasher hasher;  // the plain fingerprint
  // Covering the whole transcript needs a matching version; one more message makes it valid.
  EXPECT_TRUE(projectionContentValid(t, 9, hasher, s));
  // All 4 messages are covered, so nothing behind the prefix shows that the transcript merely
  // grew; version 10 against the recorded 9 is refused.
  EXPECT_FALSE(projectionContentValid(t, 10, hasher, s));
  auto grown = t;
  grown.push_back(Msg("user", "more"));
  // With 5 messages and 4 covered, the higher version is accepted because the prefix hash still
  // matches.
  EXPECT_TRUE(projectionContentValid(grown, 10, hasher, s));
  auto changed = grown;
  // Index 1 lies inside the covered prefix, so the hash differs although the count and the
  // versions are as before.
  changed[1].Content = "rewritten";
  EXPECT_FALSE(projectionContentValid(changed, 10, hasher, s));
  CompactionState no_hash = s;
  no_hash.Projection.CoveredPrefixHash.clear();
  EXPECT_FALSE(projectionContentValid(grown, 10, hasher, no_hash));
  // The content is valid here, as shown above, so the refusal comes from the key alone.
  EXPECT_FALSE(projectionValid(grown, 10, "other|key|x", hasher, s));
  EXPECT_TRUE(projectionValid(grown, 10, s.PromptCacheKey, hasher, s));
  // One summary message plus the single message behind the covered prefix.
  EXPECT_EQ(modelVisibleFromProjection(s.Projection, grown).size(), 2u);
}

TEST(ContextStateTest, CoalesceUserRuns) {
  // The first text already ends in one newline and the result has two, so the join makes up
  // exactly one blank line.
  auto merged = coalesceProjectionUserRuns({Msg("user", "first\n"), Msg("user", "second")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Content, "first\n\nsecond");

  auto summary = compactionSummaryMessage("s");
  // The summary comes second but must lead the merged message: isCompactionSummary looks at the
  // start of the content and would no longer recognise it behind plain text.
  merged = coalesceProjectionUserRuns({Msg("user", "plain"), summary});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(merged[0].Content.starts_with("<compaction-summary>"));
  EXPECT_TRUE(merged[0].Content.ends_with("</compaction-summary>\n\nplain"));

  EXPECT_EQ(coalesceProjectionUserRuns({Msg("user", "one")}).size(), 1u);
  // User messages separated by an assistant turn are not a run and stay apart.
  EXPECT_EQ(
      coalesceProjectionUserRuns({Msg("assistant", "a"), Msg("user", "u"), Msg("assistant", "b"), Msg("user", "v")})
          .size(),
      4u);

  // Newlines and spaces before the tag are tolerated, a tab is not, and the role must be user.
  EXPECT_TRUE(isCompactionSummary(Msg("user", "\n  <compaction-summary>x")));
  EXPECT_FALSE(isCompactionSummary(Msg("user", "\t<compaction-summary>x")));
  EXPECT_FALSE(isCompactionSummary(Msg("assistant", "<compaction-summary>x")));
}

TEST(ContextStateTest, DeclineReason) {
  EXPECT_EQ(CompactionDeclineReason(Error()), "");
  // The reason has to be found beneath the added context: the result is "too small", without
  // "fold" or the rejection text. An error of another kind gives its own message.
  Error rej = Wrap(rejectCheckpoint("too small"), "fold");
  EXPECT_EQ(rej.Message(), "fold: checkpoint candidate rejected: too small");
  EXPECT_TRUE(Is(rej, kCheckpointRejected));
  EXPECT_EQ(CompactionDeclineReason(rej), "too small");
  EXPECT_EQ(CompactionDeclineReason(Error::New("boom")), "boom");
}

// ---- The agent bound to a transcript ----

class ProjectionTest : public ::testing::Test {
 protected:
  // Must stay declared before path: members are initialised in this order, and path is built from
  // the directory.
  testing::TempDir dir;
  std::string path = (dir.Path() / "a.jsonl").string();
  SessionPtr session = std::make_shared<Session>(Conversation(6));

  // Makes a fresh agent over the same session and path, so calling it again acts like a restart
  // that reads the state file anew. The model is a parameter because it is part of the lineage
  // key.
  AgentPtr Bind(std::string model = std::string(kModel)) {
    return New(nullptr, nullptr, session, nullptr,
               {.ModelRef = model, .SessionPath = path, .WorkspaceID = std::string(kWorkspace)});
  }
  int64_t Version() const { return session->Version(); }
};

TEST_F(ProjectionTest, RestoredProjectionFollowsTheTranscript) {
  // Covers messages 0 to 3 of 6, which leaves 4 and 5 visible behind the summary, 3 messages in
  // all.
  ASSERT_TRUE(SaveCompactionState(path, FoldedState(session->Snapshot(), 4, Version(), path)));
  AgentPtr a = Bind();
  EXPECT_EQ(a->ContextMgr().Projection().checkpointStateCopy(), "restored");
  EXPECT_EQ(a->ContextMgr().Projection().ProjectionVersion(), 1u);
  auto v = a->ContextMgr().Projection().modelVisibleMessages();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(isCompactionSummary(v[0]));
  EXPECT_EQ(v[1].Content, "message 4");
  EXPECT_EQ(a->ContextMgr().ContextMaintenanceSnapshot().CheckpointState, "restored");

  // Growing behind the covered prefix keeps it (the fast path, no hashing).
  session->Add(Msg("user", "next"));
  v = a->ContextMgr().Projection().modelVisibleMessages();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v.back().Content, "next");

  // A rewrite of a covered message drops it: the plain transcript is shown.
  std::vector<provider::Message> rewritten = session->Snapshot();
  // Index 2 lies under the fold. The rewrite must not be hidden by the memoised hash, or the model
  // would keep seeing a summary of text that has changed.
  rewritten[2].Content = "edited";
  session->Rewrite(rewritten, "edit");
  // The 6 original messages and the one added above, with no summary in front.
  EXPECT_EQ(a->ContextMgr().Projection().modelVisibleMessages().size(), 7u);
  EXPECT_EQ(a->ContextMgr().ContextMaintenanceSnapshot().CheckpointState, "none");

  // Invalidation deletes the file.
  a->ContextMgr().Projection().InvalidateProjection();
  EXPECT_FALSE(std::filesystem::exists(ContextStatePath(path)));
}

TEST_F(ProjectionTest, ModelChangeNeedsAMatchingPrefix) {
  std::vector<provider::Message> t = session->Snapshot();
  // The key names the old model but the prefix hash is that of the current transcript, so the
  // content check can rescue the state.
  ASSERT_TRUE(SaveCompactionState(path, FoldedState(t, 4, Version(), path, "p/old")));
  AgentPtr a = Bind("p/new");
  EXPECT_EQ(a->ContextMgr().Projection().checkpointStateCopy(), "restored");
  EXPECT_EQ(a->ContextMgr().Projection().modelVisibleMessages().size(), 3u);
  // Adopted under the current key and written back.
  EXPECT_EQ(LoadCompactionState(path)->state.PromptCacheKey, promptCacheKey(kWorkspace, "a", "p/new"));

  auto other = t;
  // Message 0 is covered, so the stored hash no longer fits the session. With the model differing
  // too, nothing vouches for the state.
  other[0].Content = "another start";
  ASSERT_TRUE(SaveCompactionState(path, FoldedState(other, 4, Version(), path, "p/old")));
  a = Bind("p/new");
  EXPECT_EQ(a->ContextMgr().Projection().checkpointStateCopy(), "none");
  EXPECT_EQ(a->ContextMgr().Projection().modelVisibleMessages().size(), 6u);
  EXPECT_TRUE(std::filesystem::exists(ContextStatePath(path))) << "a foreign lineage's file stays";

  // The native-editing suffix of the same lineage is normalised away on load.
  CompactionState native = FoldedState(t, 4, Version(), path);
  // The suffix makes the key compatible but not equal, which is the case where loading writes the
  // file back under the plain key.
  native.PromptCacheKey += "|context-editing-native";
  ASSERT_TRUE(SaveCompactionState(path, native));
  a = Bind();
  EXPECT_EQ(a->ContextMgr().Projection().checkpointStateCopy(), "restored");
  EXPECT_EQ(LoadCompactionState(path)->state.PromptCacheKey, promptCacheKey(kWorkspace, "a", kModel));
}

TEST_F(ProjectionTest, UnsupportedFileIsMovedAside) {
  // Version 4 is refused by the loader, so the file must be put aside with its content intact and
  // the agent must start from the plain transcript.
  WriteAll(ContextStatePath(path), R"({"schema_version":4,"projection":{"covered_count":2}})");
  AgentPtr a = Bind();
  EXPECT_EQ(a->ContextMgr().Projection().checkpointStateCopy(), "none");
  EXPECT_EQ(a->ContextMgr().Projection().modelVisibleMessages().size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(ContextStatePath(path)));
  int moved = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    // The rest of the name after the hyphen is left open; the test relies on the prefix, the
    // content and there being one such file.
    if (e.path().filename().string().starts_with("a.context.json.corrupt-")) {
      ++moved;
      EXPECT_EQ(ReadAll(e.path()), R"({"schema_version":4,"projection":{"covered_count":2}})");
    }
  }
  EXPECT_EQ(moved, 1);
}

TEST_F(ProjectionTest, BindingClearsTheMemo) {
  ASSERT_TRUE(SaveCompactionState(path, FoldedState(session->Snapshot(), 4, Version(), path)));
  AgentPtr a = Bind();
  // Besides checking the count, this makes sure the first session's projection was in use, with
  // its prefix hash memoised for 4 covered messages.
  ASSERT_EQ(a->ContextMgr().Projection().modelVisibleMessages().size(), 3u);

  // Another session whose prefix differs, at the same rewrite version and
  // covered count: the memo of the first must not vouch for it.
  auto other = Conversation(6);
  other[1].Content = "different";
  const std::string second = (dir.Path() / "b.jsonl").string();
  // Hashed from the first session's messages but keyed for the second path, so the lineage fits
  // and the prefix hash alone can expose the mismatch.
  CompactionState s = FoldedState(session->Snapshot(), 4, Version(), second);
  ASSERT_TRUE(SaveCompactionState(second, s));
  // The session is replaced before binding, since loading validates the file against the session
  // the agent holds at that moment.
  a->SetSession(std::make_shared<Session>(other));
  a->ContextMgr().Projection().BindSessionPath(second, true);
  EXPECT_EQ(a->ContextMgr().Projection().checkpointStateCopy(), "none");
  EXPECT_EQ(a->ContextMgr().Projection().modelVisibleMessages().size(), 6u);

  // A fresh binding leaves the file in place and forgets the state.
  a->ContextMgr().Projection().BindSessionPath(path, false);
  EXPECT_EQ(a->ContextMgr().Projection().ProjectionVersion(), 0u);
  EXPECT_EQ(a->ContextMgr().Projection().CacheState(), "unknown");
  EXPECT_TRUE(std::filesystem::exists(ContextStatePath(second)));
  a->ContextMgr().Projection().SetCacheState("warm");
  EXPECT_EQ(a->ContextMgr().Projection().CacheState(), "warm");
  // A value outside cold, warm and unknown is stored as unknown, and the same normalised value
  // goes into LastCacheState.
  a->ContextMgr().Projection().SetCacheState("hot");
  EXPECT_EQ(a->ContextMgr().Projection().CacheState(), "unknown");
  EXPECT_EQ(a->ContextMgr().Projection().compactionStateCopy().LastCacheState, "unknown");
}

}  // namespace
}  // namespace qm::agent
