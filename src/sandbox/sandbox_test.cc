#include "sandbox/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/shell_internal.h"

namespace qm::sandbox {
namespace {

using ::testing::ElementsAre;

TEST(NullRedirects, RewritesOnlyRealRedirectsOutsideQuotes) {
  struct Case {
    ShellKind kind;
    std::string command;
    std::string want;
  };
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
  EXPECT_THAT((Shell{ShellKind::Bash, ""}.argv("ls 2>nul")), ElementsAre("bash", "-c", "ls 2>/dev/null"));
  EXPECT_THAT((Shell{ShellKind::Bash, "/usr/bin/bash"}.argv("x")), ElementsAre("/usr/bin/bash", "-c", "x"));
  EXPECT_THAT((Shell{ShellKind::PowerShell, "C:\\pwsh.exe"}.argv("dir >/dev/null")),
              ElementsAre("C:\\pwsh.exe", "-NoProfile", "-NonInteractive", "-Command",
                          "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;dir >$null"));
  EXPECT_EQ((Shell{ShellKind::PowerShell, ""}.argv("x")[0]), "powershell");
  EXPECT_EQ(String(ShellKind::PowerShell), "powershell");
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");
}

TEST(ShellArgv, ChainingFollowsThePowerShellEdition) {
  struct Case {
    Shell shell;
    bool want;
  };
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

TEST(Spec, EnforceIsAnExactMatchAndLaunchesStayUnconfined) {
  EXPECT_TRUE(WithMode("enforce").Enforce());
  EXPECT_FALSE(WithMode("Enforce").Enforce());
  EXPECT_FALSE(WithMode("enforce ").Enforce());

  Spec spec = WithMode("enforce");
  Shell pwsh{ShellKind::PowerShell, "pwsh"};
  ConfinedCommand cmd = Command(pwsh, "echo hi", spec);
  EXPECT_EQ(cmd.Argv, pwsh.argv("echo hi"));
  EXPECT_FALSE(cmd.Confined);

  PreparedLaunch launch = PrepareArgs({"rg", "x"}, "/tmp/s", spec);
  EXPECT_THAT(launch.Argv, ElementsAre("rg", "x"));
  EXPECT_FALSE(launch.Confined);
  EXPECT_EQ(launch.SessionTemp, "/tmp/s");
  EXPECT_THAT(launch.Env, ElementsAre("TMPDIR=/tmp/s", "TMP=/tmp/s", "TEMP=/tmp/s"));
  // Outside Windows nothing fixes the setting: the text says how the user turns enforcement off.
  EXPECT_THAT(UnavailableMessage(), ::testing::HasSubstr("set [sandbox] bash = \"off\""));
}

TEST(Spec, SessionTempEnvOfEmptyFolderIsEmpty) {
  EXPECT_TRUE(SessionTempEnv("").empty());
  EXPECT_TRUE(SessionTempEnvMap("").empty());
  auto m = SessionTempEnvMap("/t");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["TEMP"], "/t");
}

struct Approver : EscapeApprover {
  Result<EscapeDecision> ApproveSandboxEscape(const Context&, const EscapeRequest&) override {
    return EscapeDecision{false, "no"};
  }
};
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
  EscapeSessionChecker* checker = AsEscapeSessionChecker(EscapeApproverFrom(ctx).get());
  ASSERT_NE(checker, nullptr);
  EXPECT_TRUE(checker->SandboxEscapeSessionAllowed(ctx, {}));
}

}  // namespace
}  // namespace qm::sandbox
