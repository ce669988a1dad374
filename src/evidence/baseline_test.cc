// Baseline, tool, work and path queries of the ledger.
#include <gtest/gtest.h>

#include "evidence/ledger.h"
#include "evidence/receipt_test.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

// Mutation is set on each receipt built here, while Write stays false unless the caller asks for
// it. That lets a test record a mutation, like the bash one below, that the writer queries must
// pass over.
Receipt Mut(std::string name, std::string evidence, std::vector<std::string> paths = {}, bool write = false) {
  Receipt r = Tool(std::move(name));
  r.Mutation = true;
  r.Write = write;
  r.MutationEvidence = std::move(evidence);
  r.Paths = std::move(paths);
  return r;
}

// The default args hold neither an offset nor a limit, so anchorRefreshRead takes such a receipt
// as a read of the whole file.
Receipt Read(std::vector<std::string> paths, std::string args = "{}") {
  Receipt r = Tool("read_file");
  r.Read = true;
  r.Paths = std::move(paths);
  r.Args = std::move(args);
  return r;
}

// kind and verdict go into the JSON unescaped, so pass plain words without quotes or backslashes.
Receipt Review(std::string kind, std::string verdict = "pass") {
  Receipt r = Tool("review_report");
  r.Args = R"({"kind":")" + kind + R"(","verdict":")" + verdict + R"(","reviewed_paths":["a.go"]})";
  return r;
}

TEST(LedgerBaselines, ProvenAndLatestMutation) {
  Ledger l(PathStyle::Posix);
  EXPECT_EQ(l.LatestSuccessfulMutationIndex(), (IndexResult{-1, false}));
  EXPECT_EQ(l.LatestProvenMutationIndex(), (IndexResult{-1, false}));
  l.Record(Mut("edit_file", "proven", {"a.go"}, true));
  l.Record(Mut("bash", "unknown"));
  EXPECT_EQ(l.LatestProvenMutationIndex(), (IndexResult{0, true}));
  EXPECT_EQ(l.LatestSuccessfulMutationIndex(), (IndexResult{1, true}));
  auto not_edit = [](const Receipt& r) { return r.ToolName != "edit_file"; };
  // Receipt 1 is accepted here although its evidence is "unknown", so the filter's yes counts
  // where the unfiltered query passes it over.
  EXPECT_EQ(l.LatestProvenMutationIndexFunc(not_edit), (IndexResult{1, true}));
  EXPECT_EQ(l.LatestSuccessfulWriterIndex(), (IndexResult{0, true}));
  // The filter turns away the edit at 0, and the bash receipt at 1 has Write false, so nothing is
  // left.
  EXPECT_EQ(l.LatestSuccessfulWriterIndexFunc(not_edit), (IndexResult{-1, false}));
  // The filter runs on a copy, so it may ask the ledger again.
  auto reentrant = [&](const Receipt&) { return l.Len() > 0; };
  EXPECT_EQ(l.LatestSuccessfulWriterIndexFunc(reentrant), (IndexResult{0, true}));
}

TEST(LedgerBaselines, UnreviewedMutationBaseline) {
  // Fills eight slots with grep receipts and puts the given ones at their positions, so the
  // expected numbers are ledger indexes. If a position is listed twice, the later entry wins.
  auto ledger_with = [](std::vector<std::pair<size_t, Receipt>> at) {
    auto l = std::make_unique<Ledger>(PathStyle::Posix);
    for (size_t k = 0; k < 8; k++) {
      Receipt r = Tool("grep");
      for (auto& [i, rec] : at) {
        if (i == k) r = rec;
      }
      l->Record(r);
    }
    return l;
  };
  const Receipt m = Mut("edit_file", "proven", {"a.go"}, true);
  // A review without a security report does not cover the mutation at 2, so the baseline stays
  // there.
  EXPECT_EQ(ledger_with({{2, m}, {6, m}, {4, Review("review")}})->UnreviewedMutationBaseline(), (IndexResult{2, true}));
  // Both kinds passed between 2 and 6, so the first mutation is covered and the baseline moves on
  // to 6.
  EXPECT_EQ(ledger_with({{2, m}, {6, m}, {4, Review("review")}, {5, Review("security")}})->UnreviewedMutationBaseline(),
            (IndexResult{6, true}));
  EXPECT_EQ(ledger_with({{2, m}, {6, m}, {7, Review("review")}})->UnreviewedMutationBaseline(), (IndexResult{2, true}));
  // A blocking report is not accepted: the baseline falls back to the earlier one.
  EXPECT_EQ(ledger_with({{1, m},
                         {3, Review("review")},
                         {3, Review("review")},
                         {5, m},
                         {6, Review("review", "block")},
                         {7, Review("security")}})
                ->UnreviewedMutationBaseline(),
            (IndexResult{5, true}));
  Ledger both(PathStyle::Posix);
  both.Record(m);
  both.Record(Review("review"));
  both.Record(Review("security"));
  // Both reports follow the only mutation, so nothing is open. The index is then 0 with false, not
  // the -1 that the latest-index queries give.
  EXPECT_EQ(both.UnreviewedMutationBaseline(), (IndexResult{0, false}));
}

TEST(LedgerPaths, UninspectedWritePaths) {
  Ledger l(PathStyle::Windows);
  EXPECT_TRUE(l.UninspectedWritePaths({"pkg/a.go"}).empty());
  Receipt failed = Mut("edit_file", "proven", {"src/pkg/b.go"}, true);
  failed.Success = false;
  l.Record(failed);
  l.Record(Mut("edit_file", "proven", {"src/pkg/a.go"}, true));
  // The query pkg/a.go matches the recorded src/pkg/a.go by its trailing elements. b.go drops out
  // because its only write failed, a repeated query path is reported twice, and Windows style
  // gives backslashes in the answer.
  EXPECT_EQ(l.UninspectedWritePaths({"pkg/a.go", "pkg/b.go", "pkg/a.go"}),
            (std::vector<std::string>{"pkg\\a.go", "pkg\\a.go"}));
  l.Record(Read({"src/pkg/a.go"}));
  EXPECT_TRUE(l.UninspectedWritePaths({"pkg/a.go"}).empty());
  // This write differs in case only, which Windows style ignores, so it makes the earlier read
  // stale.
  l.Record(Mut("edit_file", "proven", {"SRC/pkg/A.go"}, true));
  EXPECT_EQ(l.UninspectedWritePaths({"pkg/a.go"}), (std::vector<std::string>{"pkg\\a.go"}));
  Receipt shown = Tool("bash");
  // Output listed in Showed counts as an inspection even though Read is not set.
  shown.Showed = {"src/pkg/a.go"};
  l.Record(shown);
  EXPECT_TRUE(l.UninspectedWritePaths({"pkg/a.go"}).empty());
  // A path that only shares a suffix inside an element does not answer.
  l.Record(Mut("edit_file", "proven", {"src/xpkg/c.go"}, true));
  EXPECT_TRUE(l.UninspectedWritePaths({"pkg/c.go"}).empty());
}

TEST(LedgerPaths, WritesReadsAndCreation) {
  Ledger l(PathStyle::Posix);
  l.Record(Mut("write_file", "proven", {"a.go"}, true));
  l.Record(Mut("edit_file", "proven", {"b.go"}, true));
  l.Record(Read({"c.go"}));
  Receipt created = Mut("write_file", "proven", {"d.go"}, true);
  created.Created = {"./d.go"};
  l.Record(created);

  // The two paths were written by different receipts, and "./b.go" still finds "b.go".
  EXPECT_TRUE(l.HasSuccessfulWrite({"a.go", "./b.go"}));
  EXPECT_FALSE(l.HasSuccessfulWrite({"c.go"}));
  EXPECT_TRUE(l.HasSuccessfulReadOrWrite({"c.go", "a.go"}));
  EXPECT_FALSE(l.HasSuccessfulReadOrWrite({"c.go", "e.go"}));
  EXPECT_FALSE(l.HasSuccessfulWrite({}));
  EXPECT_FALSE(l.HasSuccessfulWrite({" "}));

  EXPECT_EQ(l.LatestSuccessfulWriteIndex({"a.go", "b.go"}), (IndexResult{1, true}));
  EXPECT_EQ(l.LatestSuccessfulWriteIndex({"c.go"}), (IndexResult{-1, false}));
  // A blank path gives 0 with false, while a real path that was never written gives -1 with false,
  // so the flag has to be checked before the index is used.
  EXPECT_EQ(l.LatestSuccessfulWriteIndex({""}), (IndexResult{0, false}));

  EXPECT_TRUE(l.CreatedInTurn("d.go"));
  // a.go was also written by write_file, but only paths listed in Created count as created.
  EXPECT_FALSE(l.CreatedInTurn("a.go"));
  EXPECT_FALSE(l.CreatedInTurn(""));
}

TEST(LedgerTools, ToolAndWorkQuestions) {
  Ledger l(PathStyle::Posix);
  EXPECT_FALSE(l.HasAnySuccessfulReceipt());
  l.Record(Tool("grep", false));
  EXPECT_FALSE(l.HasAnySuccessfulReceipt());
  l.Record(Tool("ask"));
  l.Record(Tool("todo_write"));
  l.Record(Tool("complete_step"));
  EXPECT_TRUE(l.HasAnySuccessfulReceipt());
  EXPECT_FALSE(l.HasSuccessfulWorkReceipt());
  l.Record(Mut("remember", "proven"));
  EXPECT_TRUE(l.HasSuccessfulWorkReceipt());
  EXPECT_TRUE(l.HasSuccessfulToolReceipt(" remember "));
  EXPECT_FALSE(l.HasSuccessfulToolReceipt(""));
  EXPECT_FALSE(l.HasSuccessfulToolReceipt("grep"));
  // The excluded name is trimmed before it is compared, so " remember" still rules out the only
  // mutation so far.
  EXPECT_FALSE(l.HasSuccessfulMutationOtherThan({" remember"}));
  EXPECT_TRUE(l.HasSuccessfulMutationOtherThan({}));
  l.Record(Mut("edit_file", "proven"));
  EXPECT_TRUE(l.HasSuccessfulMutationOtherThan({"remember"}));
}

TEST(LedgerPaths, AnchorRefreshRead) {
  // whole is the expected answer. A zero offset or limit counts as absent and a non-zero one makes
  // the read partial; an offset given as a string still passes as whole, but text that is not JSON
  // does not.
  struct Case {
    const char* args;
    bool whole;
  } cases[] = {
      {"{}", true},
      {R"({"path":"a.go","offset":0,"limit":0})", true},
      {R"({"limit":200})", false},
      {R"({"offset":5})", false},
      {R"({"offset":"5"})", true},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(anchorRefreshRead(Read({"a.go"}, c.args)), c.whole) << c.args;
  Receipt grep = Read({"a.go"});
  grep.ToolName = "grep";
  EXPECT_FALSE(anchorRefreshRead(grep));

  Ledger l(PathStyle::Posix);
  l.Record(Read({"a.go"}));                              // 0
  l.Record(Mut("edit_file", "proven", {"a.go"}, true));  // 1
  l.Record(Read({"a.go"}, R"({"limit":10})"));           // 2
  // The start index is exclusive, and the one read after it, at 2, has a limit of 10 and so is
  // partial. Starting from -1 lets the whole-file read at 0 count.
  EXPECT_FALSE(l.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, 1));
  EXPECT_TRUE(l.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, -1));
  Receipt failed = Read({"a.go"});
  failed.Success = false;
  l.Record(failed);
  EXPECT_FALSE(l.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, 1));
  // This lands at index 4, and a.go may be one of several paths in the read.
  l.Record(Read({"b.go", "a.go"}));
  EXPECT_TRUE(l.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, 1));
  EXPECT_FALSE(l.HasSuccessfulAnchorRefreshReadAfter({}, -1));
}

}  // namespace
}  // namespace qm::evidence
