/*
 * Checks the static form of commands with two tables and a few direct calls. The first table runs
 * ParseStaticCommand under chosen permission flags and compares either the accepted result or the
 * typed rejection and its message. The second pins the shorter reasons StaticFields derives from
 * those rejections, and the closing lines check that ContainsShellSyntax follows them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shellparse/shellparse.h"

namespace qm::shellparse {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseStaticCommand, Table) {
  // A row uses one half only: an empty reason selects the comparison of fields, assigns and
  // merged, otherwise reason and detail are compared.
  struct Case {
    const char* text;
    bool assignments, merge;
    // Either the accepted result...
    Strings fields, assigns;
    bool merged;
    // ...or the rejection (reason empty when accepted).
    const char* reason;
    // Compared even when empty, so a "" in a rejection row asserts that no detail was given.
    const char* detail;
  };
  // Rows with both flags true show that no permission lifts the refusal. FOO=1 make and go test
  // ./... 2>&1 appear with their flag on and off, to show that the flag alone decides.
  const Case cases[] = {
      {"", false, false, {}, {}, false, "", ""},
      {"  \t\n", false, false, {}, {}, false, "", ""},
      {"git status", false, false, {"git", "status"}, {}, false, "", ""},
      {"echo 'a b' \"c\\$d\" e\\ f", false, false, {"echo", "a b", "c$d", "e f"}, {}, false, "", ""},
      {"go test ./... 2>&1", false, true, {"go", "test", "./..."}, {}, true, "", ""},
      {"go test ./... 2>&1", false, false, {}, {}, false, "shell redirection", ""},
      {"go test 2>&1 2>&1", false, true, {}, {}, false, "shell redirection", ""},
      {"go test 2>/dev/null", false, true, {}, {}, false, "shell redirection", ""},
      {"go test 1>&2", false, true, {}, {}, false, "shell redirection", ""},
      {"go test 2>&\"1\"", false, true, {"go", "test"}, {}, true, "", ""},
      {"FOO=1 make", true, false, {"make"}, {"FOO=1"}, false, "", ""},
      {"FOO= BAR='x y' make", true, false, {"make"}, {"FOO=", "BAR=x y"}, false, "", ""},
      {"FOO=1 make", false, false, {}, {}, false, "shell assignment", ""},
      {"FOO=1", true, false, {}, {}, false, "shell assignment", "shell assignment without command"},
      {"FOO+=1 make", true, false, {}, {}, false, "shell assignment", ""},
      {"A[0]=1 make", true, false, {}, {}, false, "shell assignment", ""},
      {"A=(1) make", true, false, {}, {}, false, "shell assignment", ""},
      {"A=$x make", true, false, {}, {}, false, "shell expansion", ""},
      {"echo \"$HOME\"", false, false, {}, {}, false, "shell expansion", ""},
      {"cat <<E\nx\nE", true, true, {}, {}, false, "here document", ""},
      {"a; b", true, true, {}, {}, false, "shell control syntax", ""},
      {"# only a comment", true, true, {}, {}, false, "shell control syntax", ""},
      {"! a", true, true, {}, {}, false, "shell control syntax", ""},
      {"a &", true, true, {}, {}, false, "shell control syntax", ""},
      {"a | b", true, true, {}, {}, false, "shell control syntax", ""},
      {"(a)", true, true, {}, {}, false, "shell control syntax", ""},
      {"export A=1", true, true, {}, {}, false, "shell control syntax", ""},
      {"> f", true, true, {}, {}, false, "shell control syntax", ""},
      {"echo 'open", true, true, {}, {}, false, "parse error", "1:6: reached end of file without closing quote '"},
  };
  for (const auto& c : cases) {
    auto r = ParseStaticCommand(c.text, c.assignments, c.merge);
    if (std::string(c.reason).empty()) {
      // ASSERT stops the test here because the lines below read through r, which needs a value.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->fields, c.fields) << c.text;
      EXPECT_EQ(r->assignments, c.assigns) << c.text;
      EXPECT_EQ(r->stderr_to_stdout, c.merged) << c.text;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    const auto* rej = As<StaticRejectError>(r.error());
    ASSERT_NE(rej, nullptr) << c.text;
    EXPECT_EQ(rej->Reason, c.reason) << c.text;
    EXPECT_EQ(rej->Detail, c.detail) << c.text;
    // The error's own message must be the detail, or the reason when the detail is empty.
    EXPECT_EQ(r.error().Message(), std::string(c.detail).empty() ? c.reason : c.detail) << c.text;
  }
}

// The 2>&1 and FOO=1 rows are refused here although the table above accepts such texts, since
// StaticFields allows neither.
TEST(StaticFields, OneLineReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"git status", ""},
      {"go test ./... 2>&1", "shell control syntax"},
      {"FOO=1 make", "shell control syntax"},
      {"# only a comment", "shell control syntax"},
      {"echo $HOME", "shell expansion"},
      {"cat <<E\nx\nE", "here document"},
      {"echo \"open", "1:6: reached end of file without closing quote \""},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(StaticFields(text).reason, reason) << text;
  EXPECT_EQ(StaticFields("ls -la 'my dir'").fields, (Strings{"ls", "-la", "my dir"}));

  EXPECT_FALSE(ContainsShellSyntax(""));
  EXPECT_FALSE(ContainsShellSyntax("  "));
  EXPECT_FALSE(ContainsShellSyntax("git status"));
  EXPECT_TRUE(ContainsShellSyntax("git status | head"));
  // A text that fails to parse has a reason too, so it counts as shell syntax.
  EXPECT_TRUE(ContainsShellSyntax("echo 'open"));
}

}  // namespace
}  // namespace qm::shellparse
