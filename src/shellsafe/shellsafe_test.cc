/*
 * Checks the read-only judgement of bash commands through tables of commands paired with expected
 * answers, mostly one table per public function. A text is first classified against the program
 * tables, and its program, subcommand and fields then go to the writer test, because a listed
 * program can still write when given certain arguments. Redirections, inline interpreter code,
 * program base names and flag matching are judged on their own. The last test asks a long series
 * of questions about whole lines twice, once without and once with a parse memo alive, and
 * requires identical answers.
 */
#include "shellsafe/shellsafe.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shellparse/analysis.h"
#include "shellparse/parser.h"
#include "shellparse/shellparse.h"

namespace qm::shellsafe {
namespace {

using Strings = std::vector<std::string>;

// Classification plus the writer test, the final judgement callers make.
bool ReadsOnly(std::string_view cmd) {
  // The program and subcommand arrive lower-cased while the fields keep their spelling, so an
  // option's case still counts in the writer test. A command missing from the tables stops at c.ok
  // and its arguments are not looked at.
  auto c = ClassifyReadOnlyCommand(cmd);
  return c.ok && !ArgsMakeReadOnlyCommandWrite(c.program, c.subcommand, c.fields);
}

// Covers the table lookup alone, so an ok row says nothing about what the arguments do. That is
// why "cargo check" is ok here and yet counts as a writer in the WriterArguments table.
TEST(ClassifyReadOnlyCommand, Tables) {
  struct Case {
    const char* cmd;
    bool ok;
    const char* program;
    const char* subcommand;
  };
  // Substitutions pass only inside double quotes, with an outer and an inner program that both
  // qualify. One disqualifying part rejects the whole command: an unquoted $HOME beside an
  // accepted "$(pwd)", an assignment such as X=1 in front, or a redirection to out.txt.
  const Case cases[] = {
      {"Get-ChildItem -Recurse", true, "get-childitem", ""},
      {"GIT LOG -5", true, "git", "log"},
      {"git status", true, "git", "status"},
      {"git push", false, "", ""},
      {"git", false, "", ""},
      {"npm install", false, "", ""},
      {"npm ls", true, "npm", "ls"},
      {"go vet ./...", true, "go", "vet"},
      {"cargo check", true, "cargo", "check"},
      {"docker ps -a", true, "docker", "ps"},
      {"kubectl get pods", true, "kubectl", "get"},
      {"node --version", true, "node", "--version"},
      {"python3 --version", true, "python3", "--version"},
      {"python3 -V", false, "", ""},
      {"python3 -v app.py", false, "", ""},
      {"/usr/bin/cat x", false, "", ""},  // the table holds names, not paths
      {"[ -f x ]", true, "[", ""},
      {"ls | head", false, "", ""},
      {"", false, "", ""},
      {"echo 'open", false, "", ""},
      // Read-only substitutions inside double quotes.
      {"cat \"$(pwd)/go.mod\"", true, "cat", ""},
      {"cat \"`pwd`/go.mod\"", true, "cat", ""},
      {"cat $(pwd)/go.mod", false, "", ""},
      {"less \"$(pwd)/x\"", false, "", ""},
      {"git log \"$(cat ref.txt)\"", true, "git", "log"},
      {"git log \"$(git rev-parse HEAD)\"", false, "", ""},
      {"cat \"$(echo a)\" > out.txt", false, "", ""},
      {"cat \"$(cat \"$(pwd)/a\")\"", true, "cat", ""},
      {"cat \"$(find . -delete)\"", false, "", ""},  // find is no substitution-safe program
      {"cat \"$(sort -o x y)\"", false, "", ""},
      {"cat \"$(pwd; ls)\"", false, "", ""},
      {"cat \"${ pwd;}\"", false, "", ""},
      {"cat \"$(pwd)\" $HOME", false, "", ""},
      {"X=1 cat \"$(pwd)\"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ClassifyReadOnlyCommand(c.cmd);
    EXPECT_EQ(r.ok, c.ok) << c.cmd;
    // The empty program and subcommand of a rejected row are fillers. They are not compared, so
    // the table makes no promise about what those fields hold after a rejection.
    if (!c.ok) continue;
    EXPECT_EQ(r.program, c.program) << c.cmd;
    EXPECT_EQ(r.subcommand, c.subcommand) << c.cmd;
  }
  // Only the substitution is replaced by the marker and the rest of its word stays glued on:
  // "$(pwd)/go.mod" resolves to the marker followed by "/go.mod", still one field.
  auto sub = ClassifyReadOnlyCommand("cat \"$(pwd)/go.mod\"");
  EXPECT_EQ(sub.fields, (Strings{"cat", std::string(kReadOnlySubstitutionMarker) + "/go.mod"}));
  // The fields keep GIT and LOG as typed even though the same result reports program "git" and
  // subcommand "log".
  EXPECT_EQ(ClassifyReadOnlyCommand("GIT LOG -5").fields, (Strings{"GIT", "LOG", "-5"}));
}

// Calls the field-level entry point with the marker already in place, as it would stand after a
// command text has been resolved.
TEST(ClassifyReadOnlyFields, SubstitutionMarker) {
  const std::string m(kReadOnlySubstitutionMarker);
  EXPECT_TRUE(ClassifyReadOnlyFields({"cat", m}).ok);
  EXPECT_FALSE(ClassifyReadOnlyFields({"less", "x" + m}).ok);  // less is on the table but not substitution-safe
  EXPECT_TRUE(ClassifyReadOnlyFields({"git", "log", m}).ok);   // the subcommand path ignores the marker
  EXPECT_FALSE(ClassifyReadOnlyFields({}).ok);
}

// The wider classification adds programs to the read-only tables and still accepts what those
// accept, such as git status. It relaxes nothing about the text itself: the unresolved $h rejects
// even the added program.
TEST(ClassifyWorkspaceNonMutatingCommand, ExtraProgram) {
  auto c = ClassifyWorkspaceNonMutatingCommand("Test-NetConnection example.com -Port 443");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.program, "test-netconnection");
  EXPECT_FALSE(ClassifyReadOnlyCommand("Test-NetConnection example.com").ok);
  EXPECT_TRUE(ClassifyWorkspaceNonMutatingCommand("git status").ok);
  EXPECT_FALSE(ClassifyWorkspaceNonMutatingCommand("Test-NetConnection $h").ok);
}

// The second column means "only reads", so true is the harmless answer here. DynamicArguments
// below uses the opposite sense, which matters when moving rows between the two.
TEST(ArgsMakeReadOnlyCommandWrite, WriterArguments) {
  // Many rows turn on which words are operands. In "uniq -f 1 -s2 in.txt" the 1 belongs to -f and
  // the 2 to -s, leaving one operand, an input. In "uniq -- -c in.txt" the -- makes -c the input
  // and in.txt the output. Likewise "env -u FOO=1" has no command to run, since FOO=1 is the value
  // of -u.
  const std::pair<const char*, bool> cases[] = {
      {"git tag", true},
      {"git tag -l 'rel*'", true},
      {"git tag --list", true},
      {"git tag -n", true},
      {"git tag rel-2", false},
      {"git tag -d rel-2", false},
      {"git tag -a rel-2 -m x", false},
      {"git tag -l -d x", false},
      {"git log --output=patch.txt", false},
      {"git diff --output x", false},
      {"git show --outputx", true},
      {"find . -name '*.tmp' -delete", false},
      {"find . -exec rm {} ;", false},
      {"find . -fprint out", false},
      {"find . -name x", true},
      {"sort -o out.txt in.txt", false},
      {"sort --output=out.txt", false},
      {"sort -r in.txt", true},
      {"gofmt -l .", true},
      {"gofmt -w .", false},
      {"go env GOPATH", true},
      {"go env -w GOFLAGS=-mod=mod", false},
      {"go env -u X", false},
      {"env", true},
      {"env -i", true},
      {"env FOO=1", true},
      {"env FOO=1 make", false},
      // Options that run a program of the caller's choosing.
      {"git grep -Ovim foo", false},
      {"git grep --open-files-in-pager=sh foo", false},
      {"git grep -n foo", true},
      {"rg --pre ./conv.sh foo", false},
      {"rg --pre=./conv.sh foo", false},
      // --pre-glob alone runs nothing, but a configuration file may add the --pre.
      {"rg --pre-glob '*.gz' foo", false},
      {"sort --compress-program=sh big.txt", false},
      {"man -P 'sh -c x' ls", false},
      {"man --pager=cat ls", false},
      {"man ls", true},
      {"npm audit fix", false},
      {"npm audit", true},
      // Bundled short options and abbreviated long ones, as getopt reads them.
      {"sort -ro out.txt in.txt", false},
      {"sort -rko in.txt", true},  // -k takes the rest as its key
      {"sort -to in.txt", true},   // and -t as its separator
      {"sort --outp=out.txt in.txt", false},
      {"sort --o out.txt in.txt", false},
      {"sort --compress=sh big.txt", false},
      {"git grep --open=vim foo", false},
      {"git grep -iOvim foo", false},
      {"git grep -eO foo", true},  // the pattern "O"
      {"uniq in.txt out.txt", false},
      {"uniq -c - out.txt", false},
      {"uniq in.txt", true},
      {"uniq -f 1 -s2 in.txt", true},
      {"uniq --skip-fields 1 in.txt", true},
      {"uniq -- -c in.txt", false},
      {"env -S'touch x'", false},
      {"env -iS touch", false},
      {"env --split=touch", false},
      {"env -u FOO=1", true},
      {"printf -v 'a[$(touch x)]' y", false},
      {"printf -va[0] y", false},
      {"printf -v x y", true},
      {"printf '[%s]' x", true},
      {"printf -- -v 'a[1]'", true},
      {"test -v 'a[$(touch x)]'", false},
      {"[ -v 'a[1]' ]", false},
      {"[ -v HOME ]", true},
      {"test 'a[1]' = x", true},
      {"git reflog expire --all", false},
      {"git reflog delete HEAD@{0}", false},
      {"git reflog", true},
      {"git reflog show expire", true},
      {"git whatchanged --output=x", false},
      {"git shortlog --outpu=x", false},
      {"git rev-list --output x HEAD", false},
      {"git log --oneline", true},
      {"file -C -m magic", false},
      {"file -bC", false},
      {"file --comp -m magic", false},
      {"file -m C x", true},
      {"file -mC x", true},  // the magic file "C"
      {"man -C man.conf ls", false},
      {"man --config-file=man.conf ls", false},
      {"man -aH ls", false},
      {"man -s 1 ls", true},
      {"cargo check", false},
      {"cargo doc --no-deps", false},
      {"cargo search serde", true},
      {"go vet -vettool=./tool ./...", false},
      {"go vet --vettool ./tool", false},
      {"go vet ./...", true},
      {"gofmt -w=true .", false},
      {"info -o out.txt ls", false},
      {"info --out=out.txt ls", false},
      {"info ls", true},
      {"date -s 2020-01-01", false},
      {"date --set=2020-01-01", false},
      {"date -us 2020-01-01", false},
      {"date 010101012020", false},
      {"date +%s", true},
      {"date -d 'next monday' +%F", true},
      {"date -u -I", true},
      {"date -Iseconds", true},
      {"hostname", true},
      {"hostname -f", true},
      {"hostname box", false},
      {"hostname -F /etc/hostname", false},
      {"hostname -b", false},
  };
  for (const auto& [cmd, reads] : cases) {
    auto c = ClassifyReadOnlyCommand(cmd);
    // Without this check a row expecting false could pass merely because its program is not on the
    // tables. With it, false can only come from the arguments: "git tag rel-2" is classified, and
    // rel-2 then makes it a writer.
    ASSERT_TRUE(c.ok) << cmd;
    EXPECT_EQ(ReadsOnly(cmd), reads) << cmd;
  }
  // Direct calls reach argument lists that a classified text would not give, such as a subcommand
  // with no matching second field, or no fields at all. These must answer false rather than read
  // past the end of the vector.
  EXPECT_FALSE(ArgsMakeReadOnlyCommandWrite("git", "tag", {"git"}));  // a subcommand with one field
  EXPECT_FALSE(ArgsMakeReadOnlyCommandWrite("gofmt", "", {}));
  EXPECT_FALSE(ArgsMakeReadOnlyCommandWrite("GOFMT", "", {"x", "-W"}));  // arguments keep their case
  EXPECT_TRUE(ArgsMakeReadOnlyCommandWrite("GOFMT", "", {"x", "-w"}));   // the program does not
}

// Text known only when the command runs (a loop variable in a compound
// command, a read-only substitution's output) may be any option or operand.
TEST(ArgsMakeReadOnlyCommandWrite, DynamicArguments) {
  // Both kinds of run-time text are tried: the parser's placeholder as a whole field, and the
  // substitution marker with more text glued on. The second shows that the marker must be found
  // inside a field, not only when it equals the field.
  const std::string dyn(shellparse::kDynamicArgPlaceholder);
  const std::string sub = std::string(kReadOnlySubstitutionMarker) + "/x";
  struct Case {
    const char* program;
    const char* subcommand;
    Strings fields;
    bool writes;
  };
  // A writer is assumed only where unknown text could matter to the program. For find even the
  // value after -name counts, while printf is judged by position: after the format "%s\n" the text
  // is plain data, but as the first argument or as the name after -v it could be an option or an
  // array subscript.
  const Case cases[] = {
      {"cat", "", {"cat", dyn}, false},  // no argument makes cat write
      {"ls", "", {"ls", sub}, false},
      {"sort", "", {"sort", dyn}, true},
      {"find", "", {"find", ".", "-name", dyn}, true},
      {"git", "log", {"git", "log", sub}, true},
      {"uniq", "", {"uniq", dyn}, true},
      {"test", "", {"test", "-f", dyn}, true},
      {"printf", "", {"printf", "%s\n", dyn}, false},  // only leading arguments are options
      {"printf", "", {"printf", dyn, "x"}, true},
      {"printf", "", {"printf", "-v", dyn, "x"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ArgsMakeReadOnlyCommandWrite(c.program, c.subcommand, c.fields), c.writes) << c.fields.back();
}

// An empty optional means that the text cannot be matched without its redirections, which differs
// from an unchanged command. Quoting matters too: >/dev/null is dropped, but the quoted
// "/dev/null" is treated like any other target and gives nothing.
TEST(NormalizeBashSafeRedirectsForMatch, Table) {
  // Removal cuts out the redirection and leaves the blanks around it, so "a 2>&1 | b" becomes "a
  // | b" with two spaces. Blanks at the end go once something was cut, as in "make >/dev/null
  // 2>&1" becoming "make".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"go test ./... 2>&1", "go test ./..."},
      {"make >/dev/null 2>&1", "make"},
      {"dir > NUL", "dir"},
      {"make 2>$null", "make"},
      {"make &>/dev/null", "make"},
      {"make 2>&-", "make"},
      {"make", "make"},
      {"  make  ", "  make  "},  // unchanged, not trimmed, when nothing is removed
      {"a 2>&1 | b", "a  | b"},
      {"a 2>/dev/null && b >/dev/null", "a  && b"},
      {"make > build.log", std::nullopt},
      {"make > \"/dev/null\"", std::nullopt},
      {"sort < in.txt", std::nullopt},
      {"cat <<< x", std::nullopt},
      {"make 2>&file", std::nullopt},
      {"cat <<E\nx\nE", std::nullopt},
      {"(make > f)", "(make > f)"},  // nested statements are not looked at
      {"echo 'open", std::nullopt},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(NormalizeBashSafeRedirectsForMatch(cmd), want) << cmd;
}

// There are three answers: true, false, and nothing for text that does not parse, so callers must
// not read an empty result as "no file". Input files and descriptor copies such as >&2 give false,
// and a redirection inside a subshell is not seen from the outside.
TEST(BashRedirectsToNamedFile, Table) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"echo hi > out.txt", true}, {"make && echo done >> log.txt", true},
      {"a | b &> f", true},        {"echo hi 2>/dev/null", false},
      {"(echo hi > f)", false},    {"echo > \"/dev/null\"", true},
      {"echo >&2", false},         {"cat < in", false},
      {"cat <<E > f\nx\nE", true}, {"echo 'open", std::nullopt},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(BashRedirectsToNamedFile(cmd), want) << cmd;
}

// The arguments arrive already split, program first. Shell options may be bundled, so -lc and -ec
// count as -c, and for bash a -- ends the options, which makes the -c after it an ordinary
// operand. The same -c means nothing for make, because the program decides which flags count.
TEST(ArgvCarriesInlineCode, Table) {
  const std::pair<Strings, bool> cases[] = {
      {{"python3", "-c", "print(1)"}, true},
      {{"C:\\Python\\python.exe", "-c", "x"}, true},
      {{"python3", "-cprint(1)"}, true},
      {{"bash", "-lc", "make"}, true},
      {{"sh", "-ec", "x"}, true},
      {{"zsh", "--command", "x"}, true},
      {{"cmd", "/c", "dir"}, true},
      {{"CMD.EXE", "/K", "dir"}, true},
      {{"pwsh", "-Command", "Get-Date"}, true},
      {{"pwsh", "-command:Get-Date"}, true},
      {{"powershell", "-ExecutionPolicy", "Bypass", "-File", "x.ps1"}, true},
      {{"deno", "eval", "x"}, true},
      {{"deno", "evaluate"}, false},
      {{"node", "--eval=x"}, true},
      {{"node", "app.js", "-e"}, true},  // flags count after a script name too
      {{"ruby", "-e", "x"}, true},
      {{"php", "-r", "x"}, true},
      {{"bash", "build.sh"}, false},
      {{"bash", "--", "-c"}, false},
      {{"node", "app.js"}, false},
      {{"python3", "-m", "pytest"}, false},
      {{"cmd"}, false},
      {{"make", "-c"}, false},
      {{}, false},
  };
  for (const auto& [argv, want] : cases) {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    EXPECT_EQ(ArgvCarriesInlineCode(argv), want) << joined;
  }
}

// Both slash directions separate folders whatever the platform, and just one ".exe" is removed:
// "c.exe.exe" gives "c.exe".
TEST(ExecutableBase, Forms) {
  EXPECT_EQ(ExecutableBase("C:\\Python\\Python.EXE"), "python");
  EXPECT_EQ(ExecutableBase("/usr/bin/git"), "git");
  EXPECT_EQ(ExecutableBase("node"), "node");
  EXPECT_EQ(ExecutableBase("a/b\\c.exe.exe"), "c.exe");
}

// The flag's shape sets the rule. Two-character flags such as /c and -e match as prefixes, so
// -executionpolicy matches -e. Longer dashed flags need the exact name or a separator and value,
// and a bare word such as eval must match exactly. Arguments are expected in lower case already.
TEST(InlineFlagMatches, Rules) {
  EXPECT_TRUE(inlineFlagMatches("--eval", "--eval"));
  EXPECT_TRUE(inlineFlagMatches("--eval=x", "--eval"));
  EXPECT_TRUE(inlineFlagMatches("--eval:x", "--eval"));
  EXPECT_FALSE(inlineFlagMatches("--evaluate", "--eval"));
  EXPECT_TRUE(inlineFlagMatches("/cdir", "/c"));
  EXPECT_TRUE(inlineFlagMatches("-executionpolicy", "-e"));
  EXPECT_TRUE(inlineFlagMatches("-command:x", "-command"));
  EXPECT_FALSE(inlineFlagMatches("-commandx", "-command"));
  EXPECT_TRUE(inlineFlagMatches("eval", "eval"));
  EXPECT_FALSE(inlineFlagMatches("evalx", "eval"));
}

}  // namespace
}  // namespace qm::shellsafe

namespace qm::shellsafe {
namespace {

namespace sp = qm::shellparse;

// Everything the permission layer asks about a line and its segments, in
// the order it asks; with a memo the segments are answered from the line's
// tree and the text without redirections from the segment's.
std::string segmentAnswers(std::string_view line) {
  // The answers are gathered into one text of "what=value" lines, so a single string comparison
  // covers them all and a mismatch shows which question differed.
  std::string out;
  auto add = [&](std::string_view what, const std::string& v) {
    out += what;
    out += '=';
    out += v;
    out += '\n';
  };
  // Brackets keep word boundaries visible: one word "a b" gives "[a b]", while two words give
  // "[a][b]". Joining with blanks would make the two look equal.
  auto words = [](const std::vector<std::string>& ws) {
    std::string s;
    for (const auto& w : ws) s += "[" + w + "]";
    return s;
  };
  auto features = [&](std::string_view t) {
    auto f = sp::AnalyzeApprovalFeatures(t);
    if (!f) return std::string("none");
    return words(f->CommandPrefix) + std::to_string(f->DynamicCommandName) + std::to_string(f->NestedExecution) +
           std::to_string(f->Expansion) + std::to_string(f->Assignment) + std::to_string(f->Redirection) +
           std::to_string(f->StdinHereDoc);
  };
  auto split = [&](std::string_view t) {
    auto s = sp::SplitTopLevel(t);
    return words(s.segments) + std::to_string(s.compound) + std::to_string(s.ok);
  };
  add("split", split(line));
  for (const auto& seg : sp::SplitTopLevel(line).segments) {
    auto n = NormalizeBashSafeRedirectsForMatch(seg);
    add("normalized", n ? *n : "none");
    // When normalization gives nothing, the segment itself is used, so the loop below has two
    // texts in either case. The copy must outlive that loop, which only holds views.
    const std::string cut = n ? *n : seg;
    for (std::string_view t : {std::string_view(seg), std::string_view(cut)}) {
      add("features", features(t));
      add("split", split(t));
      add("glob", std::to_string(sp::ContainsUnquotedGlob(t)));
      // The reason is recorded with the fields, so two refusals on different grounds count as a
      // difference.
      auto fields = sp::StaticFields(t);
      add("static", words(fields.fields) + fields.reason);
      auto leaves = sp::CompoundLeafCommands(t);
      // No result is written as "none" and an empty list as an empty string, which keeps the two
      // apart in the comparison.
      std::string l = leaves ? "" : "none";
      if (leaves)
        for (const auto& leaf : *leaves) l += words(leaf) + ";";
      add("leaves", l);
      add("heredoc", words(sp::StdinHereDocPrograms(t)));
      auto named = BashRedirectsToNamedFile(t);
      add("named", named ? std::to_string(*named) : "none");
      auto again = NormalizeBashSafeRedirectsForMatch(t);
      add("normalized again", again ? *again : "none");
      auto ro = ClassifyReadOnlyCommand(t);
      add("read-only", std::to_string(ro.ok) + ro.program + "/" + ro.subcommand + words(ro.fields));
    }
  }
  return out;
}

TEST(SharedStatements, AnswerAsTheirOwnParseWould) {
  // The lines put redirections in the middle, at the front and at the end of segments, and mix in
  // here-documents, line continuations, comments and loops, where a segment's place within the
  // line is easiest to get wrong. The last one has an open quote and so covers text that fails to
  // parse.
  const char* lines[] = {
      "cd /work/repo/services/api && go test ./internal/handlers/... -run TestCreateOK -count=10 2>&1 && git diff "
      "--stat HEAD~1",
      "  ls -la 2>/dev/null ; cat a.txt >/dev/null 2>&1 | grep -n x",
      "echo a>/dev/null b && echo $(whoami) 2>&1",
      ">/dev/null if true; echo ok",
      "2>&1 echo hi && FOO=1 make -j4 2>/dev/null",
      "git log --oneline -3 & sleep 1",
      "! grep x f && echo \"a b\" 'c d' 2>&1",
      "cat <<EOF | sh\necho hi\nEOF\n",
      "printf '%s' {a,b} 2>/dev/null && ls *.go 1>&2",
      "make \\\n  all 2>&1 && echo done # trailing comment",
      "cmd 2>&1 arg && x 2>/dev/null >/dev/null",
      "a=1 b=2; env X=1 prog --flag 2>&1",
      "for f in *; do echo $f; done 2>/dev/null && true",
      "echo 'unterminated && ls",
  };
  for (const char* line : lines) {
    // This must run before the memo exists. Computed afterwards, both sides would come from the
    // memo and the comparison would prove nothing.
    const std::string alone = segmentAnswers(line);
    // Nothing takes the memo as an argument; being alive during the second call is what puts it to
    // use. A new one per line keeps answers from carrying over between lines.
    sp::ParseMemo memo;
    EXPECT_EQ(segmentAnswers(line), alone) << line;
  }
}

}  // namespace
}  // namespace qm::shellsafe
