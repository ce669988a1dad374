#include "hook/normalize.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hook/spawn.h"
#include "testing/temp_dir.h"

namespace qm::hook {
namespace {

using testing::WriteFile;

TEST(SimpleFields, SplitsQuotesAndRefusesControlSyntax) {
  auto sf = parseSimpleHookCommandFields(R"(  run "a b" 'c d' e\f "" )");
  ASSERT_TRUE(sf.ok);
  EXPECT_EQ(sf.fields, (std::vector<std::string>{"run", "a b", "c d", "e\\f", ""}));
  EXPECT_FALSE(parseSimpleHookCommandFields("a | b").ok);
  EXPECT_FALSE(parseSimpleHookCommandFields("a\nb").ok);
  EXPECT_FALSE(parseSimpleHookCommandFields("\"open").ok);
  auto esc = parseSimpleHookCommandFields(R"(pwsh -File \"C:\x y.ps1\")");
  ASSERT_TRUE(esc.ok);
  EXPECT_EQ(esc.fields.back(), "C:\\x y.ps1");
  EXPECT_TRUE(esc.escaped.back());
  EXPECT_EQ(esc.quoteRuns.size(), 2u);
}

TEST(NormalizeCommand, RepairsNodeEvalAndPowerShellFile) {
  const std::string script = R"x(const d=JSON.parse(require('fs').readFileSync(0,'utf8')); console.log(`$x` + "\\" ))x";
  std::string wrapped = "node -e \\\"";
  for (char c : script) {
    if (c == '"')
      wrapped += "\\\"";
    else
      wrapped += c;
  }
  wrapped += "\\\"";
  EXPECT_EQ(
      NormalizeCommand(wrapped),
      R"x(node -e "const d=JSON.parse(require('fs').readFileSync(0,'utf8')); console.log(\`\$x\` + \"\\\\\" )")x");
  // A script that does not read standard input is left alone.
  EXPECT_EQ(NormalizeCommand(R"(node -e \"console.log(1)\")"), R"(node -e \"console.log(1)\")");

  EXPECT_EQ(NormalizeCommand(R"(pwsh -NoProfile -File \"C:\hooks\a b.ps1\" x)"),
            R"(pwsh -NoProfile -File "C:\hooks\a b.ps1" x)");
  // Escaped quotes only between the program and -File: unchanged.
  EXPECT_EQ(NormalizeCommand(R"(pwsh \"-NoProfile\" -File run.ps1)"), R"(pwsh \"-NoProfile\" -File run.ps1)");
}

TEST(CommandStringFlag, Table) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{"-c", "echo"}, true},
      {{"-lc", "echo"}, true},
      {{"-c"}, false},
      {{"-o"}, false},
      {{"-o", "pipefail", "-c", "x"}, true},
      {{"--rcfile", "f", "-c", "x"}, true},
      {{"--rcfile"}, false},
      {{"--", "-c", "x"}, false},
      {{"script.sh", "-c", "x"}, false},
      {{"-xo", "nounset", "-c", "y"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(hasCommandStringFlag(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(RequiresPOSIXShell, Table) {
  for (const char* yes : {"echo $HOME", "echo 'a'", "echo $(date)", "cat <<< hi", "echo $((1+2))", "diff <(a) b"}) {
    EXPECT_TRUE(requiresPOSIXShell(yes)) << yes;
  }
  for (const char* no : {"echo hi", "run.cmd a b", "if then fi ((("}) EXPECT_FALSE(requiresPOSIXShell(no)) << no;
}

class ScriptFileTest : public testing::TempDirTest {};

TEST_F(ScriptFileTest, RecognisesShellShebangsOnly) {
  WriteFile(dir() / "env.sh", "#!/usr/bin/env bash\necho hi\n");
  WriteFile(dir() / "py", "#!/usr/bin/python3\n");
  WriteFile(dir() / "x.cmd", "#!/bin/sh\n");
  EXPECT_TRUE(isPOSIXShellScriptFile((dir() / "env.sh").string()));
  EXPECT_FALSE(isPOSIXShellScriptFile((dir() / "py").string()));
  EXPECT_FALSE(isPOSIXShellScriptFile((dir() / "x.cmd").string()));
  EXPECT_FALSE(isPOSIXShellScriptFile((dir() / "missing").string()));
}

TEST(ExpandPluginRoot, TokensAndBoundaries) {
  EXPECT_EQ(expandPluginRoot("$CLAUDE_PLUGIN_ROOTX", "/p"), "$CLAUDE_PLUGIN_ROOTX");
  EXPECT_EQ(expandPluginRoot("${CLAUDE_PLUGIN_ROOT}X", "/p"), "/pX");
  EXPECT_EQ(expandPluginRoot("%QUILLMOT_PLUGIN_ROOT%\\bin", "C:\\p"), "C:\\p\\bin");
  EXPECT_EQ(expandPluginRoot("$QUILLMOT_PLUGIN_ROOT/a $CLAUDE_PLUGIN_ROOT", "/r"), "/r/a /r");
}

TEST_F(ScriptFileTest, PluginHookCompletion) {
  const std::string root = (dir() / "plug").string();
  WriteFile(dir() / "plug" / "hooks" / "check.sh", "#!/usr/bin/env bash\nexit 0\n");
  pluginpkg::Hook legacy;
  legacy.Command = "hooks/check.sh";
  auto c = pluginHookExecutionConfigForPlatform(root, HostPlatform(), legacy);
  EXPECT_EQ(c.ExecutionMode, "shell");
  EXPECT_EQ(c.Shell, "bash");
  EXPECT_EQ(c.Command, "'" + root + "/hooks/check.sh'");

  pluginpkg::Hook exec;
  exec.Command = "${CLAUDE_PLUGIN_ROOT}/hooks/check.sh";
  exec.Args = {"--fast", "$CLAUDE_PLUGIN_ROOT"};
  exec.ArgsSet = true;
  c = pluginHookExecutionConfigForPlatform(root, HostPlatform(), exec);
  EXPECT_EQ(c.ExecutionMode, "exec");
  EXPECT_EQ(c.Shell, "bash");
  EXPECT_EQ(c.Command, root + "/hooks/check.sh");
  EXPECT_EQ(c.Argv, (std::vector<std::string>{"--fast", root}));

  pluginpkg::Hook shell;
  shell.Command = "${CLAUDE_PLUGIN_ROOT}/bin/x --y";
  shell.ShellCommand = true;
  shell.Shell = "bash";
  c = pluginHookExecutionConfigForPlatform("C:\\plug", kPlatformWindows, shell);
  EXPECT_EQ(c.Command, "C:/plug/bin/x --y");
}

TEST(ProcessForms, WindowsCommandLines) {
  ShellResolvers fake;
  fake.bash = [](std::string_view) -> Result<std::string> { return std::string("C:\\Git\\bin\\bash.exe"); };
  fake.defaultShell = []() -> Result<sandbox::Shell> {
    return sandbox::Shell{sandbox::ShellKind::PowerShell, "pwsh.exe"};
  };
  fake.powerShell = [](std::string_view) -> std::optional<std::string> { return "C:\\PS\\pwsh.exe"; };
  auto build = [&](SpawnInput in) { return buildProcessForm(kPlatformWindows, in, "", fake); };

  auto f = build({.Command = R"("C:/tools/run.cmd" arg1)"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CmdLine, R"(cmd.exe /d /s /c ""C:\tools\run.cmd" arg1")");
  f = build({.Command = R"("C:/tools/run.cmd" arg1 | more)"});
  EXPECT_EQ(f->CmdLine, R"(cmd.exe /d /s /c ""C:/tools/run.cmd" arg1 | more")");

  f = build({.Command = "C:/x/go.bat", .Args = std::vector<std::string>{"a b", "plain"}, .Mode = "exec"});
  EXPECT_EQ(f->CmdLine, R"(cmd.exe /d /s /c ""C:\x\go.bat" "a b" plain")");
  f = build({.Command = "C:/x/go.bat", .Args = std::vector<std::string>{"50%"}, .Mode = "exec"});
  EXPECT_FALSE(f->CmdLine.has_value());
  EXPECT_EQ(f->Program, "C:/x/go.bat");

  f = build({.Command = "sh -c 'echo hi'"});
  EXPECT_EQ(*f, (ProcessForm{"C:\\Git\\bin\\bash.exe", {"-c", "echo hi"}, std::nullopt}));
  f = build({.Command = "echo $HOME"});
  EXPECT_EQ(*f, (ProcessForm{"C:\\Git\\bin\\bash.exe", {"-c", "echo $HOME"}, std::nullopt}));
  f = build({.Command = "echo hi", .Mode = "shell", .Shell = "CMD"});
  EXPECT_EQ(f->CmdLine, R"(cmd.exe /d /s /c "echo hi")");

  f = build({.Command = "Write-Output hi", .Mode = "shell", .Shell = "pwsh"});
  EXPECT_EQ(f->Program, "C:\\PS\\pwsh.exe");
  EXPECT_EQ(f->Args,
            (std::vector<std::string>{
                "-NoProfile", "-NonInteractive", "-EncodedCommand",
                "JABPAHUAdABwAHUAdABFAG4AYwBvAGQAaQBuAGcAPQBbAEMAbwBuAHMAbwBsAGUAXQA6ADoATwB1AHQAcAB1AHQARQBuAGMAbwBk"
                "AGkAbgBnAD0AWwBTAHkAcwB0AGUAbQAuAFQAZQB4AHQALgBFAG4AYwBvAGQAaQBuAGcAXQA6ADoAVQBUAEYAOAA7AFcAcgBpAHQA"
                "ZQAtAE8AdQB0AHAAdQB0ACAAaABpAA=="}));

  f = build({.Command = "x", .Mode = "shell", .Shell = "fish"});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "unsupported hook shell \"fish\"");
  f = build({.Command = "x", .Mode = "daemon"});
  EXPECT_EQ(f.error().Message(), "unsupported hook execution mode \"daemon\"");

  fake.bash = [](std::string_view) -> Result<std::string> { return Fail(missingWindowsHookBashError()); };
  f = build({.Command = "bash -lc 'ls'"});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Message().starts_with("hook requires a POSIX shell on Windows"));
}

TEST(ProcessForms, LinuxRunsLegacyLinesThroughBash) {
  ShellResolvers fake;
  fake.bash = [](std::string_view) -> Result<std::string> { return std::string("/bin/bash"); };
  auto f = buildProcessForm("linux", {.Command = R"("C:/tools/run.cmd" arg1)"}, "", fake);
  EXPECT_EQ(*f, (ProcessForm{"/bin/bash", {"-c", R"("C:/tools/run.cmd" arg1)"}, std::nullopt}));
}

TEST(DecodeHookOutput, DropsACutCharacterOnlyWhenTruncated) {
  const std::string cut = "ok \xE4\xBD";  // the first two bytes of a three-byte character
  EXPECT_EQ(decodeHookOutput(cut, true), "ok");
  EXPECT_NE(decodeHookOutput(cut, false), "ok");
  EXPECT_EQ(decodeHookOutput("  plain \n", false), "plain");
  EXPECT_EQ(decodeHookOutput("", true), "");
}

TEST(CheckRuntime, OnlyWindowsHooksThatNeedBashAskForIt) {
  int asked = 0;
  auto missing = [&](std::string_view) -> Result<std::string> {
    ++asked;
    return Fail(missingWindowsHookBashError());
  };
  HookConfig shellBash;
  shellBash.ExecutionMode = "shell";
  shellBash.Shell = " Bash ";
  shellBash.Command = "ls";
  EXPECT_TRUE(checkRuntimeForPlatform("", kPlatformWindows, missing, shellBash));
  HookConfig execSh;
  execSh.ExecutionMode = "exec";
  execSh.Command = "sh";
  execSh.Argv = std::vector<std::string>{"-c", "echo hi"};
  EXPECT_TRUE(checkRuntimeForPlatform("", kPlatformWindows, missing, execSh));
  HookConfig plain;
  plain.Command = "echo hi";
  EXPECT_FALSE(checkRuntimeForPlatform("", kPlatformWindows, missing, plain));
  plain.Command = "echo $HOME";
  EXPECT_TRUE(checkRuntimeForPlatform("", kPlatformWindows, missing, plain));
  EXPECT_FALSE(checkRuntimeForPlatform("", "linux", missing, shellBash));
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace qm::hook
