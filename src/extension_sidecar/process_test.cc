/*
 * Checks the launch in two layers. Command resolution, environment folding, the tail buffer and
 * failure texts are called directly with fixed inputs, using a fake clock where time matters. The
 * process tests then go through startProcess: two run real children from packages set up by the
 * SidecarHome fixture and end them with Close, and one fails before anything is spawned. Those
 * with real children depend on wall time, so their bounds leave slack.
 */
#include "extension_sidecar/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "extension_sidecar/sidecar_fixture_test.h"
#include "platform/env.h"
#include "secrets/secrets.h"
#include "text/strings.h"

namespace qm::extension::sidecar {
namespace {

using path::PathStyle;
using ::testing::HasSubstr;
using namespace testfixture;

// Runs each command through resolveRuntimeCommand with an explicit path style, so the Windows
// rules are exercised on a Posix host too. Refusals are matched by their full text, which pins
// down which check refused and that the message quotes the unexpanded command.
TEST(LaunchCommand, ResolvesUnderTheRootAndRefusesRelativeAndShellCommands) {
  struct Case {
    std::string command;
    std::string root;
    PathStyle style;
    std::string want;  // the executable, or the error
  };
  const std::string notAbs =
      " is not an absolute path after expansion (use ${QUILLMOT_PLUGIN_ROOT} to address the installed package)";
  const std::string shell =
      " is a shell; the runtime contract is exec form (the command is the extension executable, args are its argv)";
  // The messages quote with %q, which escapes backslashes; that is why a raw C:\tools\PWSH.EXE is
  // expected back with doubled ones. The row with the root variable in mid-path shows that
  // expansion alone is not enough: the result must also begin as an absolute path.
  const std::vector<Case> cases = {
      {"${QUILLMOT_PLUGIN_ROOT}/bin/tool.exe", R"(C:\plugins\x)", PathStyle::Windows, R"(C:\plugins\x\bin\tool.exe)"},
      {"tool.exe", R"(C:\plugins\x)", PathStyle::Windows, "runtime command \"tool.exe\"" + notAbs},
      {"bin/${QUILLMOT_PLUGIN_ROOT}/tool.exe", R"(C:\plugins\x)", PathStyle::Windows,
       "runtime command \"bin/${QUILLMOT_PLUGIN_ROOT}/tool.exe\"" + notAbs},
      {R"(C:\Windows\System32\cmd.exe)", "", PathStyle::Windows,
       "runtime command \"C:\\\\Windows\\\\System32\\\\cmd.exe\"" + shell},
      {R"(C:\tools\PWSH.EXE)", "", PathStyle::Windows, "runtime command \"C:\\\\tools\\\\PWSH.EXE\"" + shell},
      {R"(C:\Program Files\Git\bin\bash.exe)", "", PathStyle::Windows, R"(C:\Program Files\Git\bin\bash.exe)"},
      {R"(\\server\share\tool.exe)", "", PathStyle::Windows, R"(\\server\share\tool.exe)"},
      {"${QUILLMOT_PLUGIN_ROOT}/bin/tool", "/p", PathStyle::Posix, "/p/bin/tool"},
      {"/bin/sh", "", PathStyle::Posix, "runtime command \"/bin/sh\"" + shell},
      {"  ", "", PathStyle::Posix, "runtime command is empty after expansion"},
  };
  for (const Case& c : cases) {
    pluginpkg::RuntimeSpec rt;
    rt.Command = c.command;
    auto got = resolveRuntimeCommand(rt, c.root, c.style);
    // One column serves both outcomes: the resolved path on success, the error's message
    // otherwise.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.command;
  }
}

// Follows the slots of the fold. The base fills 0 to 2 with PATH, Mode and the host's plugin name;
// MODE=fast takes over slot 1 and the spoofed lower-case name slot 2. Then the root is added at 3,
// the real name overwrites slot 2 and the version lands at 4. Hence the name stands before the
// root in the expected list.
TEST(LaunchEnvironment, PluginVariablesComeLastAndWinOverHostAndManifestNames) {
  pluginpkg::Package pkg;
  pkg.Root = "/home/u/plugins/p";
  pkg.Manifest.Version = " 1.2.0 ";
  pluginpkg::RuntimeSpec rt;
  rt.Command = "x";
  rt.Env = {{"MODE", "fast"}, {"quillmot_plugin_name", "spoof"}};
  pluginpkg::InstalledPlugin row;
  row.Name = "p";
  const auto env = runtimeEnv(rt, pkg, row, {"PATH=/bin", "Mode=slow", "QUILLMOT_PLUGIN_NAME=host"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "MODE=fast", "QUILLMOT_PLUGIN_NAME=p",
                                           "QUILLMOT_PLUGIN_ROOT=/home/u/plugins/p", "QUILLMOT_PLUGIN_VERSION=1.2.0"}));
  // Until here the installed version was empty and the manifest's 1.2.0 was used; once set, the
  // installed one wins.
  row.Version = " 2.0 ";
  EXPECT_EQ(pluginVersion(pkg, row), "2.0");
}

// The first write of 39980 bytes is cut to 16384. The second adds 20, so the buffer keeps 16364
// a's, 18 b's and two newlines; trimming the newlines leaves 16382.
TEST(StderrTail, KeepsTheLastSixteenKibibytesTrimmed) {
  TailBuffer tail(kStderrTailBytes);
  tail.Write(std::string(40000 - 20, 'a'));
  tail.Write(std::string(18, 'b') + "\n\n");
  const std::string kept = tail.String();
  EXPECT_EQ(kept.size(), 16382u);
  EXPECT_EQ(kept.substr(kept.size() - 18), std::string(18, 'b'));
  // A limit of 0 switches the cut off, so all 40000 bytes stay.
  TailBuffer unbounded(0);
  unbounded.Write(std::string(40000, 'c'));
  EXPECT_EQ(unbounded.String().size(), 40000u);
}

// Covers the text of a startup failure and the rule that a failure is wrapped only once. The fake
// clock moves 2500 ms past start, so the elapsed part is exactly 2.5s.
TEST(StartupFailureText, NamesStageElapsedRedactedErrorAndStderrOnce) {
  FakeClock clock;
  const Time start = clock.Now();
  clock.Advance(std::chrono::milliseconds(2500));
  Error err = newStartupFailure(" handshake ", start, "  boom\n", Error::New("token=sk-abcdef0123456789abcdef"), &clock);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("extension sidecar startup handshake failed after 2.5s: "));
  EXPECT_THAT(err.Message(), ::testing::EndsWith("; stderr: boom"));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("sk-abcdef0123456789abcdef")));
  // The earlier failure sits one level down, under "outer", and must still be found; the new stage
  // "spawn" is therefore ignored.
  Error again = newStartupFailure("spawn", start, "", Error::WithCause("outer", err), &clock);
  ASSERT_NE(As<StartupFailure>(again), nullptr);
  EXPECT_EQ(As<StartupFailure>(again)->Stage, "handshake");
  EXPECT_FALSE(newStartupFailure("x", start, "", Error(), &clock));
  // A blank stage reads as unknown, and empty standard error leaves out the stderr clause.
  EXPECT_EQ((StartupFailure{.Stage = " ", .Elapsed = Duration(0), .Stderr = "", .Err = Error::New("e")}).Message(),
            "extension sidecar startup unknown failed after 0s: e");
  struct {
    Duration d;
    // 999500 ns is just under a millisecond and so stays exact. 64020600 µs is 64.0206 s, which
    // rounds up to 64.021 s and prints as 1m4.021s.
    std::string want;
  } table[] = {{std::chrono::nanoseconds(999500), "999.5µs"},
               {std::chrono::microseconds(250400), "250ms"},
               {std::chrono::microseconds(64020600), "1m4.021s"},
               {std::chrono::hours(1), "1h0m0s"},
               {Duration(0), "0s"}};
  for (const auto& c : table) EXPECT_EQ(formatElapsed(c.d), c.want);
}

// Starts a real child and reads back the arguments and environment it recorded, to show what
// crosses the launch: the manifest's entry and the plugin name do, the registered credential does
// not.
TEST(LaunchProcess, ARealSidecarStartsWithTheFilteredEnvironmentAndLiteralArgs) {
  SidecarHome h;
  h.Add({.name = "p", .runtime = {{"env", {{"FROM_MANIFEST", "1"}}}}});
  // The literal placeholder in an argument is not expanded.
  pluginpkg::InstalledPackage pkg = h.Load("p");
  pkg.Package.Manifest.Runtime->Args.push_back("${QUILLMOT_PLUGIN_ROOT}/x");
  // Both the variable and its registration must precede startProcess, which reads and filters the
  // host environment during the call.
  ASSERT_TRUE(platform::Setenv("QM_SIDECAR_TEST_API_KEY", "sk-hostsecret0123456789"));
  secrets::RegisterCredentialEnvKeys({"QM_SIDECAR_TEST_API_KEY"});
  auto proc = startProcess(pkg.Package, pkg.Installed);
  ASSERT_TRUE(proc) << proc.error().Message();
  const int pid = (*proc)->Pid();
  // The child runs on its own schedule, so its record has to be waited for before it is read.
  ASSERT_TRUE(h.WaitRecord("p", [](const json& r) { return r.contains("env"); }));
  const json first = h.Records("p").front();
  EXPECT_EQ(first["argv"].back(), "${QUILLMOT_PLUGIN_ROOT}/x");
  EXPECT_EQ(first["env"].value("FROM_MANIFEST", ""), "1");
  EXPECT_EQ(first["env"].value("QUILLMOT_PLUGIN_NAME", ""), "p");
  EXPECT_FALSE(first["env"].contains("QM_SIDECAR_TEST_API_KEY"));
  // Exits on end of input within the grace: reaped, not killed.
  (*proc)->Close();
  EXPECT_TRUE((*proc)->Exited());
  EXPECT_TRUE(WaitGone(pid));
}

// The script makes the sidecar hang at shutdown, so closing its input is not enough and Close has
// to go on to the kill.
TEST(LaunchProcess, ASidecarThatIgnoresEndOfInputIsKilledAfterTheGrace) {
  SidecarHome h;
  h.Add({.name = "p", .script = {{"shutdown", "hang"}}});
  pluginpkg::InstalledPackage pkg = h.Load("p");
  auto proc = startProcess(pkg.Package, pkg.Installed);
  ASSERT_TRUE(proc) << proc.error().Message();
  const int pid = (*proc)->Pid();
  const auto t0 = std::chrono::steady_clock::now();
  (*proc)->Close();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound sits 50 ms under the default grace of 750 ms, to show that the grace was
  // given. The upper bound is less than the 5 s allowed after the kill, so passing means the reap
  // ended the second wait, not its timer.
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE((*proc)->Exited());
  EXPECT_TRUE(WaitGone(pid));
}

// A bare name is refused at the resolve stage, before a command object is created. With the
// runtime block removed, the same call gives the plain error instead.
TEST(LaunchProcess, ARelativeCommandFailsAtResolveWithoutAProcess) {
  pluginpkg::Package pkg;
  pkg.Root = "/nowhere";
  pkg.Manifest.Runtime = pluginpkg::RuntimeSpec();
  pkg.Manifest.Runtime->Command = "tool";
  pluginpkg::InstalledPlugin row;
  row.Name = "p";
  auto proc = startProcess(pkg, row);
  ASSERT_FALSE(proc);
  ASSERT_NE(As<StartupFailure>(proc.error()), nullptr);
  EXPECT_EQ(As<StartupFailure>(proc.error())->Stage, "resolve");
  pkg.Manifest.Runtime.reset();
  auto none = startProcess(pkg, row);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "plugin \"p\" declares no runtime");
}

}  // namespace
}  // namespace qm::extension::sidecar
