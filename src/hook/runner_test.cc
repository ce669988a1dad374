/*
 * Tests the hook runner end to end with real shell commands, through Runner, hook::Run,
 * DefaultSpawner and DryRun. The fixture writes small scripts into a directory at the front of
 * PATH, so a hook can name them as plain commands. Runners made by the fixture collect their
 * notices in a list, which the tests compare with the returned answers. Files written by the
 * scripts show whether a hook ran and what it read. The spawner passed is null almost everywhere,
 * and the tests rely on real processes being started all the same.
 */
#include "hook/runner.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "hook/inspect.h"
#include "hook/trust.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::hook {
namespace {

namespace fs = std::filesystem;

// The member order matters: the initialiser of path_ reads bin_, so bin_ must be declared first.
class HookRunnerTest : public config::testenv::ConfigEnvTest {
 protected:
  HookRunnerTest() : bin_(dir() / "bin"), path_({{"PATH", bin_.string() + ":" + platform::Getenv("PATH")}}) {
    fs::create_directories(bin_);
    // Reads the payload line, reports its own name on stderr when told to fail.
    script("check-hook", "cat > /dev/null\necho nope >&2\nexit 2\n");
    // Leaves a file at $MARK as proof that it ran; the test has to set MARK in the hook's Env.
    script("second-hook", "cat > /dev/null\ntouch \"$MARK\"\nexit 0\n");
    // Saves the payload at $OUT. The redirection truncates the file, so it holds the last call
    // only.
    script("record-hook", "cat > \"$OUT\"\nexit 0\n");
    // Exit status 1 stands for a failure that does not block, against status 2 of check-hook,
    // which blocks where the event allows it.
    script("warn-hook", "cat > /dev/null\necho same failure >&2\nexit 1\n");
  }

  void script(const std::string& name, const std::string& body) {
    // The scripts are started by name through PATH, so they need the execute bit.
    testing::WriteFile(bin_ / name, "#!/bin/bash\n" + body, 0755);
  }

  // The source path is only text here; the settings file need not exist. The "project" scope needs
  // no trust either, since trust is settled when hooks are loaded and these go straight to the
  // runner.
  ResolvedHook hook(std::string_view event, std::string command, std::string scope = "project") {
    ResolvedHook h;
    h.Event = std::string(event);
    h.Command = std::move(command);
    h.Scope = std::move(scope);
    h.Source = (dir() / "ws" / ".quillmot" / "settings.json").string();
    h.Cwd = dir().string();
    return h;
  }

  // The callback captures the fixture, so a runner must not outlive it, and it locks because
  // events may fire on several threads. The "/w" directory only shows up in payloads; the hooks
  // carry their own Cwd.
  std::shared_ptr<Runner> runner(std::vector<ResolvedHook> hooks, std::string cwd = "/w") {
    auto r = std::make_shared<Runner>(std::move(hooks), std::move(cwd), nullptr, [this](const Notice& n) {
      std::lock_guard lock(mu_);
      notices_.push_back(n);
    });
    r->SetSessionID("s1");
    return r;
  }

  // Returns a copy, so a test can look at it without holding the lock.
  std::vector<Notice> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  std::string slurp(const fs::path& p) { return testing::ReadFile(p); }
  void writeSettings(const fs::path& p, std::string_view data) { testing::WriteFile(p, data); }

  fs::path bin_;
  platform::ScopedEnv path_;
  std::mutex mu_;
  std::vector<Notice> notices_;
};

TEST_F(HookRunnerTest, ProjectHookBlocksAndLaterHooksDoNotRun) {
  auto second = hook(kPreToolUse, "second-hook");
  // If the second hook ran, it would create this file; its absence below shows that the run ended
  // at the first block.
  second.Env["MARK"] = (dir() / "ran").string();
  auto r = runner({hook(kPreToolUse, "check-hook"), second});
  auto [blocked, reason] = r->PreToolUse(Background(), "bash", R"({"command":"ls"})");
  EXPECT_TRUE(blocked);
  // The parts come in the order of the notice detail: the script's Stderr, the command, then the
  // source, with each line feed turned into a middle dot.
  EXPECT_EQ(reason,
            "PreToolUse hook (project) stopped this call \xE2\x80\x94 nope \xC2\xB7 command: check-hook \xC2\xB7 "
            "source: " +
                (dir() / "ws" / ".quillmot" / "settings.json").string());
  EXPECT_FALSE(fs::exists(dir() / "ran"));
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].Decision, "block");
}

TEST_F(HookRunnerTest, HookReadsTheNativePayloadLine) {
  auto h = hook(kPreToolUse, "record-hook");
  h.Env["OUT"] = (dir() / "payload").string();
  auto r = runner({h});
  EXPECT_FALSE(r->PreToolUse(Background(), "bash", R"({"command": "ls"})").first);
  // Fixes the exact bytes: the field order, the compact form (the space in the arguments is gone),
  // no fields for empty values, and the closing line feed.
  EXPECT_EQ(
      slurp(dir() / "payload"),
      "{\"event\":\"PreToolUse\",\"sessionId\":\"s1\",\"cwd\":\"/w\",\"toolName\":\"bash\",\"toolArgs\":{\"command\":"
      "\"ls\"}}\n");
  // Arguments that are not JSON arrive as a JSON string, not as an empty payload.
  EXPECT_FALSE(r->PreToolUse(Background(), "bash", "not json").first);
  EXPECT_EQ(slurp(dir() / "payload"),
            "{\"event\":\"PreToolUse\",\"sessionId\":\"s1\",\"cwd\":\"/w\",\"toolName\":\"bash\",\"toolArgs\":\"not "
            "json\"}\n");
}

TEST_F(HookRunnerTest, CompatibleFormOfReadFile) {
  Payload p;
  p.Event = "PreToolUse";
  p.SessionID = "s1";
  p.Cwd = "/w";
  p.ToolName = "read_file";
  p.ToolArgs = R"({"path":"src/a.go","limit":5})";
  // In this form empty fields are written out too. The path argument is renamed and joined to Cwd,
  // so "src/a.go" under "/w" becomes "/w/src/a.go", while "limit" passes through unchanged.
  EXPECT_EQ(
      marshalPayload(p, "claude"),
      "{\"cwd\":\"/w\",\"error\":\"\",\"hook_event_name\":\"PreToolUse\",\"is_interrupt\":false,"
      "\"last_assistant_message\":\"\",\"message\":\"\",\"notification_type\":\"\",\"prompt\":\"\",\"reason\":\"\","
      "\"session_id\":\"s1\",\"source\":\"\",\"tool_input\":{\"file_path\":\"/w/src/a.go\",\"limit\":5},"
      "\"tool_name\":\"Read\",\"tool_response\":\"\",\"trigger\":\"\"}\n");
  // Missing arguments differ between the forms: null in the compatible one, no field at all in the
  // native one.
  p.ToolArgs.clear();
  EXPECT_NE(marshalPayload(p, "claude").find("\"tool_input\":null"), std::string::npos);
  EXPECT_EQ(marshalPayload(p, "").find("toolArgs"), std::string::npos);
}

TEST_F(HookRunnerTest, CompatiblePermissionRequestAnswers) {
  // The two scripts answer in different JSON shapes, a nested decision with a behavior here and a
  // flat permissionDecision below, so both are covered.
  script("allow-hook", "cat > /dev/null\necho '{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"allow\"}}}'\n");
  script("deny-hook",
         "cat > /dev/null\necho '{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\","
         "\"permissionDecisionReason\":\"  no way  \"}}'\n");
  auto allow = hook(kPermissionRequest, "allow-hook", "plugin");
  allow.PayloadFormat = "claude";
  auto deny = hook(kPermissionRequest, "deny-hook", "plugin");
  deny.PayloadFormat = "claude";
  // Prints the same JSON as the first hook but has the native form, where it is not read as an
  // answer; the result is None.
  auto nativeAllow = hook(kPermissionRequest, "allow-hook", "global");

  EXPECT_EQ(runner({allow})->PermissionRequest(Background(), "bash", "ls", "{}").first, PermissionAnswer::Allow);
  // The allow comes first in the list and still loses to the deny.
  auto [answer, reason] = runner({allow, deny})->PermissionRequest(Background(), "bash", "ls", "{}");
  EXPECT_EQ(answer, PermissionAnswer::Deny);
  // The reason arrives trimmed, without the blanks that the script printed around it.
  EXPECT_NE(reason.find("no way \xC2\xB7 command: deny-hook"), std::string::npos);
  EXPECT_EQ(runner({nativeAllow})->PermissionRequest(Background(), "bash", "ls", "{}").first, PermissionAnswer::None);
}

TEST_F(HookRunnerTest, NonBlockingFailureIsReportedOnceUntilReplace) {
  auto r = runner({hook(kPostToolUse, "warn-hook")});
  r->PostToolUse(Background(), "bash", "{}", "out");
  r->PostToolUse(Background(), "bash", "{}", "out");
  // Two identical failures give one notice.
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].Text, "PostToolUse hook (project) reported a problem");
  // Putting back the very same hooks is enough to clear the remembered texts, so the third failure
  // is reported again.
  r->Replace(r->Hooks());
  r->PostToolUse(Background(), "bash", "{}", "out");
  EXPECT_EQ(notices().size(), 2u);
}

// A time-out so short it passes before the hook has started is a time-out
// (which stops a prompt), not a hook that could not run (which lets it go).
TEST_F(HookRunnerTest, ATimeOutBeforeTheHookStartedIsATimeOut) {
  SpawnInput in;
  in.Command = "sleep 5";
  in.Timeout = std::chrono::milliseconds(1);
  // Whether the time-out or the start of the process comes first varies from run to run, so one
  // try would prove little.
  for (int i = 0; i < 20; ++i) {
    const SpawnResult r = DefaultSpawner(Background(), in);
    EXPECT_TRUE(r.TimedOut) << r.SpawnErr.Message();
    EXPECT_FALSE(r.SpawnErr) << r.SpawnErr.Message();
  }
}

TEST_F(HookRunnerTest, TimeOutsBlockAndKillTheWholeGroup) {
  auto slow = hook(kUserPromptSubmit, "sleep 5");
  slow.Timeout = 300;
  auto report = hook::Run(Background(), {slow}, nullptr, Payload{.Event = "UserPromptSubmit"});
  ASSERT_EQ(report.Outcomes.size(), 1u);
  // A time-out blocks a prompt, while the same time-out on the Stop event further down is only a
  // warning.
  EXPECT_EQ(report.Outcomes[0].Decision, "block");
  EXPECT_EQ(report.Outcomes[0].ExitCode, -1);
  EXPECT_EQ(report.Outcomes[0].Stderr, "hook timed out after 300ms");
  auto [blocked, reason] = runner({slow})->PromptSubmit(Background(), "hi", 1);
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(reason.starts_with("UserPromptSubmit hook (project) ran out of time")) << reason;

  // A background child that holds the output open does not hold the hook up.
  auto leaves = hook(kStop, "sleep 30 & sleep 20");
  leaves.Timeout = 300;
  const auto start = std::chrono::steady_clock::now();
  report = hook::Run(Background(), {leaves}, nullptr, Payload{.Event = "Stop"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the 20 s of the sleep
  EXPECT_EQ(report.Outcomes[0].Decision, "warn");
  EXPECT_TRUE(report.Outcomes[0].TimedOut);

  // A hook that ends at once but leaves a child on its output: its exit status counts.
  auto quick = hook(kStop, "sleep 10 & exit 0");
  const auto t0 = std::chrono::steady_clock::now();
  report = hook::Run(Background(), {quick}, nullptr, Payload{.Event = "Stop"});
  // The limit lies below the 10 s sleep of the child, so waiting for the child to close the output
  // would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(report.Outcomes[0].Decision, "pass");
  EXPECT_EQ(report.Outcomes[0].ExitCode, 0);
}

TEST_F(HookRunnerTest, OutputIsBoundedAndSessionStartTextBecomesContext) {
  // 307200 bytes are 300 KiB, which is 45056 more than the limit of 262144, so the output must be
  // cut and marked as truncated.
  auto chatty = hook(kSessionStart, "head -c 307200 /dev/zero | tr '\\0' a");
  auto report = hook::Run(Background(), {chatty}, nullptr, Payload{.Event = "SessionStart"});
  ASSERT_EQ(report.Outcomes.size(), 1u);
  EXPECT_EQ(report.Outcomes[0].Stdout.size(), 262144u);
  EXPECT_TRUE(report.Outcomes[0].Truncated);

  // Three cases in one run: plain text becomes trimmed context, no output adds nothing, and text
  // that starts like JSON but does not parse gives a warning and no context. Hence one context and
  // one notice.
  auto r = runner({hook(kSessionStart, "echo '  remember the linter  '"), hook(kSessionStart, "true"),
                   hook(kSessionStart, "echo '{broken'")});
  EXPECT_EQ(r->SessionStart(Background()), std::vector<std::string>{"remember the linter"});
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_NE(notices()[0].Detail.find("returned invalid JSON stdout"), std::string::npos);
}

// An empty list must not change anything for the caller: nothing is blocked, and the reasoning
// comes back as it was given.
TEST_F(HookRunnerTest, NoHooksIsNeutral) {
  auto r = runner({});
  EXPECT_FALSE(r->PreToolUse(Background(), "bash", "{}").first);
  EXPECT_EQ(r->PostLLMCall(Background(), "thinking", 1), "thinking");
  EXPECT_EQ(r->PreCompact(Background(), "auto"), "");
  EXPECT_TRUE(r->SessionStart(Background()).empty());
}

// Aims at the swap of the hook list while events are using the old one. The list switches between
// one and two entries, and all its hooks pass, so any block or notice is a failure.
TEST_F(HookRunnerTest, EventsFromManyThreadsWhileReplaceRuns) {
  auto mark = hook(kPreToolUse, "cat > /dev/null");
  auto r = runner({mark});
  std::atomic<bool> stop{false};
  std::vector<std::thread> firing;
  std::atomic<int> calls{0};
  for (int i = 0; i < 4; ++i) {
    firing.emplace_back([&] {
      while (!stop) {
        EXPECT_FALSE(r->PreToolUse(Background(), "bash", "{}").first);
        calls++;
      }
    });
  }
  // Ends after 40 calls or 50 rounds of 20 ms, about one second, whichever comes first.
  for (int i = 0; i < 50 && calls < 40; ++i) {
    r->Replace(i % 2 ? std::vector<ResolvedHook>{mark} : std::vector<ResolvedHook>{mark, mark});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  // The threads use locals of this test by reference, so they must be joined before it returns.
  for (auto& t : firing) t.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_TRUE(notices().empty());
}

TEST_F(HookRunnerTest, ProjectHooksRunOnlyOnceTrustedAndUntilChanged) {
  const fs::path ws = dir() / "ws";
  const fs::path settings = ws / ".quillmot" / "settings.json";
  writeSettings(settings, R"({"hooks":{"PreToolUse":[{"command":"check-hook"}]}})");
  LoadOptions opts{.ProjectRoot = ws.string()};

  LoadResult loaded = LoadAll(opts);
  EXPECT_TRUE(loaded.Hooks.empty());
  ASSERT_EQ(loaded.Untrusted.size(), 1u);
  // The runner starts with no hooks, so the events below can only report the untrusted one, not
  // run it.
  auto r = runner({}, ws.string());
  r->Replace(loaded);
  EXPECT_FALSE(r->PreToolUse(Background(), "bash", "{}").first);
  EXPECT_FALSE(r->PreToolUse(Background(), "bash", "{}").first);
  // The notice came although the hook list was empty, and the second event did not repeat it.
  ASSERT_EQ(notices().size(), 1u);  // reported once
  EXPECT_NE(notices()[0].Text.find("not trusted"), std::string::npos);
  auto inspection = Inspect(opts);
  ASSERT_FALSE(inspection.Entries.empty());
  EXPECT_EQ(inspection.Entries[0].Issues, std::vector<std::string>{"untrusted"});
  EXPECT_EQ(inspection.Sources[0].Trust, "untrusted");

  ASSERT_TRUE(TrustProjectHooks(ws.string()).has_value());
  const std::string record = TrustRecordPath(trustStateRoot(""));
  // The mask leaves only the permission bits, which must be exactly 0600: read and write for the
  // owner.
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Trust takes effect through a new load; the runner keeps its old list until Replace() is
  // called.
  loaded = LoadAll(opts);
  ASSERT_EQ(loaded.Hooks.size(), 1u);
  r->Replace(loaded);
  // check-hook exits with 2, so the block shows that the hook now really runs.
  EXPECT_TRUE(r->PreToolUse(Background(), "bash", "{}").first);
  EXPECT_EQ(Inspect(opts).Sources[0].Trust, "trusted");

  // Only the command text changes, and that alone sends the entry back to the untrusted list.
  writeSettings(settings, R"({"hooks":{"PreToolUse":[{"command":"check-hook --harder"}]}})");
  loaded = LoadAll(opts);
  EXPECT_TRUE(loaded.Hooks.empty());
  EXPECT_EQ(loaded.Untrusted.size(), 1u);
}

TEST_F(HookRunnerTest, DryRun) {
  HookConfig c;
  c.Command = "check-hook";
  c.Match = "bash";
  auto res = DryRun(Background(), kPreToolUse, dir().string(), nullptr, c);
  ASSERT_TRUE(res.has_value());
  // check-hook exits with 2 whenever it runs, so "pass" with status 0 means that the match kept it
  // from running.
  EXPECT_EQ(res->Decision, "pass");
  EXPECT_EQ(res->ExitCode, 0);
  EXPECT_FALSE(res->Blocks);

  // Without a match the script runs, and the same exit status 2 blocks a prompt but only warns on
  // Stop.
  c.Match.clear();
  res = DryRun(Background(), kUserPromptSubmit, dir().string(), nullptr, c);
  EXPECT_EQ(res->Decision, "block");
  EXPECT_TRUE(res->Blocks);
  res = DryRun(Background(), kStop, dir().string(), nullptr, c);
  EXPECT_EQ(res->Decision, "warn");
  EXPECT_FALSE(res->Blocks);

  HookConfig slow;
  slow.Command = "sleep 5";
  slow.Timeout = 200;
  res = DryRun(Background(), kPreToolUse, dir().string(), nullptr, slow);
  EXPECT_EQ(res->Decision, "block");
  EXPECT_TRUE(res->TimedOut);
  EXPECT_EQ(res->ExitCode, -1);
  EXPECT_TRUE(res->Blocks);
  // Only the start is compared, because the duration that follows differs each time.
  EXPECT_TRUE(res->ToJSON().starts_with(
      R"({"decision":"block","exitCode":-1,"stderr":"hook timed out after 200ms","timedOut":true,"durationMs":)"));

  // An unclosed parenthesis is not a valid pattern, so an error comes back instead of a result.
  c.Match = "(";
  EXPECT_FALSE(DryRun(Background(), kStop, dir().string(), nullptr, c).has_value());
  // Cleared so that the event name is the only thing wrong in the last call. Names are
  // case-sensitive: "PreTooluse" is not "PreToolUse".
  c.Match.clear();
  EXPECT_EQ(DryRun(Background(), "PreTooluse", "", nullptr, c).error().Message(), "unknown hook event \"PreTooluse\"");
}

}  // namespace
}  // namespace qm::hook
