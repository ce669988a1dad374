/*
 * Runs the analysis functions over short bash texts and compares each answer with one written
 * beside it or worked out by a second route. Tables of cases cover the quoting, feature, splitting
 * and exit status rules, with refusals listed next to the shapes that are accepted. The glob and
 * single command tests instead hold a direct answer against a fuller computation, a tree walk or
 * SplitTopLevel. Where a ParseMemo is alive in a scope, the same questions are put again, since
 * shared parses must not change an answer.
 */
#include "shellparse/analysis.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shellparse/parser.h"
#include "shellparse/shellparse.h"

namespace qm::shellparse {
namespace {

using Strings = std::vector<std::string>;
using ::testing::ElementsAre;

TEST(StaticWord, QuotingAndUnescaping) {
  struct Case {
    const char* word;
    std::optional<std::string> value;
  };
  // Inside double quotes a backslash goes away only before a character it can escape there: "c\$d"
  // gives c$d, while "a\b" keeps its backslash. A backslash followed by a newline disappears
  // together with the newline, quoted or not, so both of those rows give xy.
  const Case cases[] = {
      {"'a b'", "a b"},
      {"\"c\\$d\"", "c$d"},
      {"e\\ f", "e f"},
      {"\"a\\b\"", "a\\b"},
      {"\"q\\\"t\\\\\\`\"", "q\"t\\`"},
      {"x\\\ny", "xy"},
      {"\"x\\\ny\"", "xy"},
      {"$'a\\nb'", "a\\nb"},  // escapes of $'...' are not interpreted
      {"$\"t\"", "t"},
      {"a'b'\"c\"", "abc"},
      {"\"$HOME\"", std::nullopt},
      {"$x", std::nullopt},
      {"{a,b}", "{a,b}"},  // brace splitting is a separate step
      {"$(pwd)", std::nullopt},
      {"@(a)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = ParseBash(std::string("echo ") + c.word);
    ASSERT_TRUE(f) << c.word;
    // The cast result is used unchecked and args[0] is echo, so a case has to be exactly one bash
    // word that leaves the line a simple command. An unquoted space would put the rest of the word
    // in args[2], unseen by the comparison.
    auto v = StaticWord(As<CallExpr>(f->stmts[0]->cmd)->args[1]);
    EXPECT_EQ(v, c.value) << c.word;
  }
  EXPECT_EQ(StaticWord(nullptr), std::nullopt);
  // A trailing backslash stays (only reachable through the unescaping rule).
  EXPECT_EQ(UnescapeLit("a\\", false), "a\\");
  EXPECT_EQ(UnescapeLit("a\\", true), "a\\");
  EXPECT_EQ(UnescapeLit("\\x\\\\", true), "\\x\\");
}

// The name runs up to the first = sign, so x=a=b assigns a=b to x. The value may be empty, but the
// name may not, nor may it start with a digit or contain a dash.
TEST(IsAssignment, Forms) {
  EXPECT_TRUE(IsAssignment("A=1"));
  EXPECT_TRUE(IsAssignment("_a9="));
  EXPECT_TRUE(IsAssignment("x=a=b"));
  EXPECT_FALSE(IsAssignment("=1"));
  EXPECT_FALSE(IsAssignment("9a=1"));
  EXPECT_FALSE(IsAssignment("a-b=1"));
  EXPECT_FALSE(IsAssignment("plain"));
}

TEST(HasHereDoc, OnlyBodiesCount) {
  // A failed parse is recorded as a test failure here as well as returned as false; otherwise a
  // text that does not parse would satisfy the EXPECT_FALSE below for the wrong reason.
  auto has = [](const char* text) {
    auto f = ParseBash(text);
    EXPECT_TRUE(f) << text;
    return f && HasHereDoc(&*f);
  };
  EXPECT_TRUE(has("cat <<E\nx\nE"));
  EXPECT_TRUE(has("echo $(cat <<-E\nx\nE\n)"));
  // A here-string takes its input from the word after <<< and has no body lines, so it does not
  // count.
  EXPECT_FALSE(has("cat <<< word"));
  EXPECT_FALSE(HasHereDoc(nullptr));

  // A tree the parser did not make is walked, not taken for one without.
  File built;
  auto* st = built.New<Stmt>();
  auto* r = built.New<Redirect>();
  // The body is an empty Word and nothing else on the redirection is set, so the answer has to
  // come from the presence of hdoc and not from its contents.
  r->hdoc = built.New<Word>();
  st->redirs.push_back(r);
  built.stmts.push_back(st);
  EXPECT_TRUE(HasHereDoc(&built));

  // Statements shared out of a line answer as the line's tree does.
  ParseMemo memo;
  auto split = SplitTopLevel("ls -la && git status");
  ASSERT_TRUE(split.ok);
  for (const auto& seg : split.segments) EXPECT_FALSE(HasHereDoc(ParseShared(seg).get())) << seg;
  EXPECT_FALSE(SplitTopLevel("ls && cat <<E\nx\nE").ok);
  EXPECT_TRUE(HasHereDoc(ParseShared("ls && cat <<E\nx\nE").get()));
}

TEST(AnalyzeApprovalFeatures, Table) {
  struct Case {
    const char* text;
    bool ok;
    Strings prefix;
    bool dynamic, nested, expansion, assignment, redirection, stdin_heredoc;
  };
  // The prefix collects static words from the command name on and ends at the first word that is
  // not plain: echo $((1+2)) x gives just echo, and the static x after it is not picked up.
  // Quoting is already resolved, so \; appears as ; in the find row. In X=$(id) ls the
  // substitution counts as nested execution but not as expansion, which concerns the command's own
  // words. A here-document on descriptor 3 is a redirection without being one on standard input.
  const Case cases[] = {
      {"git status", true, {"git", "status"}, false, false, false, false, false, false},
      {"echo {a,b}", true, {"echo"}, false, false, true, false, false, false},
      {"find . -exec rm {} \\;",
       true,
       {"find", ".", "-exec", "rm", "{}", ";"},
       false,
       false,
       false,
       false,
       false,
       false},
      {"$CMD arg", true, {}, true, false, true, false, false, false},
      {"echo $(date)", true, {"echo"}, false, true, true, false, false, false},
      {"diff <(ls a) b", true, {"diff"}, false, true, true, false, false, false},
      {"FOO=1 make", true, {"make"}, false, false, false, true, false, false},
      {"make > out 2>&1", true, {"make"}, false, false, false, false, true, false},
      {"python3 <<EOF\nprint(1)\nEOF", true, {"python3"}, false, false, false, false, true, true},
      {"cat 3<<EOF\nx\nEOF", true, {"cat"}, false, false, false, false, true, false},
      {"ls *.go", true, {"ls", "*.go"}, false, false, false, false, false, false},
      {"echo $((1+2)) x", true, {"echo"}, false, false, true, false, false, false},
      {"ls @(a|b)", true, {"ls"}, false, false, true, false, false, false},
      {"X=$(id) ls", true, {"ls"}, false, true, false, true, false, false},
      {"a; b", false, {}, false, false, false, false, false, false},
      {"! a", false, {}, false, false, false, false, false, false},
      {"a &", false, {}, false, false, false, false, false, false},
      {"(a)", false, {}, false, false, false, false, false, false},
      {"a | b", false, {}, false, false, false, false, false, false},
      {"echo 'open", false, {}, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto f = AnalyzeApprovalFeatures(c.text);
    // For a refused text the remaining columns are fillers; the loop moves on before they are
    // compared.
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->CommandPrefix, c.prefix) << c.text;
    EXPECT_EQ(f->DynamicCommandName, c.dynamic) << c.text;
    EXPECT_EQ(f->NestedExecution, c.nested) << c.text;
    EXPECT_EQ(f->Expansion, c.expansion) << c.text;
    EXPECT_EQ(f->Assignment, c.assignment) << c.text;
    EXPECT_EQ(f->Redirection, c.redirection) << c.text;
    EXPECT_EQ(f->StdinHereDoc, c.stdin_heredoc) << c.text;
  }
}

TEST(ContainsUnquotedGlob, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"ls \\*.go", false},     {"find . -name '*.go'", false},
      {"ls \"*.go\"", false},   {"ls *.go", true},
      {"ls a?", true},          {"ls [ab]", true},
      {"echo $(ls *.c)", true}, {"x=*.c cmd", true},
      {"cat < *.txt", true},    {"for f in *.go; do :; done", true},
      {"echo 'open", true},     {"echo plain", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ContainsUnquotedGlob(text), want) << text;
}

// Plain commands are answered without walking the tree: the answer must be
// the walk's, for them and for the shapes next to them.
TEST(ContainsUnquotedGlob, PlainCommandsAnswerAsTheTreeWalk) {
  // Skipping the character after a backslash handles pairs properly: in \\* the first backslash
  // consumes the second, so the star is still active, whereas in \* the star is consumed. A
  // trailing backslash just moves k past the end and finishes the loop.
  auto unescapedMeta = [](std::string_view raw) {
    for (size_t k = 0; k < raw.size(); k++) {
      if (raw[k] == '\\') {
        k++;
      } else if (raw[k] == '*' || raw[k] == '?' || raw[k] == '[') {
        return true;
      }
    }
    return false;
  };
  // The reference answer: it looks at literals that are direct parts of a word, which leaves out
  // text inside quotes, and reaches words nested in substitutions because the walk visits those
  // too. An unparsable text counts as true, matching ContainsUnquotedGlob.
  auto walked = [&](std::string_view text) {
    auto file = ParseText(text);
    if (!file) return true;
    bool found = false;
    Walk(&*file, [&](Node& n) {
      if (auto* w = As<Word>(&n))
        for (const Node* p : w->parts)
          if (const auto* l = As<Lit>(p); l != nullptr && unescapedMeta(l->value)) found = true;
      return !found;
    });
    return found;
  };
  // The reference is tried on one text of each kind first, since a walk that gave the same answer
  // to everything would make the comparisons below meaningless.
  ASSERT_TRUE(walked("ls *.go"));
  ASSERT_FALSE(walked("ls '*.go'"));
  const char* texts[] = {
      "git diff --stat HEAD~1", "echo \"*\" '?' b\\?", "echo a\"b\"*",   "echo $'*' $\"?\"",
      "echo \"${x:-*}\"",       "echo \"$(ls *)\" plain", "echo \"a$x\" *",  "ls *.go 2>/dev/null",
      "ls a 2>*.log",           "X=1 ls a?",              "ls {a,b}*",       "ls @(a|b)",
      "a && ls [x]",            "! ls *",                 "ls * &",          "",
      "echo a\\*b c",          "echo \"[\"a",           "(ls *)",          "ls 'a'\"b\"c*",
  };
  for (const char* text : texts) {
    EXPECT_EQ(ContainsUnquotedGlob(text), walked(text)) << text;
    // The memo is created after the first comparison and dies with the iteration, so each text is
    // asked once outside this memo and once under a fresh one.
    ParseMemo memo;
    EXPECT_EQ(ContainsUnquotedGlob(text), walked(text)) << "under a memo: " << text;
  }
}

TEST(SplitTopLevel, Table) {
  struct Case {
    const char* text;
    bool ok;
    bool compound;
    Strings segments;
  };
  // Compound does not mean several segments: make & has one and is still compound, because the
  // background operator counts. Blank and comment texts succeed with no segments, which differs
  // from a refusal. Redirections stay in the segment text, while separators and surrounding blanks
  // are dropped.
  const Case cases[] = {
      {"", true, false, {}},
      {"   \n ", true, false, {}},
      {"# only a comment", true, false, {}},
      {"git status", true, false, {"git status"}},
      {"git log | head -5 && echo done; ls", true, true, {"git log", "head -5", "echo done", "ls"}},
      {"make &", true, true, {"make"}},
      {"echo hi > out.txt; ls", true, true, {"echo hi > out.txt", "ls"}},
      {"a |& b", true, true, {"a", "b"}},
      {"a;\n\n b ;", true, true, {"a", "b"}},
      {"make && make test &", false, false, {}},
      {"if true; then ls; fi", false, false, {}},
      {"(a) && b", false, false, {}},
      {"! a", false, false, {}},
      {"a && b > f", true, true, {"a", "b > f"}},
      {"cat <<E\nx\nE", false, false, {}},
      {"echo 'open", false, false, {}},
  };
  for (const auto& c : cases) {
    auto s = SplitTopLevel(c.text);
    EXPECT_EQ(s.ok, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s.compound, c.compound) << c.text;
    EXPECT_EQ(s.segments, c.segments) << c.text;
  }
}

// A single command is answered without a split; where it answers, it must
// say what the split says, also for the segments a line shares out.
TEST(SplitSingleCommand, AgreesWithTheSplit) {
  const char* texts[] = {
      "git status", "  ls -la  ", "ls;", "ls ;  ", "make &", "! a", "echo hi > out.txt", "2>/dev/null ls",
      "a && b", "a | b", "(ls)", "X=1", "X=1 cmd", "> out", "cat <<E\nx\nE", "echo 'open", "# comment",
      "ls # trailing", "", "   ", "if true; then ls; fi", "{ ls; }", "f() { ls; }", "time ls", "a;\n b",
  };
  // An answer of nothing passes here, because SplitSingleCommand may decline what the split
  // accepts, such as a && b. This only constrains the answers it does give; the explicit
  // expectations further down make sure that it answers at all.
  auto check = [](std::string_view text) {
    auto one = SplitSingleCommand(text);
    if (!one) return;
    auto s = SplitTopLevel(text);
    ASSERT_TRUE(s.ok) << text;
    EXPECT_EQ(s.compound, one->background) << text;
    Strings want;
    // A source that is empty or starts with # stands for no command, so the split must then have
    // no segments and want stays empty.
    if (!one->source.empty() && one->source.front() != '#') want.emplace_back(one->source);
    EXPECT_EQ(s.segments, want) << text;
  };
  for (const char* text : texts) {
    check(text);
    ParseMemo memo;
    check(text);
  }
  // Segments shared out of a line under a memo answer from the line's tree.
  ParseMemo memo;
  // This gives cd /tmp, go test ./... 2>&1, git diff --stat HEAD~1 and make. The last segment
  // loses its &, so as a text of its own it has to be judged without it.
  auto line = SplitTopLevel("cd /tmp && go test ./... 2>&1 && git diff --stat HEAD~1; make &");
  ASSERT_TRUE(line.ok);
  ASSERT_EQ(line.segments.size(), 4u);
  for (const auto& seg : line.segments) {
    auto one = SplitSingleCommand(seg);
    ASSERT_TRUE(one) << seg;
    EXPECT_EQ(one->source, seg);
    check(seg);
  }
  EXPECT_FALSE(SplitSingleCommand("a && b"));
  EXPECT_FALSE(SplitSingleCommand("! a"));
  EXPECT_FALSE(SplitSingleCommand("cat <<E\nx\nE"));
  EXPECT_TRUE(SplitSingleCommand("make &")->background);
}

TEST(CompoundLeafCommands, Table) {
  using Leaves = std::vector<Strings>;
  struct Case {
    const char* text;
    std::optional<Leaves> leaves;
  };
  // Stands in the expected lists for each argument whose value is not static, so cat $f becomes
  // cat followed by the placeholder and keeps its argument count.
  const std::string dyn(kDynamicArgPlaceholder);
  // One unacceptable part refuses the whole text instead of dropping a leaf: a dynamic command
  // name, an assignment, a redirection, a background or negated command, or a substitution in an
  // argument. A function body and the call to it are separate leaves, and an accepted [[ ]] test
  // adds none.
  const Case cases[] = {
      {"for f in *.go; do cat $f; done", Leaves{{"cat", dyn}}},
      {"if test -f a; then cat a; else ls; fi", Leaves{{"test", "-f", "a"}, {"cat", "a"}, {"ls"}}},
      {"git status && git diff", Leaves{{"git", "status"}, {"git", "diff"}}},
      {"f() { ls; }; f", Leaves{{"ls"}, {"f"}}},
      // Arithmetic and subscripts evaluate variable values, substitutions
      // included: a loop over file names could run one.
      {"(( i++ )); ls", std::nullopt},
      {"for f in *; do [[ $f -eq 1 ]]; cat $f; done", std::nullopt},
      {"ls && [[ -v x ]]", std::nullopt},
      {"for ((i = 0; i < 2; i++)); do ls; done", std::nullopt},
      {"ls; let x", std::nullopt},
      {"ls; declare -p x", std::nullopt},
      {"for f in *; do echo ${!f}; done", std::nullopt},
      {"for f in *; do echo ${a[$f]}; done", std::nullopt},
      {"for f in *; do echo ${f:1} ${f@P}; done", std::nullopt},
      {"for f in *; do echo ${a[0]} ${a[@]} ${#f} ${f:-x}; done", Leaves{{"echo", dyn, dyn, dyn, dyn}}},
      {"[[ -f x && $y == z ]] && cat x", Leaves{{"cat", "x"}}},
      {"ls $DIR", std::nullopt},  // a single command is never compound
      {"$CMD; ls", std::nullopt},
      {"X=1 ls; pwd", std::nullopt},
      {"ls > f; pwd", std::nullopt},
      {"ls; cat \"$(rm -rf x)\"", std::nullopt},
      {"ls & pwd", std::nullopt},
      {"! ls; pwd", std::nullopt},
      {"(( 1 )); [[ -f x ]]", std::nullopt},  // no leaf at all
      {"echo 'open", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CompoundLeafCommands(c.text), c.leaves) << c.text;
}

TEST(StdinHereDocPrograms, Table) {
  EXPECT_THAT(StdinHereDocPrograms("python3 <<EOF\nprint(1)\nEOF"), ElementsAre("python3"));
  EXPECT_THAT(StdinHereDocPrograms("cat 3<<EOF\nx\nEOF"), ElementsAre());
  EXPECT_THAT(StdinHereDocPrograms("cat 0<<EOF\nx\nEOF"), ElementsAre("cat"));
  // Programs are found inside compound commands too and come in source order. Both bodies follow
  // the command line, first the one ended by A, then the one ended by B.
  EXPECT_THAT(StdinHereDocPrograms("sh <<A; if x; then node <<B; fi\na\nA\nb\nB"), ElementsAre("sh", "node"));
  EXPECT_THAT(StdinHereDocPrograms("$X <<A\na\nA"), ElementsAre());
  EXPECT_THAT(StdinHereDocPrograms("bash <<< 'ls'"), ElementsAre());
  EXPECT_THAT(StdinHereDocPrograms("echo 'open"), ElementsAre());
}

TEST(ExitStatus, Table) {
  using P = std::vector<Pipeline>;
  // An empty implies list is an answer, that status 0 proves no command succeeded, as for make ||
  // true; std::nullopt means that no answer is given.
  struct Case {
    const char* text;
    std::optional<Strings> implies;
    std::optional<bool> can_mask;
    bool final_only;
    std::optional<P> terminal;
  };
  // In a | b && c, status 0 needs c and, before it, b to succeed, but a's status is lost in the
  // pipe, so masking is possible. It happens in the first pipeline, hence final_only is false. In
  // a && b | c the lost status is b's, inside the last pipeline, so final_only is true. It is also
  // true for make build && make test, where nothing is masked. In cd x; make only the last
  // statement decides, so cd is neither implied nor terminal.
  const Case cases[] = {
      {"", std::nullopt, false, false, std::nullopt},
      {"go test ./... | tee log.txt", Strings{"tee log.txt"}, true, true, P{{"go test ./...", "tee log.txt"}}},
      {"make build && make test", Strings{"make build", "make test"}, false, true, P{{"make build"}, {"make test"}}},
      {"make || true", Strings{}, true, false, P{{"make"}, {"true"}}},
      {"! make", std::nullopt, std::nullopt, false, std::nullopt},
      {"cd x; make", Strings{"make"}, true, false, P{{"make"}}},
      {"a | b && c", Strings{"b", "c"}, true, false, P{{"a", "b"}, {"c"}}},
      {"a && b | c", Strings{"a", "c"}, true, true, P{{"a"}, {"b", "c"}}},
      {"a | b | c", Strings{"c"}, true, true, P{{"a", "b", "c"}}},
      {"make &", std::nullopt, true, false, std::nullopt},
      {"make;", Strings{"make"}, false, true, P{{"make"}}},
      {"(make)", std::nullopt, std::nullopt, false, std::nullopt},
      {"a | (b)", Strings{}, true, true, std::nullopt},
      {"cat <<E\nx\nE", std::nullopt, std::nullopt, false, std::nullopt},
      {"# comment", std::nullopt, false, false, std::nullopt},
      {"echo 'open", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto implies = ExitZeroImplies(c.text);
    // The conversion to std::string makes this compare characters; two const char pointers would
    // be compared by address. The expected value for this row is given here and its implies column
    // is not read.
    if (std::string(c.text) == "a | (b)") {
      EXPECT_EQ(implies, std::nullopt) << c.text;  // the last stage is not a simple command
    } else {
      EXPECT_EQ(implies, c.implies) << c.text;
    }
    EXPECT_EQ(CanMaskEarlierFailure(c.text), c.can_mask) << c.text;
    EXPECT_EQ(MasksOnlyInsideFinalPipeline(c.text), c.final_only) << c.text;
    EXPECT_EQ(TerminalPipelines(c.text), c.terminal) << c.text;
  }
}

TEST(PipelineForStatus, PicksTheOnePipelineOfThatLength) {
  // The parentheses around the braced list are needed because the preprocessor would otherwise
  // split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(PipelineForStatus("go test ./... | tee log.txt", 2), (Pipeline{"go test ./...", "tee log.txt"}));
  EXPECT_EQ(PipelineForStatus("go test ./... | tee log.txt", 3), std::nullopt);
  EXPECT_EQ(PipelineForStatus("go test ./... | tee log.txt", 0), std::nullopt);
  EXPECT_EQ(PipelineForStatus("a | b || c | d", 2), std::nullopt);  // two candidates
  // The terminal pipelines are a | b with two stages and c with one, so asking for one stage
  // leaves a single match. With a | b || c | d above, both have two stages and neither is chosen.
  EXPECT_EQ(PipelineForStatus("a | b || c", 1), (Pipeline{"c"}));
  EXPECT_EQ(PipelineForStatus("! a", 1), std::nullopt);
}

}  // namespace
}  // namespace qm::shellparse
