/*
 * Holds the bash judgements to exact answers by means of tables of command lines. One table puts
 * the same text through the blocker, the approval class and the read-only judgement, so each row
 * shows how the three answers go together. The other tests cover splitting a line into segments,
 * judging a call from its JSON arguments, the warning texts, and the glob matching of the included
 * header. The tests share no state, so a row can be added without touching the rest.
 */
#include "permission/bash_approval.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "permission/match_glob.h"

namespace qm::permission {
namespace {

using B = ApprovalBlocker;
using C = BashApprovalClass;

TEST(BashApproval, BlockerClassAndReadOnly) {
  struct Case {
    const char* cmd;
    // One blocker is reported per line: "sudo bash -c make" expects InlineInterpreterCode, not
    // IndirectExecution, though sudo starts another program.
    B blocker;
    // In this table a blocker other than None goes with NestedOrIndirect, and None goes with
    // Static or Dynamic.
    C cls;
    // Does not follow from the class: "env" only reads and is still blocked, while "sudo make" is
    // Static and does not count as reading.
    bool read_only;
  };
  // Near-identical rows show the detail that decides. "2>&1" only joins two streams and leaves "go
  // test" Static, while "> out.txt" writes a file and makes it Dynamic. The loop over *.go is
  // Dynamic with cat in its body but Unreadable with "gofmt -w".
  const Case cases[] = {
      {"", B::None, C::Static, false},
      {"# only a comment", B::Unreadable, C::NestedOrIndirect, false},
      {"git status && git diff", B::None, C::Static, true},
      {"git status", B::None, C::Static, true},
      {"go test ./... 2>&1", B::None, C::Static, false},
      {"go test ./... > out.txt", B::None, C::Dynamic, false},
      {"git log 2>/dev/null", B::None, C::Static, true},
      {"ls *.go", B::None, C::Dynamic, true},
      {"echo $HOME", B::None, C::Dynamic, false},
      {"FOO=1 make", B::None, C::Dynamic, false},
      {"env FOO=1 make", B::None, C::Dynamic, false},
      {"env -i make", B::IndirectExecution, C::NestedOrIndirect, false},
      {"echo $(date)", B::NestedExecution, C::NestedOrIndirect, false},
      {"diff <(ls a) <(ls b)", B::NestedExecution, C::NestedOrIndirect, false},
      {"$EDITOR notes.txt", B::DynamicCommandName, C::NestedOrIndirect, false},
      {"python3 -c \"print(1)\"", B::InlineInterpreterCode, C::NestedOrIndirect, false},
      {"sudo bash -c make", B::InlineInterpreterCode, C::NestedOrIndirect, false},
      {"nohup node -e x", B::InlineInterpreterCode, C::NestedOrIndirect, false},
      {"python3 <<EOF\nprint(1)\nEOF", B::InlineInterpreterCode, C::NestedOrIndirect, false},
      {"cat <<EOF > f\nbody\nEOF", B::None, C::Dynamic, false},
      {"eval \"$X\"", B::IndirectExecution, C::NestedOrIndirect, false},
      {"eval make", B::IndirectExecution, C::NestedOrIndirect, false},
      {"xargs rm", B::IndirectExecution, C::NestedOrIndirect, false},
      {"find . -exec rm {} \\;", B::IndirectExecution, C::NestedOrIndirect, false},
      {"find . -name x", B::None, C::Static, true},
      {"env", B::IndirectExecution, C::NestedOrIndirect, true},
      {"env FOO=1", B::IndirectExecution, C::NestedOrIndirect, true},
      {"sudo -u root make", B::IndirectExecution, C::NestedOrIndirect, false},
      {"command", B::IndirectExecution, C::NestedOrIndirect, false},
      {"command -- ls", B::None, C::Static, false},
      {"sudo make", B::None, C::Static, false},
      {"exec make", B::None, C::Static, false},
      {"command -v git", B::None, C::Static, false},
      {"source ./env.sh", B::IndirectExecution, C::NestedOrIndirect, false},
      {"for f in *.go; do cat $f; done", B::None, C::Dynamic, true},
      {"for f in *.go; do gofmt -w $f; done", B::Unreadable, C::NestedOrIndirect, false},
      {"if true; then rm x; fi", B::Unreadable, C::NestedOrIndirect, false},
      {"cat <<EOF\nbody\nEOF\nls", B::HereDocument, C::NestedOrIndirect, false},
      {"cat \"$(pwd)/go.mod\"", B::NestedExecution, C::NestedOrIndirect, true},
      {"cat < notes.txt", B::None, C::Dynamic, false},
      {"ls | grep x | wc -l", B::None, C::Static, true},
      {"ls && rm -rf build", B::None, C::Static, false},
      {"git status; echo $(id)", B::NestedExecution, C::NestedOrIndirect, false},
      {"echo 'open", B::Unreadable, C::NestedOrIndirect, false},
      {"FOO=1", B::None, C::Dynamic, false},
  };
  // No AnalysisMemo is made here, so the judgements must give these answers without one from the
  // caller.
  for (const auto& c : cases) {
    EXPECT_EQ(BashSubjectApprovalBlocker(c.cmd), c.blocker) << c.cmd;
    EXPECT_EQ(classifyBashApproval(c.cmd), c.cls) << c.cmd;
    EXPECT_EQ(isReadOnlyBashSubject(c.cmd), c.read_only) << c.cmd;
  }
}

TEST(BashApproval, Decompose) {
  EXPECT_EQ(DecomposeBashCommand("git status && git diff"), (std::vector<std::string>{"git status", "git diff"}));
  // Pipes and semicolons split alike, into one flat list in the order written.
  EXPECT_EQ(DecomposeBashCommand("a | b; c"), (std::vector<std::string>{"a", "b", "c"}));
  // An empty list means fewer than two segments, not that nothing runs; a caller still has to
  // judge the line as a whole.
  EXPECT_TRUE(DecomposeBashCommand("git status").empty());
  EXPECT_TRUE(DecomposeBashCommand("make &").empty());  // compound, but one segment
  // The semicolons here belong to the if statement, so they do not separate top-level segments.
  EXPECT_TRUE(DecomposeBashCommand("if a; then b; fi").empty());
  EXPECT_TRUE(DecomposeBashCommand("").empty());
}

TEST(BashApproval, ReadOnlyCalls) {
  // Doubt counts as not reading: a background flag that is true or not a boolean, a command that
  // is blank or not a string, and arguments that are not an object all give false. An unrelated
  // key such as "timeout" changes nothing.
  const std::pair<const char*, bool> cases[] = {
      {R"({"command": "git status"})", true},
      {R"({"command": "git status", "timeout": 5})", true},
      {R"({"command": "git status", "run_in_background": true})", false},
      {R"({"command": "git status", "preserve_background_processes": true})", false},
      {R"({"command": "git status", "run_in_background": false})", true},
      {R"({"command": "git status", "run_in_background": "no"})", false},
      {R"({"command": 7})", false},
      {R"({"command": "  "})", false},
      {R"({})", false},
      {R"(["git status"])", false},
      {R"(not json)", false},
      {R"({"command": "rm -rf build"})", false},
      {R"({"command": "ls > /dev/null 2>&1"})", true},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(BashCommandIsReadOnly(json), want) << json;
}

TEST(BashApproval, DangerWarnings) {
  // Leading blanks are skipped, but case matters ("RM -RF build" gives nothing) and the shape must
  // begin the line, so "ls && rm -rf build" gives no warning either. An empty answer therefore
  // does not mean that a command is harmless.
  const std::pair<const char*, const char*> cases[] = {
      {"rm -rf build", "recursive delete"},
      {"  rm -r *.o", "recursive delete"},
      {"rm -fr x", "recursive delete"},
      {"git push origin main --force", "force push"},
      {"git push -f", "force push"},
      {"git push --follow-tags", "force push"},  // a plain wildcard match
      {"git reset --hard HEAD~1", "hard reset"},
      {"git clean -fdx", "force clean"},
      {"git restore .", "discards uncommitted changes"},
      {"git checkout -- a.go", "discards uncommitted changes"},
      {"git checkout .", "discards uncommitted changes"},
      {"git stash drop", "drops stashed changes"},
      {"git stash clear", "drops stashed changes"},
      {"chmod 777 x", "world-writable"},
      {"chmod -R 777 x", "world-writable recursive"},
      {"chown me x", "ownership change"},
      {"sudo make install", "superuser"},
      {"mkfs.ext4 /dev/sda1", "filesystem format"},
      {"dd if=/dev/zero of=x", "raw device write"},
      {"fdisk -l", "partition table"},
      {"> /dev/sda", "device overwrite"},
      {"RM -RF build", ""},
      {"ls && rm -rf build", ""},
      {"git push origin main", ""},
      {"", ""},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(BashDangerWarning(cmd), want) << cmd;
}

TEST(MatchGlob, Wildcards) {
  EXPECT_TRUE(matchGlob("*", ""));
  // Each star may take several characters: the first takes "X" and the second "YbZ", or they split
  // at the later "b".
  EXPECT_TRUE(matchGlob("a*b*c", "aXbYbZc"));
  EXPECT_TRUE(matchGlob("a?c", "abc"));
  // A question mark stands for exactly one character, never for none.
  EXPECT_FALSE(matchGlob("a?c", "ac"));
  // A star also crosses slashes, so a rule for a folder reaches everything below it.
  EXPECT_TRUE(matchGlob("src/*", "src/a/b"));
  // The pattern must cover the whole text; matching a prefix is not enough.
  EXPECT_FALSE(matchGlob("abc", "abcd"));
  EXPECT_FALSE(matchGlob("ABC", "abc"));
  EXPECT_TRUE(matchGlob("a**", "a"));
  EXPECT_FALSE(matchGlob("*x", "abc"));
}

}  // namespace
}  // namespace qm::permission
