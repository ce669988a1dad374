/*
 * Pins the answers of the failure, shell, network and known-safe rules, mostly through tables of
 * inputs with the expected verdict. bashArgs and bashProposal turn a command line into the JSON
 * arguments and the proposal of a bash call, so the shell table enters at riskBoundaryForProposal,
 * while the package manager, curl, wget, HTTPie and gh tables hand words that are already split
 * straight to one rule. In the risk tests true means that a call crosses the boundary; in the
 * known-safe tests true means that a mutation may pass. The tests share no state, so they can run
 * in any order.
 */
#include "recovery/rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::recovery {
namespace {

using agent::RecoveryObservation;
using agent::RecoveryProposal;
using path::PathStyle;
using Words = std::vector<std::string>;

// Building the object and dumping it lets the JSON library escape quotes, backslashes and
// newlines, so the here-document and the quoted Windows path in the tables reach the rules
// unchanged.
std::string bashArgs(std::string_view command) { return nlohmann::json{{"command", command}}.dump(); }

// Subject keeps the command exactly as written, blanks included; the retry test relies on this to
// show that the rule itself evens out spacing. The two flags are passed separately because
// mutating without verifying is what switches on the stricter known-safe check.
RecoveryProposal bashProposal(std::string_view command, bool mutates, bool verification) {
  RecoveryProposal p;
  p.Tool = "bash";
  p.Args = bashArgs(command);
  p.Subject = std::string(command);
  p.Mutates = mutates;
  p.Verification = verification;
  return p;
}

// ---- Failure classification ----

TEST(FailureRules, QualifyingAndClass) {
  // Each row states both answers, since they are independent: a blocked mutation does not qualify
  // for recovery, yet its class is still "mutation".
  struct Case {
    const char* name;
    RecoveryObservation o;
    bool qualifies;
    const char* cls;
  };
  // Starts from an edit_file observation and lets the row change only what it is about, so a
  // verdict can be traced to the fields named in that row.
  auto obs = [](auto edit) {
    RecoveryObservation o;
    o.Tool = "edit_file";
    edit(o);
    return o;
  };
  // Time-out text outranks the flags: a mutation with "deadline exceeded" in its summary and a
  // verification with "timed out" in its output are both "transient". A failure that neither
  // mutates nor verifies falls through to "execution".
  const Case cases[] = {
      {"failed read-only read", obs([](auto& o) { o.Tool = "read_file", o.ReadOnly = true; }), false, "execution"},
      {"read neither read-only nor mutating", obs([](auto& o) { o.Tool = "read_file"; }), true, "execution"},
      {"blank tool", obs([](auto& o) { o.Tool = "  "; }), false, "execution"},
      {"blocked mutation", obs([](auto& o) { o.Mutates = true, o.Blocked = true; }), false, "mutation"},
      {"cancelled mutation", obs([](auto& o) { o.Mutates = true, o.Cancelled = true; }), false, "mutation"},
      {"rejected mutation", obs([](auto& o) { o.Mutates = true, o.UserRejected = true; }), false, "mutation"},
      {"provider error", obs([](auto& o) { o.Verification = true, o.ProviderError = true; }), false, "verification"},
      {"empty search", obs([](auto& o) { o.Tool = "grep", o.EmptySearch = true; }), false, "execution"},
      {"success", obs([](auto& o) { o.Mutates = true, o.Success = true; }), false, "mutation"},
      {"mutation deadline", obs([](auto& o) { o.Mutates = true, o.ErrSummary = "Context deadline exceeded"; }), true,
       "transient"},
      {"verification time-out in output",
       obs([](auto& o) { o.Tool = "bash", o.Verification = true, o.Output = "ran\ntimed out (>120s)"; }), true,
       "transient"},
      {"blank summary, plain failure", obs([](auto& o) { o.Verification = true, o.ErrSummary = "  \n "; }), true,
       "verification"},
      {"mutation", obs([](auto& o) { o.Mutates = true, o.ErrSummary = "exit status 1"; }), true, "mutation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualifyingFailure(c.o), c.qualifies) << c.name;
    EXPECT_EQ(ClassifyFailure(c.o), c.cls) << c.name;
  }
  // Matching ignores case and looks for whole phrases. "EXECUTION TIMEOUT" counts, while the lone
  // word "timeout" in the next list does not, nor does a refused connection.
  for (const char* t : {"Command timed out", "timed out after 30s", "EXECUTION TIMEOUT", "deadline exceeded"})
    EXPECT_TRUE(transientFailureText(t)) << t;
  for (const char* t : {"", "   ", "timeout", "connection refused"}) EXPECT_FALSE(transientFailureText(t)) << t;
}

TEST(FailureRules, DiagnosticSuccess) {
  // Success is preset, so each check below turns on the tool, the read-only flag or the command. A
  // test that needs a failed or verifying call edits the returned copy.
  auto obs = [](std::string tool, bool read_only, std::string args = "") {
    RecoveryObservation o;
    o.Tool = std::move(tool);
    o.ReadOnly = read_only;
    o.Success = true;
    o.Args = std::move(args);
    return o;
  };
  EXPECT_TRUE(IsDiagnosticSuccess(obs("grep", true)));
  EXPECT_FALSE(IsDiagnosticSuccess(obs("grep", false)));
  // A verification never doubles as diagnosis here, even when it succeeded and is flagged
  // read-only.
  auto verification = obs("bash", true, bashArgs("go test ./..."));
  verification.Verification = true;
  EXPECT_FALSE(IsDiagnosticSuccess(verification));
  auto failed = obs("read_file", true);
  failed.Success = false;
  EXPECT_FALSE(IsDiagnosticSuccess(failed));
  // Being read-only and successful is not enough: the tool must also be one the rule accepts as
  // diagnostic, and web_fetch is not.
  EXPECT_FALSE(IsDiagnosticSuccess(obs("web_fetch", true)));
  // bash is judged by its command: only what can neither write nor start a program.
  EXPECT_TRUE(IsDiagnosticSuccess(obs("bash", false, bashArgs("git log -n 3"))));
  EXPECT_TRUE(IsDiagnosticSuccess(obs("bash", false, bashArgs("cat README.md"))));
  // Each command shows another way out of read-only: an output option, a deleting action, a
  // wrapper around rm, a redirect, a program that is not a known reader, and a command
  // substitution. The read_only argument is false here as in the accepted cases above, so the
  // command alone makes the difference.
  for (const char* writer : {"sort -o out.txt in.txt", "find . -delete", "env rm x", "git log --output=x",
                             "cat a > b", "make", "echo $(touch x)"}) {
    EXPECT_FALSE(IsDiagnosticSuccess(obs("bash", false, bashArgs(writer)))) << writer;
  }
}

// The first expectation is the one accepted retry; the later ones change one aspect each, so a
// failing line names the condition that was lost.
TEST(FailureRules, SafeVerificationRetry) {
  FailureEvent f;
  f.Tool = "bash";
  f.Subject = "go test ./...";
  f.Args = bashArgs("go test ./...");
  f.Verification = true;
  f.SafeRetryLeft = 1;
  // Runs of blanks collapse before the subjects are compared, so "go  test   ./..." equals "go
  // test ./...". Another package pattern is a different command and gets no free retry.
  EXPECT_TRUE(IsSafeVerificationRetry(&f, bashProposal("go  test   ./...", false, true)));
  EXPECT_FALSE(IsSafeVerificationRetry(&f, bashProposal("go test ./pkg/...", false, true)));
  EXPECT_FALSE(IsSafeVerificationRetry(&f, bashProposal("go test ./...", true, false)));
  EXPECT_FALSE(IsSafeVerificationRetry(nullptr, bashProposal("go test ./...", false, true)));
  // Pointers to members set one flag at a time on a proposal that would otherwise be accepted,
  // which shows that each flag vetoes the retry by itself.
  for (auto flag : {&RecoveryProposal::HighRisk, &RecoveryProposal::ExpandedScope, &RecoveryProposal::StrategyChanged}) {
    auto p = bashProposal("go test ./...", false, true);
    p.*flag = true;
    EXPECT_FALSE(IsSafeVerificationRetry(&f, p));
  }
  auto other_tool = bashProposal("go test ./...", false, true);
  other_tool.Tool = "run_tests";
  EXPECT_FALSE(IsSafeVerificationRetry(&f, other_tool));
  // The retry is a budget held in the failure: with SafeRetryLeft at 0 even the identical command
  // is refused.
  FailureEvent spent = f;
  spent.SafeRetryLeft = 0;
  EXPECT_FALSE(IsSafeVerificationRetry(&spent, bashProposal("go test ./...", false, true)));

  // Without subjects the fingerprints decide: key order and spacing do not count.
  FailureEvent bare;
  // Subject stays empty on both sides, which leaves the arguments to tell the calls apart. 1 and
  // 1.0 are the same double and keys are sorted, so the first proposal matches; a count of 2 gives
  // another fingerprint.
  bare.Tool = "run_tests";
  bare.Args = R"({"pkg":"./...","count":1})";
  bare.Verification = true;
  bare.SafeRetryLeft = 1;
  RecoveryProposal p;
  p.Tool = "run_tests";
  p.Verification = true;
  p.Args = R"({ "count": 1.0, "pkg": "./..." })";
  EXPECT_TRUE(IsSafeVerificationRetry(&bare, p));
  p.Args = R"({"count":2,"pkg":"./..."})";
  EXPECT_FALSE(IsSafeVerificationRetry(&bare, p));
}

TEST(FailureRules, FingerprintCanonicalisesArguments) {
  // The two calls differ in blanks around the tool and the subject, in key order and in JSON
  // spacing, none of which may reach the hash. If one did, a repeated call would look like a new
  // one.
  EXPECT_EQ(CallFingerprint(" bash ", "x", "", R"({"b":1,"a":"<"})"),
            CallFingerprint("bash", " x ", "", "{\"a\":\"<\",  \"b\":1}"));
  EXPECT_EQ(CallFingerprint("t", "", "", "").size(), 64u);
  // Neither text parses as JSON, so both are hashed as they stand and the trailing blank alone
  // makes them differ.
  EXPECT_NE(CallFingerprint("t", "", "", "{"), CallFingerprint("t", "", "", "{ "));
  EXPECT_EQ(normalizeArgs(R"({"z":[1,2.50,1e2],"a":"&"})"), R"({"a":"\u0026","z":[1,2.5,100]})");
  EXPECT_EQ(normalizeArgs("not json"), "not json");
}

TEST(FailureRules, CommandAndPathsFromArguments) {
  EXPECT_EQ(commandFromArgs(R"({"command":"  ls -la "})"), "ls -la");
  // Empty text, text that is not JSON, a non-object, a non-string value and a missing key all give
  // the same empty command rather than an error, so callers need to handle only "".
  for (const char* none : {"", "not json", "[1]", R"({"command":3})", R"({"cmd":"ls"})"})
    EXPECT_EQ(commandFromArgs(none), "") << none;
  EXPECT_EQ(pathsFromArgs(R"({"path":"  a.go  "})"), Words{"a.go"});
  EXPECT_EQ(pathsFromArgs(R"({"path":7})"), Words{});
  // Several keys can name a path. The duplicate "a.go" is kept once, the blank destination is
  // dropped, and the order of first appearance stays.
  EXPECT_EQ(pathsFromArgs(R"({"path":"a.go","file_path":"a.go","new_path":"b.go","destination":" "})"),
            (Words{"a.go", "b.go"}));
  EXPECT_EQ(pathsFromArgs("not json"), Words{});
  EXPECT_EQ(normalizeCommand("  go\t test \n ./... "), "go test ./...");
  // Entries are trimmed before they are compared, which is why " a" and "a " merge into one "a"
  // and the two blank entries vanish.
  EXPECT_EQ(uniqueStrings({" a", "", "b", "a ", "  "}), (Words{"a", "b"}));
  // The top-level path and those inside the edits form one scope, and key case does not matter.
  // "./src/a.go" and "src//a.go" both clean to "src/a.go", so duplicates have to be removed after
  // cleaning, not before.
  EXPECT_EQ(WriteScopePaths("multi_edit", R"({"path":"./src/a.go","EDITS":[{"PATH":"src//a.go"},{"path":"lib/z.go"}]})",
                            PathStyle::Posix),
            (Words{"src/a.go", "lib/z.go"}));
  // Edits of the wrong type are ignored without losing the path beside them.
  EXPECT_EQ(WriteScopePaths("multi_edit", R"({"path":"a.go","edits":"bad"})", PathStyle::Posix), Words{"a.go"});
  // After JSON decoding the path is src\x\..\a.go; under the Windows style the ".." cancels "x",
  // leaving src\a.go.
  EXPECT_EQ(WriteScopePaths("edit_file", R"({"path":"src\\x\\..\\a.go"})", PathStyle::Windows), Words{"src\\a.go"});
}

TEST(FailureRules, ScopeExpansion) {
  FailureEvent f;
  f.Tool = "edit_file";
  f.Args = R"({"path":"src/a.go"})";
  auto proposal = [](std::string tool, std::string args) {
    RecoveryProposal p;
    p.Tool = std::move(tool);
    p.Args = std::move(args);
    p.Mutates = true;
    return p;
  };
  // With src/a.go as the failed path, the scope is the directory src itself, its direct entries,
  // and whatever lies below the failed path. That is why src/a.go/x stays inside while
  // src/sub/c.go, one level deeper beside it, is an expansion. A call that names no path expands
  // nothing.
  struct Case {
    const char* args;
    bool expanded;
  } cases[] = {
      {R"({"path":"src/b.go"})", false},     {R"({"path":"src/a.go"})", false},
      {R"({"path":"./src/../src/b.go"})", false}, {R"({"path":"src"})", false},
      {R"({"path":"src/a.go/x"})", false},   {R"({"path":"src/sub/c.go"})", true},
      {R"({"path":"docs/x.md"})", true},     {R"({"command":"make"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ScopeExpanded(&f, proposal("edit_file", c.args), PathStyle::Posix), c.expanded) << c.args;
  // One path outside is enough: src/a.go is in scope, but lib/z.go expands the whole call.
  EXPECT_TRUE(ScopeExpanded(
      &f, proposal("multi_edit", R"({"edits":[{"path":"src/a.go"},{"path":"lib/z.go"}]})"), PathStyle::Posix));
  // Without a failure there is no scope to compare with, so docs/x.md passes. The proposal's own
  // ExpandedScope flag is honoured even then, as the flagged call below shows.
  EXPECT_FALSE(ScopeExpanded(nullptr, proposal("edit_file", R"({"path":"docs/x.md"})"), PathStyle::Posix));
  auto flagged = proposal("bash", "{}");
  flagged.ExpandedScope = true;
  EXPECT_TRUE(ScopeExpanded(nullptr, flagged, PathStyle::Posix));
  // A top-level file leaves every other top-level entry in scope.
  FailureEvent top;
  top.Args = R"({"path":"main.go"})";
  EXPECT_FALSE(ScopeExpanded(&top, proposal("edit_file", R"({"path":"go.mod"})"), PathStyle::Posix));
  EXPECT_TRUE(ScopeExpanded(&top, proposal("edit_file", R"({"path":"cmd/x.go"})"), PathStyle::Posix));
}

// ---- Shell command risk boundary ----

TEST(RiskBoundary, Commands) {
  // Rows set mutates and verification because the same command can give two answers: "npm test"
  // crosses as a plain mutation, where every piece must be known safe, but not as a verification,
  // where it only has to avoid the high-risk rules. Words are compared wherever they stand, so
  // "git log --grep push" crosses on its search text. Empty input crosses too, while a lone
  // comment does not.
  struct Case {
    const char* command;
    bool mutates, verification, crosses;
  } cases[] = {
      {"go test ./...", false, true, false},
      {"go test ./...", true, false, false},
      {"rm -rf build", false, true, true},
      {"echo 'rm -x'", false, true, true},
      {"ls 2> /dev/null", false, true, true},
      {"terraform -version", false, true, true},
      {"terraform plan", false, true, true},
      {"echo $HOME", false, true, true},
      {"echo hi > out.txt", false, true, true},
      {"FOO=1 make", false, true, true},
      {"git status && git push origin main", false, true, true},
      {"git push origin main", false, true, true},
      {"cat README.md | wc -l", false, true, false},
      {"/usr/bin/SUDO ls", false, true, true},
      {"'C:\\Windows\\System32\\CMD.EXE' /c dir", false, true, true},
      {"c:cmd.exe", false, true, true},
      {"env FOO=1 rm x", false, true, true},
      {"command rm x", false, true, true},
      {"nohup -x rm x", false, true, true},
      {"env", false, true, true},
      {"env -S x", false, true, true},
      {"command", false, true, true},
      {"nohup", false, true, true},
      {"command -v git", false, true, false},
      {"npm install", true, false, false},
      {"npm install -g eslint", true, false, true},
      {"npm run test --user", false, true, true},
      {"git log --grep push", false, true, true},
      {"git restore --staged a.txt", false, true, false},
      {"git restore --staged --worktree a.txt", false, true, true},
      {"git restore a.txt", false, true, true},
      {"git branch -D x", false, true, true},
      {"git config --get user.name", false, true, false},
      {"git config user.name", false, true, true},
      {"# nothing", false, true, false},
      {"", false, true, true},
      {"   ", false, true, true},
      {"(cd x && make)", false, true, true},
      {"make &", false, true, false},
      {"make & make", false, true, false},
      {"make && make &", false, true, true},
      {"cat <<EOF\nx\nEOF", false, true, true},
      {"if true; then ls; fi", false, true, true},
      // As plain mutations every piece must be known safe.
      {"npm test", true, false, true},
      {"npm run build", true, false, true},
      {"npm test", false, true, false},
      {"mkdir -p build && touch build/x && prettier --write .", true, false, false},
      {"make", true, false, true},
      {"git commit -m wip", true, false, false},
      {"git stash drop", true, false, true},
      {"git checkout main", true, false, true},
      {"cat a.txt", true, false, false},
      {"curl https://example.com", true, false, false},
      {"curl -d x=1 https://example.com", true, false, true},
      // git options that make it run a program of the caller's choosing.
      {"git -c core.pager=less log", false, true, true},
      {"git -C sub status", false, true, false},
      {"git fetch --upload-pack=evil origin", false, true, true},
      {"git rebase -x make main", false, true, true},
      {"git switch -f main", false, true, true},
  };
  // The message prints both flags along with the command, since the command alone does not
  // identify a row that appears twice.
  for (const auto& c : cases) {
    EXPECT_EQ(riskBoundaryForProposal(bashProposal(c.command, c.mutates, c.verification)), c.crosses)
        << c.command << " mutates=" << c.mutates << " verification=" << c.verification;
  }
}

TEST(RiskBoundary, OnlyBashIsJudged) {
  // The tool name must be exactly "bash" in lower case; "Bash" and the other tools are not judged
  // by their command, even for a command this destructive. For them only the proposal's HighRisk
  // flag crosses the boundary.
  for (const char* tool : {"mcp__files__write", "my_mcp_tool", "write_file", "Bash"}) {
    RecoveryProposal p = bashProposal("rm -rf /", true, false);
    p.Tool = tool;
    EXPECT_FALSE(riskBoundaryForProposal(p)) << tool;
    p.HighRisk = true;
    EXPECT_TRUE(riskBoundaryForProposal(p)) << tool;
  }
  // Blanks around the tool name are trimmed, so this is judged as bash. The arguments hold no
  // command, and a command that cannot be read crosses.
  RecoveryProposal missing;
  missing.Tool = " bash ";
  missing.Args = "{}";
  EXPECT_TRUE(riskBoundaryForProposal(missing));
}

TEST(RiskBoundary, HugeAndDeepInputsCross) {
  // A single word of 1,048,576 letters names no risky program, yet it has to cross: input of this
  // size is refused whatever it says.
  EXPECT_TRUE(bashRiskBoundary(std::string(1 << 20, 'a'), false));
  // 10,000 unclosed substitutions must come back as a crossing rather than exhaust the stack, so a
  // parser behind this rule has to bound its nesting.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "$(";
  EXPECT_TRUE(bashRiskBoundary("echo " + deep, false));
  // A long chain of wrappers is no reason to cross in itself: 10,000 times env before ls still
  // counts as a known-safe read, and the same chain before sudo is still found out. Unwrapping
  // therefore has to go through to the innermost command without deep recursion.
  std::string chain;
  for (int i = 0; i < 10000; ++i) chain += "env ";
  EXPECT_FALSE(bashRiskBoundary(chain + "ls", true));
  EXPECT_TRUE(bashRiskBoundary(chain + "sudo ls", false));
}

TEST(RiskBoundary, Wrappers) {
  // Shows how each kind of prefix is consumed: -i stands alone, -u takes X as its value, --chdir=/
  // carries its own, and A=1 is an assignment. What remains is the command with its arguments.
  EXPECT_EQ(unwrapEnvCommand({"-i", "-u", "X", "--chdir=/", "A=1", "ls", "-l"}), std::pair(Words{"ls", "-l"}, true));
  EXPECT_EQ(unwrapEnvCommand({"-u"}), std::pair(Words{}, false));
  EXPECT_EQ(unwrapEnvCommand({"A=1"}), std::pair(Words{}, false));
  EXPECT_EQ(unwrapEnvCommand({"--split-string", "x"}), std::pair(Words{}, false));
  EXPECT_EQ(unwrapCommandBuiltin({"-P", "ls"}), std::pair(Words{"ls"}, true));
  // A look-up reports true with no words, which differs from the false of an unknown option: the
  // first runs nothing, the second could not be understood.
  EXPECT_EQ(unwrapCommandBuiltin({"-V", "ls"}), std::pair(Words{}, true));
  EXPECT_EQ(unwrapCommandBuiltin({"-x", "ls"}), std::pair(Words{}, false));
  EXPECT_EQ(lowerFields({" Push ", "A"}), (Words{"push", "a"}));
  EXPECT_EQ(commandName("/usr/bin/SUDO"), "sudo");
  // The drive prefix and the directory go, but ".exe" stays, so a rule has to list "pwsh.exe"
  // separately from "pwsh".
  EXPECT_EQ(commandName("D:tools\\Pwsh.exe"), "pwsh.exe");
}

TEST(RiskBoundary, PackageManagersAndFind) {
  // These rows test only whether a command is known to be risky. "make" is not, yet it is not
  // known safe either, as the known-safe table shows. An empty field list counts as high risk, so
  // a command that was lost in parsing cannot pass.
  struct Case {
    Words fields;
    bool high;
  } cases[] = {
      {{"apt-get", "install", "x"}, true}, {{"apt", "list"}, false},         {{"gem", "push", "x"}, true},
      {{"pip", "install", "-r", "r.txt"}, true}, {{"pip", "list"}, false},   {{"pnpm", "deploy"}, true},
      {{"yarn", "global", "add", "x"}, true}, {{"yarn", "global", "list"}, false},
      {{"composer", "global", "require", "x"}, true}, {{"composer", "config", "--global", "x"}, true},
      {{"composer", "config", "x"}, false}, {{"cargo", "install", "x"}, true}, {{"poetry", "self", "update"}, true},
      {{"uv", "tool", "install", "x"}, true}, {{"go", "env", "-w", "X=1"}, true}, {{"go", "env"}, false},
      {{"dotnet", "tool", "install", "--global", "x"}, true}, {{"find", ".", "-name", "x"}, false},
      {{"find", ".", "-exec", "ls", ";"}, true}, {{"xargs", "ls"}, true}, {{"make"}, false}, {{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandFieldsHighRisk(c.fields), c.high) << ::testing::PrintToString(c.fields);
  }
}

// ---- HTTP and GitHub CLI ----

TEST(NetRisk, Curl) {
  // Words keep their case because curl's short options depend on it: -X sets the method and -x a
  // proxy, -d sends data and -D stores headers, -F and -T upload while -f and -t do not. Long
  // options match in any case. When -X is repeated the last one counts, but a GET does not excuse
  // a body given with -d, and an -X without a value crosses.
  struct Case {
    Words words;
    bool high;
  } cases[] = {
      {{"https://x"}, false},
      {{"-X", "POST", "https://x"}, true},
      {{"-XDELETE", "https://x"}, true},
      {{"--request=get", "https://x"}, false},
      {{"--REQUEST", "put", "https://x"}, true},
      {{"-x", "http://proxy:3128", "https://x"}, false},
      {{"-D", "headers.txt", "https://x"}, false},
      {{"-d", "a=1", "https://x"}, true},
      {{"-X", "GET", "-d", "a=1", "https://x"}, true},
      {{"-da=1", "https://x"}, true},
      {{"-F", "f=@x"}, true},
      {{"-f", "-t", "https://x"}, false},
      {{"-T", "file"}, true},
      {{"--data-raw", "x"}, true},
      {{"--json={}"}, true},
      {{"--Upload-File", "x"}, true},
      {{"https://x", "-X"}, true},
      {{"-X", "POST", "-X", "GET", "https://x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(curlCommandHighRisk(c.words), c.high) << ::testing::PrintToString(c.words);
}

TEST(NetRisk, WgetAndHttpie) {
  EXPECT_FALSE(wgetCommandHighRisk({"https://x"}));
  // This line and the next hold the same two options with opposite answers: whichever stands first
  // decides.
  EXPECT_FALSE(wgetCommandHighRisk({"--method=get", "--post-data=a"}));
  EXPECT_TRUE(wgetCommandHighRisk({"--post-data=a", "--method=get"}));
  EXPECT_TRUE(wgetCommandHighRisk({"--method"}));
  EXPECT_TRUE(wgetCommandHighRisk({"--method", "put"}));
  EXPECT_TRUE(wgetCommandHighRisk({"--post-file", "f"}));
  // Item separators decide for HTTPie: "=" and ":=" carry body data and "@" a file, while "==" is
  // a query parameter and ":" a header. The "=" inside a full URL is not taken for data, but an
  // "@" in a query item crosses.
  struct Case {
    Words args;
    bool high;
  } cases[] = {
      {{"post", "https://x"}, true},       {{"https://x", "q==1"}, false},  {{"https://x", "name=x"}, true},
      {{"https://x", "count:=3"}, true},   {{"https://x", "@body.json"}, true},
      {{"https://x", "accept:text/plain"}, false}, {{"--raw=x", "https://x"}, true}, {{"--form", "x"}, true},
      {{"-v", "https://x?a=b"}, false},    {{"example.com/api", "q==a@b"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(httpCommandHighRisk(c.args), c.high) << ::testing::PrintToString(c.args);
}

TEST(NetRisk, GitHubCli) {
  // Arguments arrive lower-cased, so -x here is the method option of "gh api". A field given with
  // -f crosses unless a GET is named, because gh then sends it as a POST; a method option without
  // a value crosses as well. Elsewhere action words count wherever they stand, so searching pull
  // requests for "merge" crosses.
  struct Case {
    Words args;
    bool high;
  } cases[] = {
      {{"pr", "list"}, false},
      {{"pr", "list", "--search", "merge"}, true},
      {{"-r", "o/r", "pr", "merge"}, true},
      {{"project", "list"}, false},
      {{"project", "item-add"}, true},
      {{"codespace", "ssh"}, true},
      {{"api", "repos/o/r"}, false},
      {{"api", "repos/o/r/issues", "-f", "title=x"}, true},
      {{"api", "search", "-x", "get", "-f", "q=x"}, false},
      {{"api", "repos/o/r", "--method", "patch"}, true},
      {{"api", "repos/o/r", "--method"}, true},
      {{"api", "x", "-xpost"}, true},
      {{"api", "x", "--input=body.json"}, true},
      {{"pr", "view", "--comments"}, false},
      {{"issue", "pin", "3"}, true},
      {{"auth", "status"}, false},
      {{"extension", "install", "x"}, true},
      {{"--version"}, false},
      {{"browse"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ghCommandHighRisk(c.args), c.high) << ::testing::PrintToString(c.args);
  // The value of -r has to be skipped, or "o/r" would be taken for the group and the merge behind
  // it would go unnoticed.
  EXPECT_EQ(ghCommandGroup({"-r", "o/r", "pr", "merge", "1"}), std::pair(std::string("pr"), Words{"merge", "1"}));
  EXPECT_EQ(ghCommandGroup({"--help"}), std::pair(std::string(), Words{}));
}

// ---- Known-safe mutations ----

TEST(KnownSafe, Mutations) {
  // Known safe is narrower than not high risk, so anything unlisted is false. "cargo test" passes
  // but "npm test" does not, and "git switch" passes but "git checkout" does not. A wrapper takes
  // the verdict of what it runs, and "env A=1", which runs nothing, is refused.
  struct Case {
    Words fields;
    bool safe;
  } cases[] = {
      {{"mkdir", "-p", "build"}, true},          {{"touch", "a.txt"}, true},
      {{"cp", "a", "b"}, true},                  {{"sed", "-i", "s/a/b/", "f.txt"}, true},
      {{"prettier", "--write", "."}, true},      {{"rm", "a.txt"}, false},
      {{"npm", "install"}, true},                {{"npm", "test"}, false},
      {{"npm", "run", "build"}, false},          {{"go", "build", "./..."}, true},
      {{"cargo", "test"}, true},                 {{"go", "run", "main.go"}, false},
      {{"cargo", "run"}, false},                 {{"yarn", "add", "left-pad"}, true},
      {{"yarn", "global", "list"}, false},       {{"yarn", "global", "add", "x"}, false},
      {{"git", "commit", "-m", "wip"}, true},    {{"git", "switch", "main"}, true},
      {{"git", "stash"}, true},                  {{"git", "stash", "drop"}, false},
      {{"git", "checkout", "main"}, false},      {{"git", "bisect", "start"}, false},
      {{"git", "-C", "sub", "--no-pager", "status"}, true},
      {{"command", "-v", "node"}, true},         {{"env", "A=1"}, false},
      {{"env", "A=1", "touch", "x"}, true},      {{"nohup", "-x"}, false},
      {{"nohup", "cargo", "build"}, true},       {{"gh", "pr", "view", "1"}, true},
      {{"wget", "https://x"}, true},             {{"xh", "https://x"}, true},
      {{"poetry", "lock"}, true},                {{"uv", "sync"}, true},
      {{"dotnet", "restore"}, true},             {{"composer", "dump-autoload"}, true},
      {{"pnpm", "import"}, true},                {{"wc", "-l", "a"}, true},
      {{"make"}, false},                         {{"sort", "-o", "out", "in"}, false},
      // A quote inside a field must not turn into shell syntax: this sort writes f.
      {{"sort", "'", "-o", "f", "'"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandFieldsKnownSafeMutation(c.fields), c.safe) << ::testing::PrintToString(c.fields);
  }
  // -C and --git-dir each swallow the next word, -p does not, and the subcommand comes back in
  // lower case. If x were not skipped, it would be returned instead of "log".
  EXPECT_EQ(gitSubcommand({"-C", "x", "--git-dir", "y", "-p", "LOG"}), "log");
  EXPECT_EQ(gitSubcommand({"--version"}), "");
}

}  // namespace
}  // namespace qm::recovery
