/*
 * Checks the runner with real bash children and the writers with small hand-fed chunks. The
 * RunForeground tests compare state, phase, error text, exit code and captured output, which
 * covers the order in which the runner classifies an ending. The writer tests pin the exact bytes
 * kept at the limits. The last two tests cover the pipe status probe, whose wrapped script is run
 * and whose marker is then taken out of the output again. A bash with the usual Unix tools is
 * needed, and the descriptor test expects Linux.
 */
#include "shellrun/foreground.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "shellrun/foreground_internal.h"
#include "shellrun/probe.h"

namespace qm::shellrun {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ForegroundRequest Bash(std::string script) {
  ForegroundRequest req;
  req.Argv = {"bash", "-c", std::move(script)};
  return req;
}

// The first n bytes of `seq 1 3000000`.
std::string SeqBytes(size_t n) {
  std::string out;
  out.reserve(n + 16);
  // The last number may overshoot n by a few bytes, which the 16 spare bytes absorb and the final
  // resize cuts off.
  for (int i = 1; out.size() < n; ++i) {
    out += std::to_string(i);
    out += '\n';
  }
  out.resize(n);
  return out;
}

TEST(RunForeground, OutputIsBoundedAtTenMiBWithTheFinalTail) {
  const size_t limit = 10485760;
  auto whole = RunForeground(Background(), Bash("seq 1 3000000 | head -c " + std::to_string(limit)));
  ASSERT_EQ(whole.State, "completed") << whole.Err.Message();
  // One byte longer than the limit, so the same text serves as the expectation for both runs.
  const std::string want = SeqBytes(limit + 1);
  EXPECT_TRUE(whole.Output == want.substr(0, limit));

  auto over = RunForeground(Background(), Bash("seq 1 3000000 | head -c " + std::to_string(limit + 1)));
  ASSERT_EQ(over.State, "completed");
  // The head is 10485760 - 65536 - 70 = 10420154 bytes, so head, marker and tail together are
  // exactly the limit again.
  ASSERT_EQ(over.Output.size(), 10420154u + kTruncatedMarker.size() + 65536u);
  EXPECT_EQ(kTruncatedMarker.size(), 70u);
  EXPECT_TRUE(over.Output.substr(0, 10420154) == want.substr(0, 10420154));
  EXPECT_EQ(over.Output.substr(10420154, 70), kTruncatedMarker);
  EXPECT_TRUE(over.Output.substr(10420154 + 70) == want.substr(want.size() - 65536));
}

TEST(BoundedBuffer, AnOverflowingFirstWriteKeepsOnlyTheTail) {
  auto mu = std::make_shared<std::mutex>();
  boundedBuffer b(mu, 100, 10, "|M|");
  b.Write(std::string(20, 'a'));
  // 20 + 210 bytes pass the limit of 100. The head could keep 87 bytes but has only 20, so it
  // survives whole, and the last ten bytes of the big write become the tail.
  b.Write(std::string(200, 'b') + "0123456789");
  EXPECT_EQ(b.String(), std::string(20, 'a') + "|M|0123456789");
  boundedBuffer e(mu, 100, 10, "|M|");
  // The very first write overflows while the head is still empty, so the result starts with the
  // marker.
  e.Write(std::string(101, 'x'));
  EXPECT_EQ(e.String(), "|M|xxxxxxxxxx");
  b.Write("");
  EXPECT_EQ(b.Last(4), "6789");
  EXPECT_EQ(b.Take(), std::string(20, 'a') + "|M|0123456789");
  b.Write("late");
  // The cut buffer can still answer after Take, because its tail is stored apart from the text
  // that was moved out.
  EXPECT_EQ(b.Last(4), "6789") << "bytes after the result was read are dropped";

  // Ten bytes stay below the limit, so Last reads from the uncut head here and not from the tail.
  boundedBuffer whole(mu, 100, 10, "|M|");
  for (char c : std::string("abcdefghij")) whole.Write(std::string(1, c));
  EXPECT_EQ(whole.Last(4), "ghij");
}

TEST(RunForeground, ClassifiesHowTheRunEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Duration timeout;
    std::string state, phase, err;
    std::optional<int> exit;
    bool started;
  };
  // The sleeping scripts use exec so that the sleep replaces bash and no grandchild is left
  // holding the output open. A child killed at the deadline reports -1, whereas a program that
  // never started has no exit code at all.
  const Case cases[] = {
      {"completed", {"bash", "-c", "echo ok"}, {}, "completed", "", "", 0, true},
      {"exit 3",
       {"bash", "-c", "echo bad; exit 3"},
       {},
       "failed",
       "execution",
       "command exited: exit status 3",
       3,
       true},
      {"silent timeout",
       {"bash", "-c", "exec sleep 30"},
       1s,
       "timed_out",
       "timeout",
       "command timed out (> 1s); it produced no output before the deadline",
       -1,
       true},
      {"chatty timeout",
       {"bash", "-c", "echo hi; exec sleep 30"},
       1s,
       "timed_out",
       "timeout",
       "command timed out (> 1s)",
       -1,
       true},
      {"missing program",
       {"qm-no-such-program"},
       {},
       "failed",
       "launch",
       "exec: \"qm-no-such-program\": executable file not found in $PATH",
       std::nullopt,
       false},
      {"empty argv", {}, {}, "failed", "launch", "empty argv", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ForegroundRequest req;
    req.Argv = c.argv;
    req.Timeout = c.timeout;
    ForegroundResult r = RunForeground(Background(), req);
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.FailurePhase, c.phase) << c.name;
    EXPECT_EQ(r.Err ? r.Err.Message() : "", c.err) << c.name;
    EXPECT_EQ(r.ExitCode, c.exit) << c.name;
    EXPECT_EQ(r.Started, c.started) << c.name;
    if (c.state == "completed") {
      EXPECT_EQ(r.OutputTail, "") << c.name;
    } else if (c.started) {
      // These outputs are far below 16 KiB, so the failure tail equals the whole output.
      EXPECT_EQ(r.OutputTail, r.Output) << c.name;
    }
  }
}

TEST(RunForeground, CancellationReportsTheCause) {
  auto [ctx, cancel] = WithCancel(Background());
  Error cause = Error::New("turn cancelled");
  auto req = Bash("echo started; sleep 30");
  req.Track = true;
  // The runner stores a chunk before it passes it on as progress, so "started" is already
  // collected when this cancels the run. That makes the check on Output below free of timing.
  req.OnProgress = [c = cancel, cause](std::string_view) { c(cause); };  // cancel once output is seen
  ForegroundResult r = RunForeground(ctx, req);
  EXPECT_EQ(r.State, "cancelled");
  EXPECT_EQ(r.FailurePhase, "cancellation");
  // The caller's own cause must come back, not a general cancellation error or the exit status of
  // the killed child.
  EXPECT_TRUE(Is(r.Err, cause));
  EXPECT_EQ(r.Output, "started\n");
  ASSERT_NE(r.Tracker, nullptr);
  EXPECT_GE(r.Tracker->Diagnostics().KillCalls, 1);
}

TEST(RunForeground, PreserveBackgroundNeverTurnsAFailureIntoSuccess) {
  struct Case {
    std::string script;
    bool preserve;
    std::string state;
    std::string err;
  };
  // The background sleep inherits the output and keeps it open after bash has exited. With exit
  // status 0 this ends as an expired wait delay, which the flag forgives; with "exit 1" the exit
  // status is reported instead, and the flag has no effect on it.
  const Case cases[] = {
      {"sleep 30 & echo done", true, "completed", ""},
      {"sleep 30 & echo done", false, "failed", "exec: WaitDelay expired before I/O complete"},
      {"sleep 30 & exit 1", true, "failed", "command exited: exit status 1"},
  };
  for (const auto& c : cases) {
    auto req = Bash(c.script);
    req.Track = true;
    // Shortens the default of 5 s, which the cases would otherwise spend waiting for the sleep to
    // release the output.
    req.WaitDelay = 200ms;
    req.PreserveBackground = c.preserve;
    ForegroundResult r = RunForeground(Background(), req);
    EXPECT_EQ(r.State, c.state) << c.script;
    EXPECT_EQ(r.Err ? r.Err.Message() : "", c.err) << c.script;
    ASSERT_NE(r.Tracker, nullptr);
    r.Tracker->Kill();  // reap what it left behind
  }
}

TEST(ProgressWriter, CapsLiveOutputAndSuppressesProbeLines) {
  std::vector<std::string> got;
  progressWriter w([&](std::string_view s) { got.emplace_back(s); }, 65536, kProgressMarker, "");
  w.Write(std::string(60000, 'a'));
  w.Write(std::string(10000, 'b'));
  w.Write("later");
  // The pieces are 60000 bytes, then the 5536 that still fit, then the marker. "later" adds
  // nothing, as the writer is silent after the cap.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size() + got[1].size(), 65536u);
  EXPECT_EQ(got[2], kProgressMarker);
  EXPECT_EQ(kProgressMarker.size(), 100u);

  got.clear();
  progressWriter s([&](std::string_view t) { got.emplace_back(t); }, 65536, "", "SECRET");
  s.Write("keep\nbefore SEC");
  s.Write("RET after\nnext\n");
  s.Write("tail SE");
  // "SEC" is held back from the first write and completed by the second, so the rest of that line
  // is dropped, although "before " had already gone out. The final "SE" stays held because no
  // later write settles whether it begins the suppressed text.
  EXPECT_THAT(got, ElementsAre("keep\nbefore ", "next\n", "tail "));
}

TEST(RunForeground, LiveOutputGoesToTheCallerOnce) {
  std::string live;
  // 70000 bytes lie above the live cap of 65536 but well below the 10 MiB limit, so Output is
  // complete while the live stream ends with the marker.
  auto req = Bash("head -c 70000 /dev/zero | tr '\\0' x");
  req.OnProgress = [&](std::string_view s) { live += s; };
  ForegroundResult r = RunForeground(Background(), req);
  ASSERT_EQ(r.State, "completed");
  EXPECT_EQ(r.Output.size(), 70000u);
  EXPECT_EQ(live, std::string(65536, 'x') + std::string(kProgressMarker));
}

TEST(ShellDescriptor, NamesTheShellAndItsEdition) {
  struct Case {
    sandbox::ShellKind kind;
    std::string path, name, version;
    bool chaining;
  };
  // The bare "powershell.exe" has no directory, so the whole path is taken as the name. The Git
  // path shows that backslashes and capitals do not matter.
  const Case cases[] = {
      {sandbox::ShellKind::Bash, "C:\\Program Files\\Git\\usr\\bin\\bash.exe", "git-bash", "", true},
      {sandbox::ShellKind::Bash, "/usr/bin/bash", "bash", "", true},
      {sandbox::ShellKind::PowerShell, "C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh", "7+", true},
      {sandbox::ShellKind::PowerShell, "powershell.exe", "powershell", "5.1", false},
  };
  for (const auto& c : cases) {
    tool::ShellExecution x = DescriptorFromShell(c.kind, c.path);
    EXPECT_EQ(x.Shell, c.name) << c.path;
    EXPECT_EQ(x.ShellVersion, c.version) << c.path;
    EXPECT_EQ(x.SupportsAndAnd, c.chaining) << c.path;
    EXPECT_EQ(x.Platform, "linux");
    EXPECT_EQ(x.Kind, "shell");
  }
  EXPECT_FALSE(isGitBashPath(""));
  EXPECT_EQ(exitCodeFromErr(Error()), 0);
  EXPECT_EQ(exitCodeFromErr(Error::New("other")), std::nullopt);
}

TEST(PipeStatusProbe, RealBashReportsEveryStageUnderPipefail) {
  pipeStatusProbe probe("0123456789abcdef");
  // The last stage succeeds, so the exit code 1 comes from pipefail alone. It also shows that the
  // wrapping keeps the script's own exit code.
  auto req = Bash(probe.wrap("set -o pipefail; echo out; false | true"));
  ForegroundResult r = RunForeground(Background(), req);
  EXPECT_EQ(r.ExitCode, 1);
  tool::ShellExecution x;
  x.OutputTail = r.OutputTail;
  std::string out = probe.harvest(r.Output, &x);
  EXPECT_EQ(out, "out");
  EXPECT_THAT(x.PipeStatus, ElementsAre(1, 0));
  EXPECT_THAT(x.OutputTail, ::testing::Not(HasSubstr("__qm_pipestatus_")));

  // head stops after the 8 bytes of "FAIL pkg", so no line feed comes before the marker and it
  // lands on the same line. Harvesting must still return the text intact.
  auto cut = RunForeground(Background(), Bash(probe.wrap("(echo FAIL pkg one two; exit 1) | head -c 8")));
  tool::ShellExecution y;
  y.OutputTail = cut.OutputTail;
  EXPECT_EQ(probe.harvest(cut.Output, &y), "FAIL pkg");
  EXPECT_THAT(y.PipeStatus, ElementsAre(1, 0));
  EXPECT_THAT(y.OutputTail, ::testing::Not(HasSubstr("__qm_pipestatus_")));

  auto plain = RunForeground(Background(), Bash(probe.wrap("exit 7")));
  EXPECT_EQ(plain.ExitCode, 7) << "leaving the shell early prints no marker";
  EXPECT_EQ(plain.Output, "");
  // Without pipefail the failing middle stage is invisible in the exit code, 0 here, and shows up
  // just in the statuses.
  auto ok = RunForeground(Background(), Bash(probe.wrap("true | (exit 4) | true")));
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_THAT(probe.read(ok.Output).second.value_or(std::vector<int64_t>{}), ElementsAre(0, 4, 0));
}

TEST(PipeStatusProbe, ReadsAndRemovesOnlyItsOwnMarker) {
  pipeStatusProbe probe("00aa00aa00aa00aa");
  const std::string m = probe.marker();
  struct Case {
    std::string in, out;
    std::optional<std::vector<int64_t>> statuses;
  };
  // A marker with malformed statuses is removed but yields none, and of two markers both go while
  // the last one's statuses count. A marker with another id is ordinary output. Trailing line
  // feeds stay when no marker of its own was found.
  const Case cases[] = {
      {"a\n" + m + " 0 1\n", "a", std::vector<int64_t>{0, 1}},
      {"a\n  " + m + " 0 x\nb\n\n", "a\nb", std::nullopt},
      {m + " 1\n" + m + " 2 3\n", "", std::vector<int64_t>{2, 3}},
      {"a\n__qm_pipestatus_ffffffffffffffff 1\n\n", "a\n__qm_pipestatus_ffffffffffffffff 1\n\n", std::nullopt},
      {"no marker\n\n", "no marker\n\n", std::nullopt},
      // Output that ends without a line feed: the marker follows it on the same line.
      {"FAIL pkg" + m + " 1 0\n", "FAIL pkg", std::vector<int64_t>{1, 0}},
      {"a\nb  " + m + " 2\n", "a\nb  ", std::vector<int64_t>{2}},
  };
  for (const auto& c : cases) {
    auto [out, st] = probe.read(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(st, c.statuses) << c.in;
  }
  EXPECT_EQ(parsePipeStatus("  "), std::nullopt);
  EXPECT_EQ(parsePipeStatus("+1 -2"), (std::vector<int64_t>{1, -2}));

  // A default-constructed probe is inactive: it hands back script and output unchanged, even when
  // the output contains a marker.
  pipeStatusProbe off;
  EXPECT_FALSE(off.active());
  EXPECT_EQ(off.wrap("x | y"), "x | y");
  tool::ShellExecution x;
  EXPECT_EQ(off.harvest(m + " 1\n", &x), m + " 1\n");
  EXPECT_TRUE(x.PipeStatus.empty());
  EXPECT_FALSE(newPipeStatusProbe(sandbox::ShellKind::PowerShell, "pwsh", "go test ./... | tee log", false).active());
  EXPECT_FALSE(newPipeStatusProbe(sandbox::ShellKind::Bash, "bash", "go test ./... | tee log", true).active());
}

}  // namespace
}  // namespace qm::shellrun
