/*
 * Pins the rule language from text to answer: how a text splits into tool, subject and literal
 * flag, which subjects the JSON arguments of a call yield, and when the two match. Matching is
 * checked on two sides, a strict one for allow rules and a wider one for deny and ask rules. The
 * last tables fix which rule text a granted call is remembered by and when one rule makes another
 * needless. The tests share no state, but the later ones build their rules from text, so a change
 * in parsing can fail matching rows as well.
 */
#include "permission/rule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::permission {
namespace {

// The first of "=" and "(" decides the form: "a=b(c)" is a literal with subject "b(c)", while
// "f(x=1)" is a pattern with subject "x=1". With no tool before it, "=" does not split, so "=x" is
// a bare tool name, whereas "(x)" is refused. An unclosed bracket also leaves the whole text as
// the tool name. Blanks around the tool go, but those inside a subject stay.
TEST(Rule, ParseForms) {
  struct Case {
    const char* text;
    // When this is false the remaining fields are only fillers, as there is no rule to compare
    // them with.
    bool ok;
    const char* tool;
    const char* subject;
    bool literal;
  };
  const Case cases[] = {
      {"a=b(c)", true, "a", "b(c)", true},
      {"f(x=1)", true, "f", "x=1", false},
      {"(x)", false, "", "", false},
      {"=x", true, "=x", "", false},
      {"", false, "", "", false},
      {"   ", false, "", "", false},
      {"  Bash(go test:*)  ", true, "Bash", "go test:*", false},
      {"Bash()", true, "Bash", "", false},
      {"Bash( ls )", true, "Bash", " ls ", false},
      {"Bash= ls ", true, "Bash", " ls", true},  // the whole text is trimmed first
      {"Bash=", true, "Bash", "", true},
      {"Edit(docs/**", true, "Edit(docs/**", "", false},
      {"write_file", true, "write_file", "", false},
      {" x (a)", true, "x", "a", false},
  };
  for (const auto& c : cases) {
    auto r = ParseRule(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->Tool, c.tool) << c.text;
    EXPECT_EQ(r->Subject, c.subject) << c.text;
    EXPECT_EQ(r->Literal, c.literal) << c.text;
  }
  // Refused texts are dropped without failing the list, and the rest keep their order: of four
  // texts, the first and the last remain.
  auto kept = parseRules({"Bash", "(x)", "", "Edit(a/*)"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(RuleText(kept[1]), "Edit(a/*)");
}

// A bare cmdlet name in any case gains a bash prefix rule directly after it, in the cmdlet's usual
// spelling. A rule with a subject, such as "set-content(x)", gains none, so three texts become
// five rules.
TEST(Rule, DenyListDerivesCmdletPrefixRules) {
  auto rules = parseDenyRules({"OUT-FILE", "set-content(x)", "Add-Content"});
  std::vector<std::string> texts;
  for (const auto& r : rules) texts.push_back(RuleText(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"OUT-FILE", "Bash(Out-File:*)", "set-content(x)", "Add-Content",
                                             "Bash(Add-Content:*)"}));
  // These are bash calls, so the hits come from the derived rule. It ignores case and accepts a
  // dynamic tail such as $x, but the name must end at a word boundary, which "set-contents" does
  // not.
  auto set = parseDenyRules({"set-content"});
  EXPECT_TRUE(matchAnyRaw(set, "bash", "SET-CONTENT -Path a.txt -Value $x"));
  EXPECT_TRUE(matchAnyRaw(set, "bash", "set-content"));
  EXPECT_FALSE(matchAnyRaw(set, "bash", "set-contents x"));
}

TEST(Rule, Subjects) {
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  // Keys have a rank that does not depend on their order in the text: planId goes before command,
  // and command before path. An empty or non-string value passes the turn to the next key. A
  // source and a destination give two subjects, or one when they are equal, and a text that is not
  // a valid JSON object gives none.
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1]", {}},
      {R"({"source_path":"a","destination_path":"a"})", {"a"}},
      {R"({"source_path":"a","destination_path":"b"})", {"a", "b"}},
      {R"({"source_path":"a"})", {"a"}},
      {R"({"path":"p","command":"ls"})", {"ls"}},
      {R"({"command":"","path":"p"})", {"p"}},
      {R"({"command":5,"pattern":"TODO"})", {"TODO"}},
      {R"({"planId":"high:sha256:x","command":"ls"})", {"high:sha256:x"}},
      {R"({"query":"x"})", {}},
      // Read as the decoder reads them: the last of a repeated key, escapes
      // in keys and values, bad UTF-8 as U+FFFD, null as absent.
      {R"({"command":"a","command":"b"})", {"b"}},
      {R"({"comm\u0061nd":"ls"})", {"ls"}},
      {R"({"command":"echo \"hi\"\n\ud83d\ude00"})", {"echo \"hi\"\n\xF0\x9F\x98\x80"}},
      {"{\"command\":\"a\xff" "b\"}", {"a\xEF\xBF\xBD" "b"}},
      {R"({"command":null,"path":"p"})", {"p"}},
      {R"({"command":"ls"} x)", {}},
      {R"({"command":"ls")", {}},
      // A number past the double range fails the whole decode; others do not.
      {R"({"command":"ls","n":1e999})", {}},
      {R"({"command":"ls","n":-1.5e300,"m":123456789012345678901234567890})", {"ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Subjects(c.args), c.want) << c.args;
  // Nesting deeper than tool arguments go is still read.
  const std::string deep = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"command":"ls"})";
  // At 100 levels the nested value is skipped and the command after it is still found.
  EXPECT_EQ(Subjects(deep), std::vector<std::string>{"ls"});
  // At 20000 levels the whole read gives up, and the command behind the nesting is not reported.
  EXPECT_EQ(Subjects(R"({"x":)" + std::string(20000, '[') + std::string(20000, ']') + R"(,"command":"ls"})"),
            std::vector<std::string>{});
}

// Flat arguments are read without a tree; what they give stays the decoder's.
TEST(Rule, SubjectsOfFlatArguments) {
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  // A fault late in the text, such as 01, "1.", "tru" or a trailing comma, must discard a command
  // already read, so nothing may be returned before the end is checked. For a repeated key the
  // last value counts even when it is no string: "a" followed by 5 leaves no command. Only
  // top-level keys count, so the "rm" inside "x" is ignored.
  const Case cases[] = {
      {R"( { "command" : "ls" , "timeout" : 120000 , "run_in_background" : false } )", {"ls"}},
      {R"({"command":"a","command":5})", {}},
      {R"({"command":"a","command":true,"path":"p"})", {"p"}},
      {R"({"command":"ls","n":-0})", {"ls"}},
      {R"({"command":"ls","n":01})", {}},
      {R"({"command":"ls","n":1.})", {}},
      {R"({"command":"ls","n":tru})", {}},
      {R"({"command":"ls",})", {}},
      {R"({"command":"ls","x":{"command":"rm"}})", {"ls"}},
      {R"({"x":["rm"],"command":"ls"})", {"ls"}},
      {R"({"n":12345678901234567890123,"command":"ls"})", {"ls"}},
      {R"({"destination_path":"b","source_path":"a"})", {"a", "b"}},
      {R"({})", {}},
      {R"({"command":"ls"}{})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Subjects(c.args), c.want) << c.args;
}

TEST(Rule, ToolFamilies) {
  struct Case {
    const char* rule_tool;
    const char* call_tool;
    bool matches;
  };
  // The two sides are not read alike. In a rule, "Bash" and "Edit" are family names, and "Edit" or
  // "edit" takes in the tools that change files. In a call the name must be the tool's own, so
  // "Bash" fails there, and "BASH" is no family name at all.
  const Case cases[] = {
      {"Bash", "bash", true},          {"Bash", "Bash", false},
      {"BASH", "bash", false},         {"Edit", "write_file", true},
      {"edit", "notebook_edit", true}, {"Edit", "file_mutation", true},
      {"Edit", "read_file", false},    {"write_file", "edit_file", false},
      {" grep ", "grep", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ruleToolMatches(c.rule_tool, c.call_tool), c.matches) << c.rule_tool;
  // Compatibility runs one way: the family takes in its member, but a rule for one member does not
  // reach the whole family.
  EXPECT_TRUE(ruleToolCompatible("Edit", "write_file"));
  EXPECT_FALSE(ruleToolCompatible("write_file", "Edit"));
}

// The allow side matches exactly; the deny-and-ask side sees prefixes
// through dynamic tails, wrappers and program paths.
TEST(Rule, AllowAndRawMatching) {
  struct Case {
    const char* rule;
    const char* tool;
    const char* subject;
    bool allow;
    bool raw;
  };
  // No row has allow without raw: what the allow side accepts, the raw side sees too. For "env A=1
  // command -- nohup rm x" the raw side peels env with its assignment, command with its "--", then
  // nohup, and compares "rm" with the base. Peeling stops at "sudo -u root", and "command -v rm"
  // only looks a name up, so neither hits. A prefix base ends at a word, which keeps "rm" from
  // hitting "rmdir".
  const Case cases[] = {
      {"Bash(go test:*)", "bash", "go test ./...", true, true},
      {"Bash(go test *)", "bash", "go test ./...", true, true},
      {"Bash(go test:*)", "bash", "go test ./... 2>&1", true, true},
      {"Bash(go test:*)", "bash", "go test ./... | tee out", false, true},
      {"Bash(go test:*)", "bash", "go test ./... && rm x", false, true},
      {"Bash(go test:*)", "bash", "FOO=1 go test", false, true},
      {"Bash(go test:*)", "bash", "go vet", false, false},
      {"Bash(go test:*)", "bash", "go", false, false},
      {"Bash(rm:*)", "bash", "rm $TARGET", false, true},
      {"Bash(rm:*)", "bash", "rmdir x", false, false},
      {"Bash(rm:*)", "bash", "sudo rm -rf x", false, true},
      {"Bash(rm:*)", "bash", "/bin/rm -rf x", false, true},
      {"Bash(rm:*)", "bash", "env A=1 command -- nohup rm x", false, true},
      {"Bash(rm:*)", "bash", "exec builtin RM.EXE x", false, true},
      {"Bash(rm:*)", "bash", "command -v rm", false, false},
      {"Bash(rm:*)", "bash", "sudo -u root rm x", false, false},  // refused elsewhere as indirect
      {"Bash(git push:*)", "bash", "sudo git push origin", false, true},
      {"Bash(git push:*)", "bash", "sudo git status", false, false},
      {"Bash(rm -rf*)", "bash", "rm -rf build", true, true},
      {"Bash(rm -rf*)", "bash", "sudo rm -rf build", false, true},
      {"Bash(rm -rf*)", "bash", "nohup /usr/bin/rm -rf build", false, true},
      {"Bash(rm -rf*)", "bash", "rm -r build", false, false},
      {"Bash(:*)", "bash", ":x", true, true},  // no base: a glob
      {"Bash= ls", "bash", "ls", false, false},
      {"Bash=ls", "bash", "/bin/ls", false, false},  // literals stay exact on both sides
      {"Bash=a && b", "bash", "a && b", true, true},
      {"Bash( ls)", "bash", "ls", false, false},
      {"Edit=docs/*.md", "write_file", "docs/a.md", false, false},
      {"Edit=docs/*.md", "write_file", "docs/*.md", true, true},
      {"Edit(docs/**)", "write_file", "docs/a/b.md", true, true},
      {"Edit(docs/**)", "read_file", "docs/a/b.md", false, false},
      {"Edit(docs/**)", "write_file", "", false, false},
      {"Edit", "write_file", "", true, true},
      {"Bash", "bash", "echo $HOME", false, true},  // a dynamic command passes no broad allow rule
      {"Bash(echo:*)", "bash", "echo $(rm -rf x)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + c.subject);
    EXPECT_EQ(RuleMatchesString(c.rule, c.tool, c.subject), c.allow);
    // Goes through the deny parser because that side uses raw matching; no row names a cmdlet, so
    // no derived rule can cause a hit.
    EXPECT_EQ(matchAnyRaw(parseDenyRules({c.rule}), c.tool, c.subject), c.raw);
  }
  // A text that parses to no rule matches nothing, not even what stands in its brackets.
  EXPECT_FALSE(RuleMatchesString("(x)", "bash", "x"));
}

TEST(Rule, GrantTexts) {
  struct Case {
    const char* tool;
    const char* subject;
    const char* want;
  };
  // Known build and test runners get a prefix rule, cut after the words that name the task: "PNPM
  // RUN Lint --fix" keeps three words in their own case and loses the flag. Other commands, and
  // those with globs, variables, redirections or several parts, get a literal that fits only the
  // same text. A blank command leaves the bare tool name. File changes get "Edit" whatever the
  // path, so such a grant is wider than the one file asked about.
  const Case cases[] = {
      {"bash", "npm run build", "Bash(npm run build:*)"},
      {"bash", "ls", "Bash=ls"},
      {"bash", "  go test ./...  ", "Bash(go test:*)"},
      {"bash", "yarn run", "Bash(yarn run:*)"},
      {"bash", "PNPM RUN Lint --fix", "Bash(PNPM RUN Lint:*)"},
      {"bash", "ls *.go", "Bash=ls *.go"},
      {"bash", "echo $HOME", "Bash=echo $HOME"},
      {"bash", "go test > out.txt", "Bash=go test > out.txt"},
      {"bash", "rm -rf build", "Bash=rm -rf build"},
      {"bash", "git status && git diff", "Bash=git status && git diff"},
      {"bash", "   ", "bash"},
      {"write_file", "src/a.cc", "Edit"},
      {"move_file", "", "Edit"},
      {"sandbox_escape", "run unconfined once: make", "sandbox_escape"},
      {"Bash", "ls", "Bash"},
  };
  for (const auto& c : cases) {
    // Session grants and remembered rules must give the same text, so each row is checked against
    // both.
    EXPECT_EQ(SessionGrantRuleForScope(c.tool, c.subject), c.want) << c.subject;
    EXPECT_EQ(RememberRuleForScope(c.tool, c.subject), c.want) << c.subject;
  }
}

TEST(Rule, Covers) {
  struct Case {
    const char* existing;
    const char* candidate;
    bool covers;
  };
  const Case cases[] = {
      {"Bash(go test:*)", "Bash=go test ./...", true},
      {"Bash(go test:*)", "Bash(go test *)", true},
      {"Bash", "Bash=echo $HOME", false},
      {"Bash=echo $HOME", "Bash=echo $HOME", true},
      {"Bash(echo*)", "Bash=echo $HOME", false},
      {"Bash", "Bash(go test:*)", true},
      {"Bash(go:*)", "Bash", false},
      {"Edit", "write_file(src/a.cc)", true},
      {"write_file", "Edit", false},
      {"Edit(src/*)", "Edit(src/*)", true},
      {"Edit(src/*)", "Edit(src/a*)", false},
      {"Edit(src/*)", "Edit=src/a.cc", true},
      {"Edit=src/*", "Edit(src/*)", false},
      {"(x)", "Bash", false},
      {"Bash", "grep", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RuleCoversString(c.existing, c.candidate), c.covers) << c.existing << " over " << c.candidate;
}

}  // namespace
}  // namespace qm::permission
