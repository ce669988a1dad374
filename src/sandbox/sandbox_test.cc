/*
 * Covers the path from a command's text to its confined run. The first tests need no sandbox: they
 * check the rewriting of null redirects, each shell's argument vector and how a Spec's mode
 * decides on confinement. The Confined fixture then builds a small folder tree and runs real bash
 * commands under a Spec to see what they can write, read, hold and reach; those tests are skipped
 * where the host cannot confine. The last ones check the temporary-folder variables and how an
 * escape approver is carried in a context.
 */
#include "sandbox/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/env.h"
#include "platform/process.h"
#include "sandbox/shell_internal.h"
#include "testing/temp_dir.h"

namespace qm::sandbox {
namespace {

using ::testing::ElementsAre;

TEST(NullRedirects, RewritesOnlyRealRedirectsOutsideQuotes) {
  struct Case {
    ShellKind kind;
    std::string command;
    std::string want;
  };
  // A space or tab between the operator and the target disappears in the rewrite. In the row with
  // the escaped quote, the string stays open past it, so the first >nul is plain text and only the
  // last one is a redirect. "nul" matches in either case, but /dev/null only in lower case, and
  // longer words such as "nulx" stay. The lone trailing backslash checks that nothing is read past
  // the end.
  const Case cases[] = {
      {ShellKind::Bash, "cmd 2> NUL", "cmd 2>/dev/null"},
      {ShellKind::Bash, "cmd >>nul", "cmd >>/dev/null"},
      {ShellKind::Bash, "cmd > null", "cmd > null"},
      {ShellKind::Bash, "cmd >nulx", "cmd >nulx"},
      {ShellKind::Bash, "echo '>nul'", "echo '>nul'"},
      {ShellKind::Bash, "echo \"a\\\">nul\" >nul", "echo \"a\\\">nul\" >/dev/null"},
      {ShellKind::Bash, "a \\>nul", "a \\>nul"},
      {ShellKind::Bash, "a 2>nul|b", "a 2>/dev/null|b"},
      {ShellKind::Bash, "(a >$NULL)", "(a >/dev/null)"},
      {ShellKind::Bash, "trailing \\", "trailing \\"},
      {ShellKind::PowerShell, "cmd &>/dev/null", "cmd &>$null"},
      {ShellKind::PowerShell, "cmd 1>/dev/null;", "cmd 1>$null;"},
      {ShellKind::PowerShell, "cmd > /DEV/NULL", "cmd > /DEV/NULL"},
      {ShellKind::PowerShell, "cmd 2>>\tnul", "cmd 2>>$null"},
  };
  for (const auto& c : cases) {
    std::string sink = c.kind == ShellKind::PowerShell ? "$null" : "/dev/null";
    EXPECT_EQ(normalizeNullRedirects(c.command, sink), c.want) << c.command;
  }
}

TEST(ShellArgv, BuildsEachShellsVector) {
  // An empty path runs the shell by its bare name, and the redirect rewrite is part of building
  // the vector.
  EXPECT_THAT((Shell{ShellKind::Bash, ""}.argv("ls 2>nul")), ElementsAre("bash", "-c", "ls 2>/dev/null"));
  EXPECT_THAT((Shell{ShellKind::Bash, "/usr/bin/bash"}.argv("x")), ElementsAre("/usr/bin/bash", "-c", "x"));
  EXPECT_THAT((Shell{ShellKind::PowerShell, "C:\\pwsh.exe"}.argv("dir >/dev/null")),
              ElementsAre("C:\\pwsh.exe", "-NoProfile", "-NonInteractive", "-Command",
                          "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;dir >$null"));
  EXPECT_EQ((Shell{ShellKind::PowerShell, ""}.argv("x")[0]), "powershell");
  EXPECT_EQ(String(ShellKind::PowerShell), "powershell");
  // A kind outside the enumeration reads as bash.
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");
}

TEST(ShellArgv, ChainingFollowsThePowerShellEdition) {
  struct Case {
    Shell shell;
    bool want;
  };
  // The path alone decides for PowerShell: pwsh qualifies in either case and with either kind of
  // separator, while an empty path stands for powershell and does not.
  const Case cases[] = {
      {{ShellKind::Bash, "C:\\Program Files\\Git\\bin\\bash.exe"}, true},
      {{ShellKind::PowerShell, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"}, false},
      {{ShellKind::PowerShell, "C:\\Program Files\\PowerShell\\7\\pwsh.exe"}, true},
      {{ShellKind::PowerShell, "/opt/microsoft/PWSH"}, true},
      {{ShellKind::PowerShell, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shell.SupportsChaining(), c.want) << c.shell.Path;
}

Spec WithMode(std::string mode) {
  Spec s;
  s.Mode = std::move(mode);
  return s;
}

TEST(Spec, EnforceIsAnExactMatchAndOnlyEnforcementConfines) {
  EXPECT_TRUE(WithMode("enforce").Enforce());
  EXPECT_FALSE(WithMode("Enforce").Enforce());
  EXPECT_FALSE(WithMode("enforce ").Enforce());

  Shell pwsh{ShellKind::PowerShell, "pwsh"};
  // Any mode but the exact word leaves the command as the shell builds it, and the session
  // temporary variables are still set.
  for (const char* mode : {"off", "", "Enforce"}) {
    Spec spec = WithMode(mode);
    ConfinedCommand cmd = Command(pwsh, "echo hi", spec);
    EXPECT_EQ(cmd.Argv, pwsh.argv("echo hi")) << mode;
    EXPECT_FALSE(cmd.Confined) << mode;
    EXPECT_FALSE(RunsConfined(spec)) << mode;
    PreparedLaunch launch = PrepareArgs({"rg", "x"}, "/tmp/s", spec);
    EXPECT_THAT(launch.Argv, ElementsAre("rg", "x"));
    EXPECT_FALSE(launch.Confined);
    EXPECT_EQ(launch.SessionTemp, "/tmp/s");
    EXPECT_THAT(launch.Env, ElementsAre("TMPDIR=/tmp/s", "TMP=/tmp/s", "TEMP=/tmp/s"));
  }
}

TEST(Spec, WithoutBubblewrapNothingIsConfinedAndTheTextSaysWhy) {
  testing::TempDir tmp;
  // An empty folder as the whole PATH hides bubblewrap from the lookup. The system still counts as
  // supporting confinement, because support and present availability are separate answers.
  platform::ScopedEnv env{{"PATH", tmp.Path().string()}};
  Spec spec = WithMode("enforce");
  EXPECT_FALSE(RunsConfined(spec));
  ConfinedCommand cmd = Command(Shell{ShellKind::Bash, "/bin/bash"}, "true", spec);
  EXPECT_FALSE(cmd.Confined);
  EXPECT_THAT(cmd.Argv, ElementsAre("/bin/bash", "-c", "true"));
  EXPECT_THAT(UnavailableMessage(), ::testing::HasSubstr("bubblewrap is not installed"));
  EXPECT_THAT(UnavailableMessage(), ::testing::HasSubstr("set [sandbox] bash = \"off\""));
  EXPECT_TRUE(HostSupportsConfinement());
}

// Runs a confined bash command; its exit code (-1 when it did not exit) and output.
struct Ran {
  // Stays -1 when Run fails without an exit state, so a command that never ran cannot pass for one
  // that exited with an ordinary code.
  int code = -1;
  std::string output;
};
Ran runConfined(const Spec& spec, const std::string& command) {
  ConfinedCommand c = Command(Shell{ShellKind::Bash, "/bin/bash"}, command, spec);
  EXPECT_TRUE(c.Confined) << command;
  // The program and its arguments are passed separately, so the first element is split off the
  // vector.
  auto cmd = platform::Command::Create(Background(), c.Argv[0], std::vector<std::string>(c.Argv.begin() + 1, c.Argv.end()));
  Ran r;
  // Error messages go to the same text as normal output, which is where the tests look for the
  // reason of a failure.
  cmd->CombinedOutput = true;
  cmd->Stdout = [&r](std::string_view chunk) { r.output.append(chunk); };
  Error err = cmd->Run();
  r.code = err ? (cmd->ExitState() ? cmd->ExitState()->code : -1) : 0;
  return r;
}

class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies can rely on the tree
    // and spec_ being ready.
    if (!RunsConfined(WithMode("enforce"))) GTEST_SKIP() << "no sandbox on this machine: " << UnavailableMessage();
    // Resolved first, so a temporary folder reached through a link does not give the Spec paths
    // that differ from the real ones.
    root_ = std::filesystem::canonical(tmp_.Path());
    for (const char* d : {"ws", "out", "temp", "home/.ssh"}) std::filesystem::create_directories(root_ / d);
    // The secret files share the text "marker-key-", so a single search of the output shows
    // whether any of them leaked.
    testing::WriteFile(root_ / "home" / ".env", "MYPROVIDER_API_KEY=marker-key-0001\n");
    testing::WriteFile(root_ / "home" / ".ssh" / "id_ed25519", "marker-key-0002\n");
    testing::WriteFile(root_ / "ws" / "kept.txt", "marker-key-0003\n");
    spec_ = WithMode("enforce");
    spec_.WriteRoots = {(root_ / "ws").string()};
    spec_.SessionTemp = (root_ / "temp").string();
    // One file, one folder and one file inside the write root: hiding has to win even where
    // writing is allowed.
    spec_.ForbidReadRoots = {(root_ / "home" / ".env").string(), (root_ / "home" / ".ssh").string(),
                             (root_ / "ws" / "kept.txt").string()};
    spec_.Network = true;
  }
  std::string at(std::string_view rel) const { return (root_ / rel).string(); }

  testing::TempDir tmp_;
  std::filesystem::path root_;
  Spec spec_;
};

TEST_F(Confined, WritesOnlyItsRootsAndSeesNoForbiddenFile) {
  struct Case {
    std::string command;
    bool ok;
    std::string file;  // must exist exactly when ok
  };
  // Only the workspace and the session folder accept writes. The refused rows try a redirect, a
  // copy, a link and a new folder, since each creates its entry in a different way.
  const Case cases[] = {
      {"echo x > " + at("ws/made"), true, at("ws/made")},
      {"echo x > " + at("temp/made"), true, at("temp/made")},
      {"echo x > " + at("out/made"), false, at("out/made")},
      {"cp /etc/hostname " + at("out/copied"), false, at("out/copied")},
      {"ln -s /etc/hostname " + at("out/link"), false, at("out/link")},
      {"mkdir " + at("home/made"), false, at("home/made")},
  };
  for (const Case& c : cases) {
    Ran r = runConfined(spec_, c.command);
    EXPECT_EQ(r.code == 0, c.ok) << c.command << "\n" << r.output;
    // exists() follows links, so a link whose target is missing would look absent; is_symlink()
    // catches it.
    EXPECT_EQ(std::filesystem::exists(c.file) || std::filesystem::is_symlink(c.file), c.ok) << c.command;
    if (!c.ok) {
      // The wording shows that the read-only mount stopped the write, not a missing program or an
      // ordinary permission.
      EXPECT_THAT(r.output, ::testing::HasSubstr("Read-only file system")) << c.command;
    }
  }
  // The exit code is of no interest here: cat may fail on a hidden file, and only the output is
  // searched.
  Ran read = runConfined(spec_, "cat " + at("home/.env") + " " + at("ws/kept.txt") + "; ls -A " + at("home/.ssh") +
                                    "; cat " + at("home/.ssh/id_ed25519") + "; true");
  EXPECT_EQ(read.output.find("marker-key-"), std::string::npos) << read.output;
  // The file the workspace keeps is still there for the program itself.
  EXPECT_EQ(std::filesystem::file_size(root_ / "ws" / "kept.txt"), 16u);
}

TEST_F(Confined, KeepsNoCapabilityAndHasItsOwnProcesses) {
  // Nothing held, nothing to gain: each program it starts begins without any capability either.
  Ran caps = runConfined(spec_, "grep -E '^(Cap(Inh|Prm|Eff|Amb)|NoNewPrivs):' /proc/self/status");
  EXPECT_EQ(caps.code, 0) << caps.output;
  EXPECT_EQ(caps.output,
            "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapAmb:\t"
            "0000000000000000\nNoNewPrivs:\t1\n");
  Ran procs = runConfined(spec_, "ls /proc | grep -c '^[0-9]'");
  EXPECT_EQ(procs.code, 0);
  // bash, ls and grep account for three entries, which leaves room for one more. A view of the
  // host's processes would normally list far more.
  EXPECT_LE(std::stoi(procs.output), 4) << procs.output;
  Ran dev = runConfined(spec_, "ls /dev");
  EXPECT_EQ(dev.output.find("sda"), std::string::npos) << dev.output;
  EXPECT_NE(dev.output.find("null"), std::string::npos) << dev.output;
}

TEST_F(Confined, ReachesTheNetworkOnlyWhenAllowed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed port makes the kernel pick a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing accepts the connection: the kernel completes it from the listen queue, and that is
  // enough for the client to report success.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // bash opens /dev/tcp itself, so no network program has to be installed.
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port)) + " && echo reached";
  spec_.Network = false;
  Ran closed = runConfined(spec_, connect);
  EXPECT_NE(closed.code, 0) << closed.output;
  EXPECT_EQ(closed.output.find("reached"), std::string::npos);
  // The same command against the same listener now has to succeed, which shows that the first
  // failure came from the Network setting alone.
  spec_.Network = true;
  Ran open = runConfined(spec_, connect);
  EXPECT_EQ(open.code, 0) << open.output;
  EXPECT_NE(open.output.find("reached"), std::string::npos);
  ::close(fd);
}

TEST(Spec, SessionTempEnvOfEmptyFolderIsEmpty) {
  // An empty folder gives no entries at all, not variables with empty values that would override
  // inherited ones.
  EXPECT_TRUE(SessionTempEnv("").empty());
  EXPECT_TRUE(SessionTempEnvMap("").empty());
  auto m = SessionTempEnvMap("/t");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["TEMP"], "/t");
}

struct Approver : EscapeApprover {
  Result<EscapeDecision> ApproveSandboxEscape(const Context&, const EscapeRequest&) override {
    // Refuses with a reason, and offers no session check.
    return EscapeDecision{false, "no"};
  }
};
// The second base sits at another place in the object, so this covers the cast across interfaces,
// not merely a plain conversion.
struct SessionApprover : Approver, EscapeSessionChecker {
  bool SandboxEscapeSessionAllowed(const Context&, const EscapeRequest&) override { return true; }
};

TEST(EscapeApproval, TravelsInTheContext) {
  EXPECT_EQ(EscapeApproverFrom(Background()), nullptr);
  EXPECT_EQ(EscapeApproverFrom(WithEscapeApprover(Background(), nullptr)), nullptr);

  auto plain = std::make_shared<Approver>();
  auto found = EscapeApproverFrom(WithEscapeApprover(Background(), plain));
  ASSERT_EQ(found, plain);
  EXPECT_EQ(AsEscapeSessionChecker(found.get()), nullptr);

  auto session = std::make_shared<SessionApprover>();
  auto ctx = WithEscapeApprover(Background(), session);
  // The shared pointer returned here ends with the statement, but checker stays valid because
  // session and ctx still own the approver.
  EscapeSessionChecker* checker = AsEscapeSessionChecker(EscapeApproverFrom(ctx).get());
  ASSERT_NE(checker, nullptr);
  EXPECT_TRUE(checker->SandboxEscapeSessionAllowed(ctx, {}));
}

}  // namespace
}  // namespace qm::sandbox
