/*
 * Checks the matching of cited commands against run ones, then the ledger queries built on
 * recorded commands and paths. The first tests call the matching functions directly with text. The
 * later ones record small receipts, whose order fixes their indexes, and then ask the ledger about
 * success, failure, recency and touched paths.
 */
#include "evidence/command_match.h"

#include <gtest/gtest.h>

#include "evidence/ledger.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

TEST(CommandMatches, Table) {
  struct Case {
    const char* wanted;
    const char* run;
    bool want;
  };
  // A wanted command may be found among extra segments, extra words or another segment order, but
  // each wanted segment needs a match. Words compare with case, so "GO test" does not satisfy "go
  // test".
  const Case cases[] = {
      {"go test ./...", "cd app && go test -count=1 ./...", true},
      {"go test", "go vet ./... && go test ./pkg", true},
      {"npm test", "npm run test", true},
      {"go test ./... && go vet ./...", "go test ./...", false},
      {"go test ./... && go vet ./...", "go vet ./... ; go test ./... -v", true},
      {"make", "make", true},
      {"make", "make test", false},
      {"go test -run 'TestA'", "go test -run TestA", true},
      {"go test -run TestA", "go test -run 'TestA'", true},
      {"go test ./...", "go test ./... && (cd web && npm test)", true},
      {"npm test", "go test ./... && (cd web && npm test)", false},
      {"", "go test", false},
      {"   ", "go test", false},
      {"go test", "", false},
      {"go test ./...", "GO test ./...", false},
      {"# comment", "go test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandMatches(c.wanted, c.run), c.want) << c.wanted << " | " << c.run;
}

TEST(CommandSegments, FallbackSplitting) {
  // The parentheses stay attached to their words, which shows the plain-text path: it cuts at &&
  // even inside the subshell.
  EXPECT_EQ(commandSegments("go test ./... && (cd web && npm test)"),
            (std::vector<std::string>{"go test ./...", "(cd web", "npm test)"}));
  EXPECT_EQ(commandSegments("a | b; c\n# note\nd || e"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Plain splitting also cuts at newlines, so the here-document's body and end mark become
  // segments of their own.
  EXPECT_EQ(commandSegments("cat <<EOF\nx\nEOF"), (std::vector<std::string>{"cat <<EOF", "x", "EOF"}));
  EXPECT_TRUE(commandSegments("").empty());
  // Static parsing keeps the quoted "a b" as one word; the fallback would make two of it.
  EXPECT_EQ(segmentTokens("echo \"a b\" 'c'"), (std::vector<std::string>{"echo", "a b", "c"}));
  EXPECT_EQ(segmentTokens("npm test)"), (std::vector<std::string>{"npm", "test)"}));
  // $HOME has no static value, so this goes through the fallback, which keeps the variable as
  // written and strips the quotes.
  EXPECT_EQ(segmentTokens("echo $HOME \"x\""), (std::vector<std::string>{"echo", "$HOME", "x"}));
}

Receipt Bash(std::string command, bool success) {
  Receipt r;
  r.ToolName = "bash";
  r.Command = std::move(command);
  r.Success = success;
  return r;
}

// Mutation is left at its default, so a test that needs it must set it separately.
Receipt Touch(std::string tool, std::vector<std::string> paths, bool write, bool read, bool success = true) {
  Receipt r;
  r.ToolName = std::move(tool);
  r.Paths = std::move(paths);
  r.Write = write;
  r.Read = read;
  r.Success = success;
  return r;
}

TEST(LedgerCommands, SuccessAndFailure) {
  Ledger l;
  l.Record(Bash("cd app && go test ./...", true));  // 0
  l.Record(Bash("npm test", false));                // 1
  Receipt not_bash = Bash("make check", true);
  // The command text is there, but the command queries count only receipts of the bash tool, so
  // "make check" is not found later.
  not_bash.ToolName = "shell";
  l.Record(not_bash);  // 2
  EXPECT_TRUE(l.HasSuccessfulCommand(" go test ./... "));
  EXPECT_FALSE(l.HasSuccessfulCommand("npm test"));
  EXPECT_TRUE(l.HasFailedCommand("npm test"));
  EXPECT_FALSE(l.HasFailedCommand("go test ./..."));
  EXPECT_FALSE(l.HasSuccessfulCommand("make check"));
  EXPECT_FALSE(l.HasSuccessfulCommand(""));
  // The index is exclusive: -1 lets receipt 0 count, while 0 leaves only what follows it.
  EXPECT_TRUE(l.HasSuccessfulCommandAfter("go test", -1));
  EXPECT_FALSE(l.HasSuccessfulCommandAfter("go test", 0));
}

TEST(LedgerCommands, WriteOrCommandSinceIncludesI) {
  Ledger l;
  l.Record(Bash("ls", true));                        // 0
  l.Record(Touch("read_file", {"a"}, false, true));  // 1
  // Unlike the After queries, this one includes the given index, so the command at 0 counts. A
  // negative index covers the whole ledger.
  EXPECT_TRUE(l.HasWriteOrCommandSince(0));
  EXPECT_TRUE(l.HasWriteOrCommandSince(-3));
  EXPECT_FALSE(l.HasWriteOrCommandSince(1));
  // Mutation alone is enough here, with neither Write nor a command set.
  Receipt m = Touch("x", {}, false, false);
  m.Mutation = true;
  l.Record(m);  // 2
  EXPECT_TRUE(l.HasWriteOrCommandSince(2));
  EXPECT_FALSE(l.HasWriteOrCommandSince(3));
}

TEST(LedgerCommands, SuccessfulCommandsNewestFirst) {
  Ledger l;
  for (auto [c, ok] : std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"a", true}, {"c", true}})
    l.Record(Bash(c, ok));
  // A blank command succeeds but is left out of the list, and so takes up none of the limit.
  l.Record(Bash("   ", true));
  EXPECT_EQ(l.SuccessfulCommands(10), (std::vector<std::string>{"c", "a", "a"}));
  EXPECT_EQ(l.SuccessfulCommands(2), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(l.SuccessfulCommands(0).empty());
  EXPECT_TRUE(l.SuccessfulCommands(-1).empty());
}

TEST(LedgerCommands, TouchedPaths) {
  Ledger l(PathStyle::Posix);
  l.Record(Touch("edit_file", {"c"}, true, false));
  l.Record(Touch("read_file", {"r"}, false, true));
  l.Record(Touch("edit_file", {"x"}, true, false, false));
  l.Record(Touch("edit_file", {"a", "b", "c"}, true, false));
  // x is absent because its write failed, and c is listed once although two receipts wrote it.
  EXPECT_EQ(l.TouchedPaths(2, true), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.TouchedPaths(10, true), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(l.TouchedPaths(10, false), (std::vector<std::string>{"a", "b", "c", "r"}));
  EXPECT_TRUE(l.TouchedPaths(0, false).empty());
}

TEST(LedgerCommands, BashMentioningPaths) {
  Ledger win(PathStyle::Windows);
  win.Record(Bash("gofmt -l .\\src\\app.go", true));
  // Windows style evens out the separators, the leading ".\" and the case, so the query still
  // finds the file in the command text.
  EXPECT_TRUE(win.HasSuccessfulBashMentioningPaths({"src/App.go"}));
  // Each queried path must be mentioned; one hit is not enough.
  EXPECT_FALSE(win.HasSuccessfulBashMentioningPaths({"src/App.go", "other.go"}));
  EXPECT_FALSE(win.HasSuccessfulBashMentioningPaths({" "}));
  win.Record(Bash("cat other.go", false));
  EXPECT_FALSE(win.HasSuccessfulBashMentioningPaths({"other.go"}));

  // On a case-sensitive host the spelling must agree.
  Ledger posix(PathStyle::Posix);
  posix.Record(Bash("gofmt -l ./src/app.go", true));
  EXPECT_TRUE(posix.HasSuccessfulBashMentioningPaths({"src/app.go"}));
  EXPECT_FALSE(posix.HasSuccessfulBashMentioningPaths({"src/App.go"}));
}

}  // namespace
}  // namespace qm::evidence
