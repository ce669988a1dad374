// The indexed scans must find exactly the rule the plain scans find, for
// every rule form and every way a command can begin (wrappers, program
// paths, blanks, compounds, redirections).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "permission/policy.h"
#include "permission/rule_internal.h"

namespace qm::permission {
namespace {

// The pool mixes prefix rules, globs, literals after "=", bare tool names and rules of other
// tools, because RuleIndex files rules by first word, by subject text or as unkeyed, and a mistake
// in one group would not show in another. Close pairs such as "Bash=git status" and "Bash= git
// status" differ by one blank only.
const std::vector<std::string> kRuleTexts = {
    "Bash",
    "Bash()",
    "Bash(git push:*)",
    "Bash(git log *)",
    "Bash( git  status:*)",
    "Bash(git*)",
    "Bash(*push*)",
    "Bash(g?t diff*)",
    "Bash(git diff --stat*)",
    "Bash(npm run build:*)",
    "Bash(/usr/bin/git fetch:*)",
    "Bash(sudo rm:*)",
    "Bash(rm -rf *)",
    "Bash=git status",
    "Bash=npm test",
    "Bash= git status",
    "Bash(git status)",
    "Bash(go test ./...)",
    "Bash(\"git\" log:*)",
    "Bash($X run:*)",
    "Bash(Out-File:*)",
    "Out-File",
    "Bash(echo\thi*)",
    "Bash(ls:*)",
    "bash(ls -la *)",
    "Edit(src/**)",
    "read_file(secret/*)",
    "Bash(cd /work && go test:*)",
};

// Near misses matter as much as hits: "xgit push" holds a rule's text but not as its first word. A
// command that no rule hits is still a useful case, since both scans must then give null.
const std::vector<std::string> kCommands = {
    "",
    "   ",
    "git status",
    " git status",
    "git\tstatus",
    "git push --force origin main",
    "git log --oneline",
    "git diff --stat HEAD~1",
    "gXt diff x",
    "/usr/bin/git fetch origin",
    "/usr/bin/git push",
    "sudo git push",
    "sudo -u x git push",
    "env A=1 B=2 git push",
    "command git log -1",
    "command -v git",
    "nohup npm run build:prod",
    "npm run build",
    "npm test",
    "exec rm -rf /tmp/x",
    "rm -rf build",
    "ls",
    "ls -la src",
    "echo\thi there",
    "\"git\" log -1",
    "'/usr/bin/git' fetch",
    "git status > out.txt",
    "git log 2>&1",
    "cd /work && go test ./...",
    "go test ./... && git push",
    "Out-File x",
    "out-file x",
    "$X run y",
    "pushd x",
    "xgit push",
};

// Draws with replacement, so a list may hold the same rule twice and in any order. The generator
// comes by reference: a copy would give each call the same start.
std::vector<std::string> sample(std::mt19937& rng, size_t n) {
  std::vector<std::string> out;
  // Both ends of the distribution are included, hence the - 1; an empty pool would wrap it to a
  // huge bound.
  std::uniform_int_distribution<size_t> pick(0, kRuleTexts.size() - 1);
  for (size_t i = 0; i < n; i++) out.push_back(kRuleTexts[pick(rng)]);
  return out;
}

TEST(RuleIndex, IndexedScansFindWhatPlainScansFind) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::string>> lists = {kRuleTexts, {}};
  // Sizes run from 1 to 9 and start again: i = 8 gives 9, i = 9 gives 1. The full pool and the
  // empty list are already there as the extremes.
  for (int i = 0; i < 40; i++) lists.push_back(sample(rng, 1 + i % 9));
  for (const auto& texts : lists) {
    // Deny parsing also derives rules (the legacy cmdlets).
    for (const RuleList& list : {RuleList(parseRules(texts)), RuleList(parseDenyRules(texts))}) {
      for (const std::string& cmd : kCommands) {
        // A rule for "Bash" answers calls named "bash", not "Bash", so the last two names check
        // that the indexed overloads agree with the plain ones outside bash calls too.
        for (const char* tool : {"bash", "Bash", "edit_file"}) {
          SCOPED_TRACE(std::string(tool) + " [" + cmd + "] over " + std::to_string(list.size()) + " rules");
          // Each scan gets a fresh view, because a view keeps its answers and a shared one would
          // let the second scan lean on the first one's work.
          SubjectView a(cmd), b(cmd);
          // Pointers are compared, not texts, so with duplicates in the list both scans must stop
          // at the same occurrence.
          EXPECT_EQ(findAnyRaw(list, tool, a), findAnyRaw(list.rules(), tool, b));
          SubjectView c(cmd), d(cmd);
          EXPECT_EQ(findAny(list, tool, c), findAny(list.rules(), tool, d));
          EXPECT_EQ(matchAnyExactView(list, tool, cmd), matchAnyExactView(list.rules(), tool, cmd));
          SubjectView e(cmd), f(cmd);
          EXPECT_EQ(matchAnyAllowView(list, tool, e), matchAnyAllowView(list.rules(), tool, f));
        }
      }
    }
  }
}

TEST(RuleIndex, FirstHitKeepsListOrder) {
  // Policy::MatchedRule names the first rule that hits; the index must not
  // reorder a glob filed under one word before an earlier prefix rule.
  RuleList list(parseRules({"Bash(*push*)", "Bash(git push:*)", "Bash(git*)"}));
  // All three rules hit this command. The glob has no fixed first word while the others begin with
  // git, so candidates from different groups have to be merged by list position.
  SubjectView v("git push origin");
  const Rule* r = findAnyRaw(list, "bash", v);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RuleText(*r), "Bash(*push*)");
  // Here the prefix rule comes first but hits only once sudo is peeled off, while the glob hits
  // the text as it stands. The earlier rule must still win.
  RuleList later(parseRules({"Bash(git push:*)", "Bash(*push*)"}));
  SubjectView w("sudo git push");
  r = findAnyRaw(later, "bash", w);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RuleText(*r), "Bash(git push:*)");
}

// Within a decision the static fields may come from the features worked out
// before them: they must be what StaticFields says, whatever the command.
TEST(AnalysisMemo, StaticFieldsAfterFeaturesAreStaticFields) {
  const char* commands[] = {
      "git diff --stat HEAD~1",     "go test ./... -run 'A B' 2>&1", "echo \"a b\" c\\ d 'e'",
      "echo {a,b} c",               "echo {a} x{y",                  "echo a\\{b,c}",
      "X=1 make",                   "env X=1 make",                  "echo $HOME",
      "echo \"$(date)\"",          "ls > out.txt",                  "cat <<E\nx\nE",
      "ls; pwd",                    "! ls",                          "ls &",
      "sudo -u x ls",               "   ",                           "",
      "echo *.go",                  "echo \"\"",                     "f() { ls; }",
      "'un closed",                 "ls 2>/dev/null",                "echo @(a|b)",
  };
  for (const char* c : commands) {
    const std::string cmd = bashWithoutSafeRedirects(c);
    // Worked out before the memo exists, so the expected value cannot come from it.
    const shellparse::StaticFieldsResult want = shellparse::StaticFields(cmd);
    AnalysisMemo memo;
    std::optional<shellparse::ApprovalFeatures> own;
    // This call must come before bashAllowFieldsRef, or there would be no features in the memo to
    // take the fields from.
    bashApprovalFeaturesRef(cmd, own);
    shellparse::StaticFieldsResult scratch;
    // Takes the raw command, since it strips the harmless redirections itself. The result may live
    // in the memo or in scratch, so both must outlast the reference.
    const auto& got = bashAllowFieldsRef(c, scratch);
    EXPECT_EQ(got.fields, want.fields) << c;
    EXPECT_EQ(got.reason, want.reason) << c;
  }
}

}  // namespace
}  // namespace qm::permission
