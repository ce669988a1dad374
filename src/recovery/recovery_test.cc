/*
 * Exercises the snapshot file, the text helpers and the approval record through their public
 * functions. The snapshot test works on real files in a temporary directory and runs as one
 * sequence, where each step relies on the file the step before it left. sampleFailure supplies the
 * same record each time, so a loaded copy can be compared with a fresh one.
 */
#include "recovery/recovery.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace qm::recovery {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream is opened in binary mode, so the checks see the bytes as written.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

FailureEvent sampleFailure() {
  FailureEvent f;
  f.Class = "verification";
  f.Tool = "bash";
  f.ArgsSummary = "go test ./...";
  f.Subject = "go test ./...";
  f.ErrSummary = "exit status 1";
  f.OutputExcerpt = "FAIL pkg";
  f.TaskID = "root";
  f.Verification = true;
  // The 5 nanoseconds show whether fractions of a second survive the file. The line builds only
  // where system_clock counts in nanoseconds.
  f.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(5));
  // Written without spaces, because loading encodes the arguments afresh and the test compares the
  // text exactly.
  f.Args = R"({"command":"go test ./...","verifies":"tests"})";
  f.Fingerprint = CallFingerprint(f.Tool, f.Subject, "", f.Args);
  f.RepeatCount = 2;
  f.DiagnosisNotes = {"read_file (a.go): package a"};
  return f;
}

TEST(RecoverySnapshot, FileFormRoundTripsAndDamagedFilesFail) {
  testing::TempDir tmp;
  const std::string session = (tmp.Path() / "s1.jsonl").string();
  EXPECT_EQ(SnapshotPath(session), (tmp.Path() / "s1.recovery.json").string());
  EXPECT_EQ(SnapshotPath((tmp.Path() / "s2").string()), (tmp.Path() / "s2.recovery.json").string());
  EXPECT_EQ(SnapshotPath("  "), "");
  // A blank path counts as success and writes nothing.
  ASSERT_TRUE(SaveSnapshot(" ", {}));

  auto missing = LoadSnapshot(session);
  // Two layers: the load succeeds, and the optional inside it is empty.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  TaskStates tasks;
  tasks["root"].Phase = "idle";
  tasks["root"].LastFailure = sampleFailure();
  // Output that is no text is still written, as U+FFFD.
  tasks["t2"].Phase = "idle";
  tasks["t2"].LastFailure = sampleFailure();
  tasks["t2"].LastFailure->OutputExcerpt = "bad \xff byte";
  // Invalid JSON cannot be spliced in, so the key is left out and reads back as "" below, while
  // the rest of the record is kept.
  tasks["t2"].LastFailure->Args = "not json";
  ASSERT_TRUE(SaveSnapshot(session, tasks));
  EXPECT_EQ(fs::status(SnapshotPath(session)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = readAll(SnapshotPath(session));
  EXPECT_NE(text.find("\"bad \\ufffd byte\""), std::string::npos) << text;
  // Pins the key order and the two-space indent. It also shows that the unset failure leaves no
  // key between "phase" and "last_failure".
  EXPECT_NE(text.find("\n  \"tasks\": {\n    \"root\": {\n      \"phase\": \"idle\",\n      \"last_failure\": {\n"
                      "        \"class\": \"verification\",\n        \"tool\": \"bash\","),
            std::string::npos)
      << text;

  auto back = LoadSnapshot(session);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->has_value());
  const auto& got = (**back).at("root");
  EXPECT_EQ(got.Phase, "idle");
  ASSERT_TRUE(got.LastFailure);
  const FailureEvent want = sampleFailure();
  EXPECT_EQ(got.LastFailure->Args, want.Args);
  EXPECT_EQ(got.LastFailure->Fingerprint, want.Fingerprint);
  EXPECT_EQ(got.LastFailure->CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.LastFailure->RepeatCount, 2);
  EXPECT_EQ(got.LastFailure->DiagnosisNotes, want.DiagnosisNotes);
  EXPECT_TRUE(got.LastFailure->Verification);
  EXPECT_EQ((**back).at("t2").LastFailure->Args, "");

  // Saving no tasks overwrites the earlier file, and loading it gives an empty map rather than an
  // empty optional.
  ASSERT_TRUE(SaveSnapshot(session, {}));
  EXPECT_EQ(readAll(SnapshotPath(session)), "{}");
  auto empty = LoadSnapshot(session);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());

  // Damage at three depths: text that is no JSON, a "tasks" value that is no object, and a number
  // where a nested record needs a string.
  for (const char* bad : {"{not json", R"({"tasks":[1]})", R"({"tasks":{"root":{"last_failure":{"tool":3}}}})"}) {
    std::ofstream(SnapshotPath(session), std::ios::trunc) << bad;
    EXPECT_FALSE(LoadSnapshot(session)) << bad;
  }
}

TEST(RecoveryRecords, ArgsSummaryClipAndFingerprints) {
  EXPECT_EQ(ArgsSummary(R"({"command":"  go   test\n ./... "})", 0), "go test ./...");
  // None of the three known keys is present, so the whole text is used, with its white space
  // collapsed.
  EXPECT_EQ(ArgsSummary(R"({ "query" :  "two   words" })", 0), R"({ "query" : "two words" })");
  EXPECT_EQ(ArgsSummary(R"({"command":" ","path":"a.go"})", 0), "a.go");
  EXPECT_EQ(ArgsSummary("   ", 10), "");
  EXPECT_EQ(ArgsSummary(std::string(300, 'x'), 0), std::string(200, 'x') + "…");

  // "é" takes two bytes, so this is 1499 + 2 = 1501 bytes, one over the limit. The clip keeps 1500
  // - 3 = 1497 and adds the mark.
  const std::string out1501 = std::string(1499, 'a') + "é";
  std::string c = clip(out1501, 1500);
  EXPECT_LE(c.size(), 1500u);
  EXPECT_TRUE(c.ends_with("…"));
  EXPECT_EQ(c, std::string(1497, 'a') + "…");
  EXPECT_EQ(clip("  short  ", 5), "short");
  // The mark's three bytes use up the whole limit, so no text remains.
  EXPECT_EQ(clip("abcdef", 3), "…");
  EXPECT_EQ(clip(std::string(7, 'a') + "ézzz", 11), std::string(7, 'a') + "…");

  // Key order, white space, 1 against 1.0 and blanks around the tool name make no difference to
  // the fingerprint; the next check shows that the third argument does.
  EXPECT_EQ(CallFingerprint("bash", "x", "", R"({"b":1,"a":[2, 3]})"),
            CallFingerprint(" bash ", "x", "", "{ \"a\" : [2,3], \"b\" : 1.0 }"));
  EXPECT_NE(CallFingerprint("bash", "x", "p", "{}"), CallFingerprint("bash", "x", "", "{}"));
  EXPECT_EQ(CallFingerprint("bash", "x", "", "{}").size(), 64u);

  std::vector<std::string> notes = {"one", "two", " ", "three", "four", "five"};
  // The last four are the blank, "three", "four" and "five". The blank is then dropped, and "two"
  // does not take its place.
  EXPECT_EQ(trimDiagnosis(notes), (std::vector<std::string>{"three", "four", "five"}));
  EXPECT_EQ(trimDiagnosis({"a", "b", "c", "d", "e"}), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST(RecoveryApproval, ToEventApprovalFallbacks) {
  PendingProposal p;
  p.Tool = "edit_file";
  // A null failure and a proposal with only a tool bring out the last fallback of each text.
  auto a = ToEventApproval("3", nullptr, p);
  EXPECT_EQ(a.ID, "3");
  EXPECT_EQ(a.Subject, "edit_file");
  EXPECT_EQ(a.Reason, "Plan change requires confirmation");
  EXPECT_TRUE(a.Fresh);
  EXPECT_EQ(a.Kind, "recovery");
  ASSERT_TRUE(a.Recovery);
  EXPECT_FALSE(a.Recovery->CanGrantTask);
  EXPECT_EQ(a.Recovery->NextAction, "");

  FailureEvent f = sampleFailure();
  f.SourceAgent = "executor";
  p.Preview = "edit a.go";
  p.Diagnosis = "tests fail";
  a = ToEventApproval("4", &f, p);
  // The preview now comes before the tool name, and with no rationale the diagnosis becomes the
  // reason. The proposal names no agent or failure text, so those come from the failure.
  EXPECT_EQ(a.Subject, "edit a.go");
  EXPECT_EQ(a.Reason, "tests fail");
  EXPECT_EQ(a.Recovery->FailedTool, "bash");
  EXPECT_EQ(a.Recovery->FailedSummary, "exit status 1");
  EXPECT_EQ(a.Recovery->SourceAgent, "executor");
  EXPECT_EQ(a.Recovery->NextAction, "edit a.go");
  EXPECT_EQ(a.Recovery->NextTool, "edit_file");
}

}  // namespace
}  // namespace qm::recovery
