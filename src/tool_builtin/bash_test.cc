/*
 * Checks the bash tool from its pure text and deadline helpers up to commands run by a real shell.
 * The free-standing tests feed fixed inputs to the helpers and compare whole texts, while the
 * fixture tests build a tool over a temporary workspace and send JSON arguments through one call
 * helper that yields output, execution record and error alike for success and failure. Refusal
 * tests rely on a recording approver and on the still unleased session folder to show how far a
 * call got. Tests that start processes print the process id as the last output line, poll the
 * process table for it, and hand what is left to the fixture for killing.
 */
#include "tool_builtin/bash.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/jobs.h"
#include "platform/env.h"
#include "sessiontemp/sessiontemp_internal.h"
#include "testing/temp_dir.h"
#include "tool/call_context.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The output and record of a call, failed or not.
struct Call {
  std::string output;
  ShellExecution record;
  Error err;
};

// Folds the two shapes of a result into one: a success returns its details directly, a failure
// carries them attached to the error. Tests can therefore check output and record without first
// knowing how the call ended.
Call CallBash(BashTool& t, const Context& ctx, const nlohmann::json& args) {
  Call c;
  auto r = t.ExecuteDetailed(ctx, args.dump());
  if (r) {
    c.output = r->Output;
    // Dereferenced without a check, so the tool has to supply a record with each success.
    c.record = *r->Execution;
    return c;
  }
  c.err = r.error();
  const DetailedResult* d = DetailedResultOf(c.err);
  // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a Call. The test below keeps a missing detail from being dereferenced.
  EXPECT_NE(d, nullptr) << c.err.Message();
  if (d) {
    c.output = d->Output;
    c.record = *d->Execution;
  }
  return c;
}

// Whether a process is still running (a zombie counts as gone).
bool Alive(int pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled. It also succeeds
  // for a zombie, which is why the state is read from /proc afterwards.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold blanks or a closing parenthesis, so
  // the last one is the anchor. In "42 (a) b) Z 1" it is at index 8, and the state letter sits two
  // further, at index 10.
  const size_t close = line.rfind(')');
  // An empty or cut-off line counts as alive, so a process that vanishes between the two checks is
  // reported once more as running and a polling caller sees it gone on the next round. The npos
  // test comes first because npos + 2 would wrap round to 1.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Polls every 20 ms, since a killed process disappears some time after the signal. The check after
// the loop gives a definite answer even when the deadline passes during a sleep or d is zero.
bool GoneWithin(int pid, Duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !Alive(pid);
}

// Reads the process id a command printed last: "12\n345\n" gives 345. Empty or non-numeric output
// gives 0, which callers must reject before signalling, because kill with id 0 addresses the
// caller's own process group.
int LastNumber(std::string_view out) {
  std::string_view s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  const size_t cut = s.find_last_of('\n');
  // The piece is copied into a string because a string_view has no terminating null for atoi to
  // stop at. With a single line there is no line feed to cut at, and the whole text is used.
  return std::atoi(std::string(cut == std::string_view::npos ? s : s.substr(cut + 1)).c_str());
}

// Stands in for the user in escape questions. Questions put to the approver and look-ups of a
// session-wide allowance are kept in separate lists, so a test can tell a silent allowance from an
// answered one.
class EscapeRecorder : public sandbox::EscapeApprover, public sandbox::EscapeSessionChecker {
 public:
  Result<sandbox::EscapeDecision> ApproveSandboxEscape(const Context&, const sandbox::EscapeRequest& req) override {
    // Recorded before the failure branch, so a question that ends in an error still counts in the
    // totals the tests compare.
    asked.push_back(req);
    if (fail) return Failf("approver offline");
    return decision;
  }
  bool SandboxEscapeSessionAllowed(const Context&, const sandbox::EscapeRequest& req) override {
    checked.push_back(req);
    return sessionAllowed;
  }
  sandbox::EscapeDecision decision;
  bool fail = false;
  bool sessionAllowed = false;
  std::vector<sandbox::EscapeRequest> asked;
  std::vector<sandbox::EscapeRequest> checked;
};

// Gives each test its own workspace folder, session-temporary root and manager. Ids placed in
// survivors are killed at the end, even when a failed ASSERT leaves the test early.
class BashToolTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    temp = sessiontemp::newManager({.root = (dir() / "tmp").string(), .mkDir = nullptr});
    fs::create_directories(dir() / "tmp");
    fs::create_directories(dir() / "ws");
    // Makes the fixture an owner of the manager, without which no folder can be leased. TearDown
    // holds the matching Release.
    temp.Retain();
  }
  void TearDown() override {
    for (int pid : survivors) ::kill(pid, SIGKILL);
    temp.Release();
  }
  BashOptions Options(int64_t cap = 120) {
    BashOptions o;
    // A bare name, so the bash that runs is found through the search path. A test that replaces
    // PATH must keep a bash on it, which is what withoutBubblewrap links in.
    o.Shell = sandbox::Shell{sandbox::ShellKind::Bash, "bash"};
    o.WorkDir = (dir() / "ws").string();
    o.TimeoutSeconds = cap;
    // The tool works on the same manager as the fixture, so temp.Dir() shows the folder a call
    // leased, or an empty path when no call got that far.
    o.SessionTemp = temp;
    return o;
  }
  // A search path that holds bash but no bwrap, as on a host without bubblewrap.
  std::string withoutBubblewrap() {
    const std::filesystem::path bin = dir() / "no-bwrap-bin";
    std::filesystem::create_directories(bin);
    std::error_code ec;
    // The error_code overload keeps an already existing link from throwing.
    std::filesystem::create_symlink("/bin/bash", bin / "bash", ec);
    return bin.string();
  }
  sessiontemp::Manager temp;
  std::vector<int> survivors;
};

// ---- Fixed texts ----

BashOptions ShellOnly(sandbox::Shell shell) {
  BashOptions o;
  o.Shell = std::move(shell);
  return o;
}

TEST(BashToolShape, SchemaAndDescriptions) {
  BashTool bash(ShellOnly({sandbox::ShellKind::Bash, "/usr/bin/bash"}));
  EXPECT_EQ(bash.Name(), "bash");
  EXPECT_FALSE(bash.ReadOnly());
  EXPECT_EQ(bash.SnipHint(), (tool::SnipHint{40, 40, 8000, 8000}));
  // The ordered variant keeps members as written in the text. Plain nlohmann::json would sort them
  // into properties, required, type, and the order checked below would be lost.
  auto schema = nlohmann::ordered_json::parse(bash.Schema());
  std::vector<std::string> keys, props;
  for (auto& [k, v] : schema.items()) keys.push_back(k);
  for (auto& [k, v] : schema["properties"].items()) props.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required"}));
  EXPECT_EQ(props, (std::vector<std::string>{"command", "run_in_background", "preserve_background_processes",
                                             "timeout_seconds", "verifies"}));
  EXPECT_EQ(schema["properties"]["timeout_seconds"]["minimum"], 1);
  EXPECT_THAT(schema["properties"]["verifies"]["description"].get<std::string>(),
              StartsWith("Name what this call decides (e.g. \"balances.json keys are sorted\") to record"));

  const std::string tail =
      " Use for builds, tests, git, package managers, etc. To read or modify a file use read_file / edit_file / "
      "write_file — never Get-Content, cat, sed, head/tail or a shell redirect. read_file returns up to 2000 lines "
      "per call, each prefixed with its line number, and those numbers are what edit_file targets; paging a file "
      "through the shell instead costs one round trip per chunk and yields no line anchors.";
  EXPECT_EQ(bash.Description(), "Execute a command in the shell and return combined stdout/stderr." + tail);

  // Both PowerShell tools here have the same kind and differ only in the path, so the path must
  // decide which dialect notes are given. Nothing is launched, and the file need not exist.
  BashTool pwsh(ShellOnly({sandbox::ShellKind::PowerShell, R"(C:\Program Files\PowerShell\7\pwsh.exe)"}));
  std::string d = pwsh.Description();
  EXPECT_THAT(d, StartsWith("Execute a command in the shell and return combined stdout/stderr. NOTE: bash is not "
                            "available on this host — commands run under PowerShell 7 (pwsh), so write PowerShell, "
                            "not bash:\n  - chaining: '&&' and '||' are parsed for conditional chaining; ';' runs "
                            "both regardless.\n"));
  EXPECT_THAT(d, HasSubstr("(closing '@ at column 0)." + tail));
  // Counting line feeds catches a syntax hint that is added or dropped between the opening and the
  // ending checked above.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 5);

  // The sandbox request's shell is the fall-back.
  BashOptions fallback;
  fallback.Sandbox.Shell = {sandbox::ShellKind::PowerShell,
                            R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"};
  BashTool winps(fallback);
  EXPECT_THAT(winps.Description(),
              HasSubstr("commands run under Windows PowerShell, so write PowerShell, not bash:\n  - chaining: ';' runs "
                        "both regardless; 'if ($?) { ... }' is conditional. '&&' and '||' are NOT parsed.\n"));
  // Arguments without a command still yield a descriptor of the shell. Its state stays empty
  // because nothing has been run or refused yet.
  auto x = winps.ExecutionDescriptor("{}");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Shell, "powershell");
  EXPECT_FALSE(x->SupportsAndAnd);
  EXPECT_TRUE(x->State.empty());
}

TEST(BashToolPieces, PreviewQuotesKeepaliveAndEnvironment) {
  EXPECT_EQ(commandPreview("  echo a\necho b  "), "echo a echo b");
  EXPECT_EQ(commandPreview(std::string(48, 'x')), std::string(48, 'x'));
  EXPECT_EQ(commandPreview(std::string(49, 'x')), std::string(48, 'x') + "…");
  // Each letter takes two bytes in UTF-8, so 50 of them are 100 bytes. The limit counts
  // characters: 48 letters, 96 bytes, remain, where a byte limit of 48 would keep only 24.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 48; ++i) cut += "é";
  EXPECT_EQ(commandPreview(wide), cut + "…");

  // An apostrophe inside double quotes opens nothing, so the sequence after "it's" is still found.
  // A backslash does not escape a quote for this scan: in \"a && b\" the quotes open and close as
  // usual and hide the sequence, as suits PowerShell, where a backslash is an ordinary character.
  struct {
    std::string_view command, seq;
    bool hit;
  } seqs[] = {
      {"echo a && echo b", "&&", true},    {"echo 'a && b'", "&&", false},      {R"(echo "a || b")", "||", false},
      {R"(echo "it's" && x)", "&&", true}, {R"(echo \"a && b\")", "&&", false}, {"a || b", "&&", false},
  };
  for (const auto& c : seqs) EXPECT_EQ(hasUnquotedSeq(c.command, c.seq), c.hit) << c.command;

  // Two things are needed: a statement sent to the background and a keeping command. "srv &" lacks
  // the second and "nohup srv" the first. Prefixes such as env, command and a directory path are
  // looked through, an unknown "$cmd" does not hide a later disown, but a substitution in command
  // position hides the nohup after it, and an unterminated quote gives false.
  struct {
    std::string_view command;
    bool keep;
  } keeps[] = {
      {"nohup srv &", true},
      {"srv & disown", true},
      {"srv &", false},
      {"nohup srv", false},
      {"env X=1 /usr/bin/nohup srv &", true},
      {"setsid srv &", true},
      {"$cmd srv & disown", true},
      {"$(x) nohup srv &", false},
      {"echo 'unterminated", false},
      {"command nohup srv >/dev/null 2>&1 &", true},
  };
  for (const auto& c : keeps) EXPECT_EQ(hasExplicitBackgroundKeepalive(c.command), c.keep) << c.command;

  // The last two arguments are preserve and confined, and either one turns tracking off. A nohup
  // in the text matters only for bash; under PowerShell the same command is tracked regardless.
  EXPECT_TRUE(shouldTrackShellProcess(sandbox::ShellKind::Bash, "srv &", false, false));
  EXPECT_FALSE(shouldTrackShellProcess(sandbox::ShellKind::Bash, "nohup srv &", false, false));
  EXPECT_TRUE(shouldTrackShellProcess(sandbox::ShellKind::PowerShell, "nohup srv &", false, false));
  EXPECT_FALSE(shouldTrackShellProcess(sandbox::ShellKind::PowerShell, "x", true, false));
  EXPECT_FALSE(shouldTrackShellProcess(sandbox::ShellKind::Bash, "x", false, true));
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // A cancelled context outweighs both the preserve flag and nohup, while the same reasons spare
  // the processes under a live context below.
  EXPECT_TRUE(shouldReapAfterRun(ended, sandbox::ShellKind::Bash, "nohup srv &", true));
  EXPECT_FALSE(shouldReapAfterRun(Background(), sandbox::ShellKind::PowerShell, "x", true));
  EXPECT_TRUE(shouldReapAfterRun(Background(), sandbox::ShellKind::PowerShell, "nohup srv &", false));
  EXPECT_FALSE(shouldReapAfterRun(Background(), sandbox::ShellKind::Bash, "nohup srv &", false));
}

TEST(BashToolPieces, ForegroundDeadlineIsClampedInSeconds) {
  // A negative cap means 120 s, and a cap of 0 leaves the request alone in charge. Otherwise the
  // smaller value wins: 30 and 10 give 10 s, 2 and 300 give 2 s. Durations count 64-bit
  // nanoseconds, at most about 9223372036.85 s, so 9223372037 does not fit; such a request falls
  // back to the cap, or to no deadline where there is none.
  struct {
    int64_t cap, requested;
    Duration want;
  } cases[] = {
      {120, 0, 120s},
      {120, 300, 120s},
      {2, 300, 2s},
      {2, 9223372037, 2s},
      {2, 1000000000000000000, 2s},
      {-1, 0, 120s},
      {-7, 500, 120s},
      {0, 0, 0s},
      {0, 10, 10s},
      {0, 9223372037, 0s},
      {0, 1000000000000000000, 0s},
      {30, 10, 10s},
      {9223372037, 0, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bashForegroundTimeout(c.cap, c.requested), c.want) << c.cap << " " << c.requested;
  }
  // Three situations get their own advice: no request, so the cap ended the run; a request above
  // the cap, where asking for more is pointless; and a request that was itself the limit, or no
  // cap at all, where raising it can help.
  EXPECT_EQ(bashTimeoutAdvice(120, 0),
            "that was the host cap; set timeout_seconds to fail fast next time, narrow the command, or use "
            "run_in_background");
  EXPECT_EQ(bashTimeoutAdvice(120, 300),
            "the host cap of 2m0s overrode the 300s you asked for, so asking for longer cannot help; narrow the "
            "command or use run_in_background");
  EXPECT_EQ(bashTimeoutAdvice(0, 10), "raise timeout_seconds, narrow the command, or use run_in_background");
  EXPECT_EQ(bashTimeoutAdvice(30, 10), "raise timeout_seconds, narrow the command, or use run_in_background");
}

TEST(BashToolPieces, TerminalOutcomes) {
  EXPECT_EQ(TerminalExitError{3}.Text(), "exit status 3");
  EXPECT_EQ(TerminalTimeoutError{90s}.Text(), "command timed out after 1m30s (terminal killed)");
  // A zero timeout means the length is unknown, so the text leaves it out instead of printing a
  // zero duration.
  EXPECT_EQ(TerminalTimeoutError{}.Text(), "command timed out (terminal killed)");
  // An exit code is recorded only where one is known: 0 for success and the code inside a
  // TerminalExitError. Cancellation, time-outs and other errors leave it unset, so a missing code
  // cannot be mistaken for success.
  struct {
    Error err;
    std::string state, phase;
    std::optional<int64_t> exit;
  } cases[] = {
      {Error(), "completed", "", 0},
      {kCanceled, "cancelled", "cancellation", std::nullopt},
      {TerminalTimeoutError{5s}.ToError(), "timed_out", "timeout", std::nullopt},
      {kDeadlineExceeded, "timed_out", "timeout", std::nullopt},
      {TerminalExitError{7}.ToError(), "failed", "execution", 7},
      {Error::New("boom"), "failed", "execution", std::nullopt},
  };
  for (const auto& c : cases) {
    ShellExecution x;
    // The context is neither cancelled nor past a deadline, so state and phase follow from the
    // error alone.
    applyTerminalResult(x, Background(), c.err);
    EXPECT_EQ(x.State, c.state);
    EXPECT_EQ(x.FailurePhase, c.phase);
    EXPECT_EQ(x.ExitCode, c.exit);
    EXPECT_EQ(x.MutationRisk, c.err ? "may_be_partial" : "may_have_completed");
  }
}

// ---- Refusals before launch ----

TEST_F(BashToolTest, RefusalsBeforeAnythingStarts) {
  auto paths = std::make_shared<PathResolver>();
  // ref/zed comes first both in registration and in the command tested below, yet the refusal
  // names ref/abc, so neither of those orders picks the name that is reported.
  paths->RegisterReadRoot("ref/zed", (dir() / "z").string());
  paths->RegisterReadRoot("ref/abc", (dir() / "a").string());
  BashOptions o = Options();
  o.Paths = paths;
  // Enforced where the host cannot confine, so a command that got past the
  // refusals would ask the approver.
  o.Sandbox.Mode = "enforce";
  platform::ScopedEnv env{{"PATH", withoutBubblewrap()}};
  auto approver = std::make_shared<EscapeRecorder>();
  Context ctx = sandbox::WithEscapeApprover(Background(), approver);
  BashTool bash(o);
  // Malformed arguments are matched by prefix only, because what follows is the detail of the
  // particular parse failure.
  struct {
    nlohmann::json args;
    std::string err;
  } cases[] = {
      {{{"command", ""}}, "command is required"},
      {nlohmann::json::object(), "command is required"},
      {{{"command", 5}}, "invalid args: "},
      {nlohmann::json::array({1}), "invalid args: "},
      {{{"command", "cat ref/zed/x ref/abc/y"}},
       "ref/abc is this session's read-only reference to a folder outside the workspace, not a path on disk — bash "
       "cannot reach it. read_file, ls, glob and grep resolve these; use one of them"},
  };
  for (const auto& c : cases) {
    Call r = CallBash(bash, ctx, c.args);
    ASSERT_TRUE(r.err) << c.args.dump();
    EXPECT_THAT(r.err.Message(), StartsWith(c.err));
    // The record is complete even when the arguments could not be parsed, and it already names the
    // shell. The not_started risk tells a caller that nothing can have changed.
    EXPECT_EQ(r.record.State, "not_run");
    EXPECT_EQ(r.record.FailurePhase, "preflight");
    EXPECT_EQ(r.record.MutationRisk, "not_started");
    EXPECT_EQ(r.record.Verification, "not_verification");
    EXPECT_EQ(r.record.Shell, "bash");
    EXPECT_TRUE(r.output.empty());
  }
  EXPECT_TRUE(approver->asked.empty());
  EXPECT_TRUE(temp.Dir().empty()) << "no folder is leased for a refused call";

  // A command of blanks is not empty: it reaches the escape question.
  Call blanks = CallBash(bash, ctx, {{"command", "  "}});
  // The list was empty before this call, so the single question belongs to the blank command. The
  // recorder's untouched decision does not allow the run, which therefore ends in the
  // authorization phase.
  EXPECT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(blanks.record.FailurePhase, "authorization");
}

TEST_F(BashToolTest, WindowsPowerShellRefusesUnquotedChainsOnly) {
  // Without an owner the temporary folder cannot be leased: a command past
  // the chain check stops there, so nothing is ever launched.
  sessiontemp::Manager closed = sessiontemp::newManager({.root = (dir() / "tmp").string(), .mkDir = nullptr});
  // Builds tools that differ only in the shell path, all on the manager without an owner. Reaching
  // the launch phase thus means that the chain check let the command through.
  auto make = [&](std::string path) {
    BashOptions o = Options();
    o.Shell = {sandbox::ShellKind::PowerShell, std::move(path)};
    o.SessionTemp = closed;
    return BashTool(o);
  };
  BashTool winps = make(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
  BashTool pwsh = make(R"(C:\Program Files\PowerShell\7\pwsh.exe)");
  Call refused = CallBash(winps, Background(), {{"command", "echo a && echo b"}});
  EXPECT_EQ(refused.err.Message(),
            "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' (both run "
            "regardless of the first's result), use 'if ($?) { ... }' for conditional chaining, or issue the "
            "commands as separate calls");
  EXPECT_EQ(refused.record.FailurePhase, "preflight");
  EXPECT_EQ(refused.record.Shell, "powershell");
  EXPECT_EQ(CallBash(winps, Background(), {{"command", "echo a || echo b"}}).record.FailurePhase, "preflight");
  for (const char* cmd : {"echo 'a && b'", R"(echo "a || b")"}) {
    Call passed = CallBash(winps, Background(), {{"command", cmd}});
    EXPECT_EQ(passed.record.FailurePhase, "launch") << cmd;
    EXPECT_THAT(passed.err.Message(), StartsWith("session temporary directory: ")) << cmd;
    // The error matches both the tool's own sentinel and the manager's cause, so callers may test
    // for either one.
    EXPECT_TRUE(Is(passed.err, ErrSessionTempDir));
    EXPECT_TRUE(Is(passed.err, sessiontemp::ErrUnavailable));
  }
  // The command refused above gets past the check here, because PowerShell 7 parses the operators.
  // The launch failure comes from the temporary folder, not from the text.
  Call chained = CallBash(pwsh, Background(), {{"command", "echo a && echo b"}});
  EXPECT_EQ(chained.record.FailurePhase, "launch");
  EXPECT_EQ(chained.record.Shell, "pwsh");
  EXPECT_TRUE(chained.record.SupportsAndAnd);
}

TEST_F(BashToolTest, EnforcedSandboxAsksForEveryUnconfinedRun) {
  platform::ScopedEnv env{{"PATH", withoutBubblewrap()}};
  BashOptions o = Options();
  o.Sandbox.Mode = "enforce";
  BashTool bash(o);
  EXPECT_FALSE(bash.RunsConfined());
  const nlohmann::json args{{"command", "echo ran"}};

  // With no approver in the context there is nobody to ask, so the call is refused outright with
  // the full explanation.
  Call nobody = CallBash(bash, Background(), args);
  // The refusal says why and how to run commands unconfined by the user's own choice.
  EXPECT_EQ(nobody.err.Message(),
            "bash sandbox requested but unavailable on this host; refusing to run unconfined. bubblewrap is not "
            "installed (no bwrap on the search path), so shell commands cannot be confined; install the bubblewrap "
            "package, or set [sandbox] bash = \"off\" in config.toml to run them unconfined.");
  EXPECT_EQ(nobody.record.State, "not_run");
  EXPECT_EQ(nobody.record.FailurePhase, "authorization");
  EXPECT_EQ(nobody.record.MutationRisk, "not_started");

  auto approver = std::make_shared<EscapeRecorder>();
  Context ctx = sandbox::WithEscapeApprover(Background(), approver);
  approver->decision = {false, "the user declined to run this command without the OS sandbox"};
  Call declined = CallBash(bash, ctx, args);
  EXPECT_EQ(declined.err.Message(), "the user declined to run this command without the OS sandbox");
  EXPECT_EQ(declined.record.FailurePhase, "authorization");
  ASSERT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(approver->asked[0].Command, "echo ran");
  EXPECT_EQ(approver->asked[0].Args, args.dump());
  EXPECT_EQ(approver->asked[0].Reason,
            "The OS sandbox could not start this command. Run it unconfined one time? This bypasses OS isolation "
            "for this command only.");
  // The session-wide allowance is looked up with the same reason text, and that look-up precedes
  // the question: an allowance later in this test leaves the list of questions unchanged.
  EXPECT_THAT(approver->checked.at(0).Reason, StartsWith("The OS sandbox could not start this command."));

  // A refusal without a reason falls back to the standard text, so the caller does not receive an
  // empty error.
  approver->decision = {false, ""};
  EXPECT_THAT(CallBash(bash, ctx, args).err.Message(), StartsWith(std::string(sandbox::kRefuseUnconfined)));

  // An approver that fails is not taken as consent. Its own error is passed on unchanged and the
  // command does not run.
  approver->fail = true;
  Call broken = CallBash(bash, ctx, args);
  EXPECT_EQ(broken.err.Message(), "approver offline");
  EXPECT_EQ(broken.record.FailurePhase, "authorization");
  approver->fail = false;

  approver->decision = {true, ""};
  Call allowed = CallBash(bash, ctx, args);
  EXPECT_FALSE(allowed.err) << allowed.err.Message();
  EXPECT_EQ(allowed.output, "ran\n");
  // Four questions so far: declined, declined without a reason, failed and allowed. The call
  // without an approver added none.
  EXPECT_EQ(approver->asked.size(), 4u);

  approver->sessionAllowed = true;
  // The approver would now refuse, so the success below can only come from the session-wide
  // allowance.
  approver->decision = {false, "no"};
  Call session = CallBash(bash, ctx, args);
  EXPECT_FALSE(session.err) << session.err.Message();
  EXPECT_EQ(approver->asked.size(), 4u) << "a session-wide allowance asks nothing";
}

// Where the host can confine, an enforced command runs in the sandbox
// without a question: it writes the workspace and its temporary folder only.
TEST_F(BashToolTest, EnforcedSandboxConfinesWithoutAsking) {
  BashOptions o = Options();
  o.Sandbox.Mode = "enforce";
  o.Sandbox.WriteRoots = {(dir() / "ws").string()};
  o.Sandbox.Network = true;
  BashTool bash(o);
  if (!bash.RunsConfined()) GTEST_SKIP() << "no sandbox on this machine: " << sandbox::UnavailableMessage();
  std::filesystem::create_directories(dir() / "ws");
  auto approver = std::make_shared<EscapeRecorder>();
  Context ctx = sandbox::WithEscapeApprover(Background(), approver);
  // Lies beside the workspace, not under it, so it is in no write root.
  const std::string outside = (dir() / "outside").string();
  // The forbidden write stands last because the shell's exit status is that of its last command.
  // Were another command to succeed after it, the call would report no error.
  Call r = CallBash(bash, ctx,
                    {{"command", "echo in > inside; echo t > \"$TMPDIR/t\"; cat \"$TMPDIR/t\"; echo out > " + outside}});
  EXPECT_TRUE(r.err);
  EXPECT_THAT(r.output, HasSubstr("t\n"));
  EXPECT_THAT(r.output, HasSubstr("Read-only file system"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "ws" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(approver->asked.empty());
  // Looking up a session allowance once is tolerated; putting a question to the user is not.
  EXPECT_TRUE(approver->checked.size() <= 1u);
}

// ---- Foreground runs ----

TEST_F(BashToolTest, ForegroundRunsReportOutputStateAndTheSessionFolder) {
  std::vector<std::string> progress;
  // Guards the progress list, since lines may arrive on a thread other than the test's.
  std::mutex mu;
  Context ctx = WithProgress(Background(), [&](std::string_view line) {
    std::lock_guard lock(mu);
    progress.emplace_back(line);
  });
  BashTool bash(Options());
  Call ok =
      CallBash(bash, ctx, {{"command", "echo out; echo err >&2; printf '%s\\n' \"$TMPDIR\" \"$TMP\" \"$TEMP\"; pwd"}});
  ASSERT_FALSE(ok.err) << ok.err.Message();
  // Read only after the call, because the folder is leased by the first run that needs it.
  const std::string folder = temp.Dir();
  ASSERT_FALSE(folder.empty());
  // Standard output and standard error share one stream in the order written. The folder appears
  // three times, for TMPDIR, TMP and TEMP, and the last line shows that the command started in the
  // workspace.
  EXPECT_EQ(ok.output, "out\nerr\n" + folder + "\n" + folder + "\n" + folder + "\n" + (dir() / "ws").string() + "\n");
  EXPECT_EQ(ok.record.State, "completed");
  EXPECT_EQ(ok.record.ExitCode, 0);
  EXPECT_EQ(ok.record.MutationRisk, "may_have_completed");
  EXPECT_EQ(ok.record.Verification, "not_verification");
  EXPECT_TRUE(ok.record.FailurePhase.empty());
  EXPECT_GE(ok.record.DurationMs, 0);
  {
    std::lock_guard lock(mu);
    std::string joined;
    // The pieces are joined before the search, so the test does not depend on how the output was
    // split up.
    for (auto& p : progress) joined += p;
    EXPECT_THAT(joined, HasSubstr("out"));
  }

  Call failed = CallBash(bash, Background(), {{"command", "echo partial; exit 3"}});
  EXPECT_EQ(failed.err.Message(), "command exited: exit status 3");
  EXPECT_EQ(failed.output, "partial\n");
  EXPECT_EQ(failed.record.State, "failed");
  EXPECT_EQ(failed.record.FailurePhase, "execution");
  EXPECT_EQ(failed.record.ExitCode, 3);
  EXPECT_EQ(failed.record.MutationRisk, "may_be_partial");
  EXPECT_THAT(failed.record.OutputTail, HasSubstr("partial"));

  // Plain Execute carries the same output on its error.
  auto plain = bash.Execute(Background(), R"({"command":"echo x; false"})");
  ASSERT_FALSE(plain);
  ASSERT_NE(DetailedResultOf(plain.error()), nullptr);
  EXPECT_EQ(DetailedResultOf(plain.error())->Output, "x\n");

  // A shell that cannot be started is a launch failure. The state is failed, as with a bad exit
  // status, but the risk is not_started instead of may_be_partial, since no command ran.
  BashOptions missing = Options();
  missing.Shell.Path = (dir() / "no-such-shell").string();
  BashTool noShell(missing);
  Call launch = CallBash(noShell, Background(), {{"command", "true"}});
  ASSERT_TRUE(launch.err);
  EXPECT_EQ(launch.record.State, "failed");
  EXPECT_EQ(launch.record.FailurePhase, "launch");
  EXPECT_EQ(launch.record.MutationRisk, "not_started");
}

TEST_F(BashToolTest, TimeOutsNameTheCapAndKillTheGroup) {
  BashTool bash(Options(2));
  // The request of 300 s is clamped to the cap of 2 s. As the command prints nothing, the message
  // gains the clause about missing output, which the runs below do not get because they print a
  // process id.
  Call silent = CallBash(bash, Background(), {{"command", "sleep 30"}, {"timeout_seconds", 300}});
  EXPECT_EQ(silent.err.Message(),
            "command timed out (> 2s); it produced no output before the deadline; the host cap of 2s overrode the "
            "300s you asked for, so asking for longer cannot help; narrow the command or use run_in_background");
  EXPECT_EQ(silent.record.State, "timed_out");
  EXPECT_EQ(silent.record.FailurePhase, "timeout");
  EXPECT_EQ(silent.record.MutationRisk, "may_be_partial");

  // Too large for a duration: still the cap, never a lifted deadline.
  BashTool quick(Options(1));
  for (int64_t huge : {int64_t{9223372037}, int64_t{1000000000000000000}}) {
    // The sleeper is a child of the shell, and wait holds the shell open until the deadline.
    // Killing only the shell would leave the child running, which the check on its id would
    // reveal.
    Call c = CallBash(quick, Background(), {{"command", "sleep 30 & echo $!; wait"}, {"timeout_seconds", huge}});
    EXPECT_THAT(c.err.Message(), StartsWith("command timed out (> 1s); the host cap of 1s overrode the " +
                                            std::to_string(huge) + "s you asked for"));
    const int pid = LastNumber(c.output);
    ASSERT_GT(pid, 0) << c.output;
    EXPECT_TRUE(GoneWithin(pid, 5s)) << "a time-out kills the whole group";
    // The expectation above does not stop the test, so a process that outlived it is still handed
    // over for clean-up.
    if (Alive(pid)) survivors.push_back(pid);
  }

  // Without a host cap, a deadline past the clock's range is no deadline, not one already passed.
  BashTool uncapped(Options(0));
  // One second below the value the clamp test drops: 9223372036 s fits in 64-bit nanoseconds with
  // less than a second to spare, so adding it to the current clock reading would overflow. The run
  // must finish normally all the same.
  Call far = CallBash(uncapped, Background(), {{"command", "sleep 0.3; echo ok"}, {"timeout_seconds", 9223372036}});
  EXPECT_FALSE(far.err) << far.err.Message();
  EXPECT_EQ(far.output, "ok\n");
}

TEST_F(BashToolTest, ProcessesLeftBehindDieUnlessKeptOnPurpose) {
  // The short cap serves the last case, whose foreground sleep has to run into the deadline. The
  // others return at once.
  BashTool bash(Options(1));
  // With its output redirected the sleeper does not hold the shell's output pipe open, so the call
  // can end while the sleeper lives on.
  const std::string sleeper = "sleep 30 >/dev/null 2>&1";
  struct {
    std::string command;
    bool preserve;
    bool survives;
  } cases[] = {
      {"nohup " + sleeper + " & echo $!", false, true},
      {sleeper + " & disown; echo $!", false, true},
      {sleeper + " & echo $!", false, false},
      {sleeper + " & echo $!", true, true},
      // A time-out kills the group even for preserved members.
      {sleeper + " & echo $!; sleep 30", true, false},
  };
  for (const auto& c : cases) {
    Call r = CallBash(bash, Background(), {{"command", c.command}, {"preserve_background_processes", c.preserve}});
    const int pid = LastNumber(r.output);
    ASSERT_GT(pid, 0) << c.command << ": " << r.output;
    if (c.survives) {
      EXPECT_FALSE(r.err) << c.command << ": " << r.err.Message();
      // Leaves time for a wrongly sent kill to take effect; checked at once, a process about to
      // die could still look alive.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(Alive(pid)) << c.command;
    } else {
      EXPECT_TRUE(GoneWithin(pid, 5s)) << c.command;
    }
    if (Alive(pid)) survivors.push_back(pid);
  }
}

TEST_F(BashToolTest, PipelineStatusesOfAVerifierStageAreReadAndHidden) {
  // A fake "go" that fails its tests, first on the search path.
  fs::create_directories(dir() / "bin");
  const fs::path fake = dir() / "bin" / "go";
  // The stream is a temporary that closes at the end of the statement, so the script is complete
  // before anything executes it.
  std::ofstream(fake) << "#!/bin/sh\necho FAIL pkg\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  platform::ScopedEnv path;
  // The old path is kept behind the new folder, so the fake go is found first while bash and tail
  // still resolve.
  path.Set("PATH", (dir() / "bin").string() + ":" + platform::Getenv("PATH"));

  BashTool bash(Options());
  Call r = CallBash(bash, Background(), {{"command", "go test ./... | tail -n 5"}});
  // A pipeline reports the status of its last stage, here tail with 0, so the call succeeds
  // although go exited with 1. Only the separate stage statuses, 1 and 0, reveal the failed tests.
  EXPECT_FALSE(r.err) << r.err.Message();
  // The line feed after the text is gone as well, whereas the pipeline without a verifier below
  // keeps its own.
  EXPECT_EQ(r.output, "FAIL pkg");
  EXPECT_EQ(r.record.PipeStatus, (std::vector<int64_t>{1, 0}));
  EXPECT_THAT(r.output, Not(HasSubstr("__qm_pipestatus_")));

  Call plain = CallBash(bash, Background(), {{"command", "echo a | cat"}});
  EXPECT_EQ(plain.output, "a\n");
  // Neither echo nor cat is a verifier stage, so no statuses are collected and the output passes
  // through unchanged.
  EXPECT_TRUE(plain.record.PipeStatus.empty());
}

TEST_F(BashToolTest, SessionDataMentionsGetTheWarning) {
  const fs::path state = dir() / "state";
  fs::create_directories(state / "sessions");
  BashOptions o = Options();
  o.Guard = NewSessionDataGuard(state.string(), {});
  BashTool bash(o);
  const std::string cmd = "ls " + (state / "sessions").string();
  // The listing itself is discarded, so the warning can only stem from the command's text. It
  // follows the output after blank lines, and with no output at all, as in the next call, it
  // starts the text directly.
  Call r = CallBash(bash, Background(), {{"command", cmd + " >/dev/null; echo listed"}});
  EXPECT_THAT(r.output, StartsWith("listed\n\n\nWARNING: this command referenced Quillmot's own session/state data"));
  Call quiet = CallBash(bash, Background(), {{"command", cmd + " >/dev/null"}});
  EXPECT_THAT(quiet.output, StartsWith("WARNING: "));
  EXPECT_EQ(CallBash(bash, Background(), {{"command", "echo elsewhere"}}).output, "elsewhere\n");
}

// ---- Background runs ----

TEST_F(BashToolTest, BackgroundRunsBecomeJobs) {
  BashTool bash(Options());
  // This context carries no job manager, so the request is refused as a missing dependency and
  // does not fall back to a foreground run.
  Call none = CallBash(bash, Background(), {{"command", "echo hi"}, {"run_in_background", true}});
  EXPECT_EQ(none.err.Message(), "background execution is not available in this context");
  EXPECT_EQ(none.record.State, "not_run");
  EXPECT_EQ(none.record.FailurePhase, "dependency");
  EXPECT_EQ(none.record.MutationRisk, "not_started");

  jobs::ManagerPtr m = jobs::NewManager(nullptr);
  // The session name files the jobs, so the waits, reads and kills below must use the same "s1".
  Context ctx = jobs::WithSession(jobs::WithManager(Background(), m), "s1");
  // A verifier stage inside a pipeline would get the probe in the foreground.
  Call started = CallBash(
      bash, ctx,
      {{"command", "echo from-job; printf '%s\\n' \"$TMPDIR\"; go version | cat"}, {"run_in_background", true}});
  ASSERT_FALSE(started.err) << started.err.Message();
  EXPECT_EQ(started.output,
            "Started background job \"bash-1\". It keeps running across turns; read new output with "
            "bash_output(job_id=\"bash-1\"), wait for it with wait, or stop it with kill_shell(job_id=\"bash-1\").");
  EXPECT_EQ(started.record.State, "background_started");
  // The call returns while the job is still running, so nothing can be said yet about what it
  // changed.
  EXPECT_EQ(started.record.MutationRisk, "unknown");
  // The job has to be finished before its output is read, otherwise the text could still be
  // incomplete.
  auto [done, outcome] = m->WaitForSession(Background(), "s1", {"bash-1"}, {});
  EXPECT_EQ(outcome, jobs::kWaitFinished);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Status, jobs::kStatusDone);
  auto out = m->OutputForSession("s1", "bash-1");
  EXPECT_THAT(out.text, StartsWith("from-job\n" + temp.Dir() + "\n"));
  EXPECT_THAT(out.text, Not(HasSubstr("__qm_pipestatus_")));

  // A long job is killed through the manager, tree and all.
  Call server = CallBash(bash, ctx, {{"command", "sleep 30 & echo $!; wait"}, {"run_in_background", true}});
  ASSERT_FALSE(server.err);
  int pid = 0;
  // Job output arrives on its own time, so the id is polled for up to 250 times 20 ms, or 5 s.
  // LastNumber gives 0 until something has been printed.
  for (int i = 0; i < 250 && pid == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    pid = LastNumber(m->OutputForSession("s1", "bash-2").text);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(m->KillForSession("s1", "bash-2"));
  m->WaitForSession(Background(), "s1", {"bash-2"}, {});
  // The id belongs to the shell's child, so its end shows that the kill reached beyond the shell
  // itself.
  EXPECT_TRUE(GoneWithin(pid, 5s));
  if (Alive(pid)) survivors.push_back(pid);
  m->Close();
}

}  // namespace
}  // namespace qm::tool::builtin
