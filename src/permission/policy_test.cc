/*
 * Pins down what a Policy decides by building one from short rule lists and comparing its answers
 * with tables of commands and tool arguments. The tables go through Decide with JSON arguments, so
 * subject extraction, segment splitting and rule order are tested together. Other tests check that
 * repeated decisions agree, that copies leave their source unchanged, and that settings loaded
 * from real files reach the policy without the workspace's grants. UnconfinedBash stays null
 * throughout, so the answers are those for bash inside the sandbox.
 */
#include "permission/policy.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/load.h"
#include "config/test_env.h"

namespace qm::permission {
namespace {

using D = Decision;

std::string bashArgs(std::string_view command) { return nlohmann::json{{"command", command}}.dump(); }

// Each argument has a default and the constructor is implicit, so a row can write {"deny"} for a
// mode alone. The lists come in the order allow, ask, deny, session, which is not the order in
// which a decision consults them.
struct Rules {
  Rules(const char* m = "ask", std::vector<std::string> al = {}, std::vector<std::string> as = {},
        std::vector<std::string> de = {}, std::vector<std::string> se = {}, bool dyn = false)
      : mode(m), allow(std::move(al)), ask(std::move(as)), deny(std::move(de)), session(std::move(se)), dynamic(dyn) {}
  const char* mode;
  std::vector<std::string> allow, ask, deny, session;
  bool dynamic;
};

Policy build(const Rules& r) {
  Policy p = New(r.mode, r.allow, r.ask, r.deny).WithSessionAllow(r.session);
  return p.WithAllowDynamicBashFallback(r.dynamic);
}

TEST(Policy, ParseDecision) {
  struct Case {
    const char* text;
    D want;
  };
  const Case cases[] = {{"  ALLOW ", D::Allow}, {"deny", D::Deny}, {"yes", D::Ask}, {"", D::Ask}, {"Ask", D::Ask}};
  for (const auto& c : cases) EXPECT_EQ(ParseDecision(c.text), c.want) << c.text;
  EXPECT_EQ(String(D::Deny), "deny");
  EXPECT_EQ(String(static_cast<D>(7)), "unknown");
}

TEST(Policy, BashDecisions) {
  // Some rows that use these rules depend on splitting: in "go test ./... && make" the first
  // segment meets the allow rule, make finds none and gets the ask mode, so the line asks.
  const Rules standard{"ask", {"Bash(go test:*)"}, {}, {"Bash(rm:*)"}, {}, false};
  struct Case {
    Rules rules;
    const char* command;
    bool read_only;
    D want;
    std::optional<std::string> rule;  // MatchedRule for the decision
  };
  const Case cases[] = {
      {standard, "go test ./...", false, D::Allow, std::nullopt},
      {standard, "go test ./... && make", false, D::Ask, std::nullopt},
      {standard, "ls && rm -rf x", false, D::Deny, "Bash(rm:*)"},
      {standard, "sudo rm -rf x", false, D::Deny, "Bash(rm:*)"},
      {standard, "/bin/rm -rf x", false, D::Deny, "Bash(rm:*)"},
      {standard, "go test ./... | sudo rm -rf /", false, D::Deny, "Bash(rm:*)"},
      {standard, "make", false, D::Ask, std::nullopt},
      {standard, "echo $HOME", true, D::Allow, std::nullopt},
      // With no rules a read-only call runs under every mode; nested bash does not.
      {{"deny"}, "git status", true, D::Allow, std::nullopt},
      {{"deny"}, "make", false, D::Deny, std::nullopt},
      {{"allow"}, "make", false, D::Allow, std::nullopt},
      {{"ask"}, "echo $(date)", true, D::Ask, std::nullopt},
      {{"allow"}, "echo $(date)", false, D::Ask, std::nullopt},
      {{"allow", {}, {}, {}, {}, true}, "echo $(date)", false, D::Allow, std::nullopt},
      {{"deny"}, "echo $(date)", false, D::Deny, std::nullopt},
      {{"ask", {}, {}, {}, {}, true}, "echo $(date)", false, D::Ask, std::nullopt},
      {{"allow", {}, {}, {"Bash(echo:*)"}, {}, true}, "echo $(date)", false, D::Deny, "Bash(echo:*)"},
      {{"allow", {}, {"Bash(echo:*)"}, {}, {}, true}, "echo $(date)", false, D::Ask, "Bash(echo:*)"},
      // Precedence: deny over an exact grant, a grant over ask, ask over allow.
      {{"ask", {}, {}, {"Bash(make:*)"}, {"Bash=make"}}, "make", false, D::Deny, "Bash(make:*)"},
      {{"ask", {}, {"Bash(make:*)"}, {}, {"Bash=make"}}, "make", false, D::Allow, std::nullopt},
      {{"ask", {"Bash(make:*)"}, {"Bash(make:*)"}, {}}, "make all", false, D::Ask, "Bash(make:*)"},
      // A prefix-allowed first segment leaves the second to the mode.
      {{"deny", {"Bash(go test:*)"}}, "go test ./... && make", false, D::Deny, std::nullopt},
      {{"allow", {"Bash(go test:*)"}}, "go test ./... && make", false, D::Allow, std::nullopt},
      // Dynamic commands: only an exact rule or the read-only judgement.
      {{"ask", {"Bash"}}, "echo $HOME", false, D::Ask, std::nullopt},
      {{"ask", {"Bash=echo $HOME"}}, "echo $HOME", false, D::Allow, std::nullopt},
      {{"ask", {"Bash"}}, "make", false, D::Allow, std::nullopt},
      {{"ask", {}, {}, {"Bash(rm -rf*)"}}, "rm -rf build", false, D::Deny, "Bash(rm -rf*)"},
      {{"ask", {}, {}, {"Bash(rm -rf*)"}}, "nohup sudo rm -rf build", false, D::Deny, "Bash(rm -rf*)"},
      {{"ask", {"Bash=sudo rm -rf build"}, {}, {"Bash(rm:*)"}}, "sudo rm -rf build", false, D::Deny, "Bash(rm:*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Policy p = build(c.rules);
    std::string args = bashArgs(c.command);
    D got = p.Decide("bash", c.read_only, args);
    EXPECT_EQ(got, c.want);
    // MatchedRule decides again with read-only false, so its answer can be compared just where the
    // row passed false too. An answer that comes from the mode has no rule, hence nullopt for
    // plain make.
    if (!c.read_only) {
      EXPECT_EQ(p.MatchedRule("bash", got, args), c.rule);
    }
  }
}

// What a decision works out is kept on the thread for the next ones: no
// answer may leak from one decision into another, and a line of more texts
// than the memo scans in place is decided as its segments are.
TEST(Policy, DecisionsDoNotDependOnEarlierOnes) {
  // With mode allow and no opt-in, an Ask here comes either from the make rule or from a nested or
  // indirect command such as eval.
  const Policy p = New("allow", {"Bash(go test:*)"}, {"Bash(make:*)"}, {"Bash(rm:*)"});
  const std::pair<const char*, D> lines[] = {
      {"ls && eval foo", D::Ask},         {"echo $(date) && ls", D::Ask},    {"git status && make", D::Ask},
      {"go test ./... 2>&1 && ls", D::Allow}, {"ls && rm -rf x", D::Deny},   {"cat a | grep b", D::Allow},
      {"echo {a,b} && ls", D::Allow},     {"find . -exec rm {} +", D::Ask}, {"ls && eval foo", D::Ask},
  };
  // Three rounds put each line after the others, and "ls && eval foo" stands first and last, so a
  // stale answer from a neighbour would show.
  for (int round = 0; round < 3; round++)
    for (const auto& [line, want] : lines) EXPECT_EQ(p.Decide("bash", false, bashArgs(line)), want) << line;

  const Policy ask = New("ask", {}, {"Bash(make:*)"}, {"Bash(rm:*)"});
  std::string reads;
  // Builds "ls dir0 && ls dir1" and so on to dir39: forty distinct segments, so none can be
  // answered from an equal earlier one.
  for (int i = 0; i < 40; i++) reads += (i == 0 ? "ls dir" : " && ls dir") + std::to_string(i);
  const std::pair<std::string, D> long_lines[] = {
      {reads, D::Allow},
      {reads + " && make all", D::Ask},
      {reads + " && rm -rf x", D::Deny},
      {reads + " && touch y", D::Ask},
      {reads + " && eval foo", D::Ask},
  };
  // The caller says not read-only, yet the line of reads passes under ask, because
  // decideBashSegments judges each segment for itself. One added segment then settles the line:
  // touch asks by the mode, rm is denied by its rule.
  for (const auto& [line, want] : long_lines) {
    EXPECT_EQ(ask.Decide("bash", false, bashArgs(line)), want) << line.substr(line.size() - 12);
    EXPECT_EQ(ask.Decide("bash", false, bashArgs(line)), want) << "again: " << line.substr(line.size() - 12);
  }
}

TEST(Policy, OtherTools) {
  struct Case {
    Rules rules;
    const char* tool;
    const char* args;
    bool read_only;
    D want;
  };
  const Case cases[] = {
      {{"allow"}, "install_source", R"({"planId":"high:sha256:ab"})", false, D::Ask},
      {{"allow"}, "install_source", R"({"planId":"low:sha256:ab"})", false, D::Allow},
      {{"allow", {"install_source"}}, "install_source", R"({"planId":"high:sha256:ab"})", false, D::Allow},
      {{"ask", {"Edit(docs/**)"}}, "write_file", "{}", false, D::Ask},
      {{"ask", {"Edit(docs/**)"}}, "write_file", R"({"path":"docs/a/b.md"})", false, D::Allow},
      {{"ask", {"Edit"}}, "write_file", "not json", false, D::Allow},
      {{"ask", {}, {}, {"Edit(secret/*)"}},
       "move_file",
       R"({"source_path":"a","destination_path":"secret/a"})",
       false,
       D::Deny},
      {{"ask", {"Edit"}, {"Edit(docs/*)"}},
       "move_file",
       R"({"source_path":"a","destination_path":"docs/a"})",
       false,
       D::Ask},
      {{"deny", {}, {}, {}}, "read_file", R"({"path":"a"})", true, D::Allow},
      {{"ask", {}, {"read_file"}, {}, {"read_file"}}, "read_file", R"({"path":"a"})", true, D::Allow},
      {{"ask", {"grep"}, {}, {"grep(*secret*)"}}, "grep", R"({"pattern":"my secret"})", true, D::Deny},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build(c.rules).Decide(c.tool, c.read_only, c.args), c.want) << c.tool << " " << c.args;
}

// Every spelling of the bash tool takes the bash path (its segments are
// decided one by one); a name that only looks like it does not.
TEST(Policy, BashToolSpellings) {
  // The allow mode makes a missed split visible: on the bash path rm is found and denied, while
  // for another tool name the Bash rule does not apply and the mode allows the call.
  const Policy p = New("allow", {}, {}, {"Bash(rm:*)"});
  const std::pair<const char*, D> cases[] = {
      {"bash", D::Deny}, {"Bash", D::Deny}, {" Bash\t", D::Deny}, {"bash2", D::Allow}, {"BASH", D::Allow}, {"", D::Allow},
  };
  for (const auto& [tool, want] : cases)
    EXPECT_EQ(p.Decide(tool, false, bashArgs("ls && rm -rf x")), want) << "[" << tool << "]";
}

TEST(Policy, ExplicitlyDeniesLooksAtWholeSubjects) {
  Policy p = New("allow", {}, {}, {"Bash(rm:*)"});
  // The line as a whole starts with ls, so no deny rule names it here, though Decide splits it and
  // denies.
  EXPECT_FALSE(p.ExplicitlyDenies("bash", bashArgs("ls && rm -rf x")));
  EXPECT_EQ(p.Decide("bash", false, bashArgs("ls && rm -rf x")), D::Deny);
  EXPECT_TRUE(p.ExplicitlyDenies("bash", bashArgs("sudo rm -rf x")));
  EXPECT_TRUE(p.ExplicitlyDenies("bash", bashArgs("/usr/bin/rm x")));
  EXPECT_FALSE(p.ExplicitlyDenies("bash", bashArgs("ls")));
  // Empty arguments give one empty subject, which is enough for a rule that names the tool alone.
  EXPECT_TRUE(New("ask", {}, {}, {"mcp__srv__drop"}).ExplicitlyDenies("mcp__srv__drop", ""));
}

TEST(Policy, CopiesShareNothingThatChanges) {
  Policy base = New("ask", {"Bash(go:*)"}, {}, {});
  // "(bad)" does not parse as a rule and is dropped, which leaves one grant. A second
  // WithSessionAllow below adds to it rather than replacing it.
  Policy grown = base.WithSessionAllow({"Bash=make", "(bad)"});
  EXPECT_TRUE(base.SessionAllow.empty());
  ASSERT_EQ(grown.SessionAllow.size(), 1u);
  EXPECT_EQ(base.Decide("bash", false, bashArgs("make")), D::Ask);
  EXPECT_EQ(grown.Decide("bash", false, bashArgs("make")), D::Allow);
  EXPECT_EQ(grown.WithSessionAllow({"Bash=ls"}).SessionAllow.size(), 2u);
  EXPECT_FALSE(grown.WithAllowDynamicBashFallback(true).AllowDynamicBash == grown.AllowDynamicBash);
}

class PolicyFromConfig : public config::testenv::ConfigEnvTest {};

// The user's file decides; a workspace's own allow list grants nothing.
TEST_F(PolicyFromConfig, UserRulesDecideAndProjectAllowIsIgnored) {
  std::filesystem::create_directories(quillmotHome());
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the loader reads it.
  std::ofstream(quillmotHome() / "config.toml") << "[permissions]\n"
                                                   "mode = \"ask\"\n"
                                                   "allow = [\"Bash(go test:*)\", \"(broken)\"]\n"
                                                   "deny = [\"Bash(rm:*)\"]\n";
  auto ws = dir() / "ws";
  std::filesystem::create_directories(ws);
  // Had this file counted, its mode or its bare Bash and Edit rules would allow "make install" and
  // the write below, where the test expects ask.
  std::ofstream(ws / "quillmot.toml") << "[permissions]\nmode = \"allow\"\nallow = [\"Bash\", \"Edit\"]\n";

  auto cfg = config::loadForRoot(ws.string(), true);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const auto& perms = cfg->Permissions;
  Policy p = New(perms.Mode, perms.Allow, perms.Ask, perms.Deny).WithAllowDynamicBashFallback(perms.AllowDynamicBash);
  // "(broken)" is dropped and the two workspace rules are not added, so one is left.
  EXPECT_EQ(p.Allow.size(), 1u);
  EXPECT_EQ(p.Decide("bash", false, bashArgs("go test ./...")), D::Allow);
  EXPECT_EQ(p.Decide("bash", false, bashArgs("make install")), D::Ask);
  EXPECT_EQ(p.Decide("write_file", false, R"({"path":"a"})"), D::Ask);
  EXPECT_EQ(p.Decide("bash", false, bashArgs("sudo rm -rf /")), D::Deny);
}

}  // namespace
}  // namespace qm::permission
