/*
 * Checks that skill fields rendered to SKILL.md text survive a round trip, and that the install
 * tool either writes such a file or refuses with the expected message. The rendering tests work on
 * strings alone: text goes out through RenderSkillFile and comes back through YAML and
 * ParseSkillText. The tool tests pass JSON arguments to Execute on a store rooted in the fixture's
 * folder, then look at the answer, the store and the disk.
 */
#include "skill/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;

SkillFileFields fields(std::string name, std::string description, std::string body, std::string color = "",
                       std::string invocation = "") {
  SkillFileFields f;
  f.Name = std::move(name);
  f.Description = std::move(description);
  f.Body = std::move(body);
  f.Color = std::move(color);
  f.Invocation = std::move(invocation);
  return f;
}

// Mixes values that YAML or trimming could change: a colon and space in the description, spaces
// around the model and one tool, and tools such as "*" and "[a]" that YAML would not take as plain
// strings if left unquoted.
SkillFileFields subagent() {
  SkillFileFields f = fields("sub", "Sub agent: deep", "\n\nPersona.\n");
  f.RunAs = "subagent";
  f.Model = " provider/model:latest ";
  f.Effort = "high";
  f.AllowedTools = {"read_file", " grep ", "", "mcp__gh__*", "*", "[a]"};
  f.ReadOnly = true;
  return f;
}
using ::testing::HasSubstr;
using ::testing::Not;

// A failed parse is recorded by EXPECT_TRUE but yields a default Skill, so the caller's
// comparisons still run and report instead of dereferencing nothing.
Skill readBack(const std::string& text) {
  std::ostringstream warn;
  auto s = ParseSkillText(text, "/x/SKILL.md", "dflt", "project", false, warn);
  EXPECT_TRUE(s);
  return s.value_or(Skill{});
}

TEST(RenderSkillFileTest, EveryFileReadsBackToTheSameRecord) {
  struct Case {
    SkillFileFields f;
  } cases[] = {
      {fields("demo", "Does things", "Body\n\n")},
      {fields("q", "key: value # not a comment", "B")},
      {fields("q2", "- looks like a list", "B")},
      {fields("q3", "true", "B", " null ")},
      {fields("q4", "\"quoted\" and 'single' and \\ back", "B")},
      {fields("q5", "[not, a, list]", "B", "", "MANUAL")},
      {subagent()},
      {fields("tab", "tab\there", "B", "#ff0000")},
  };
  // Several descriptions would be misread if written bare: " #" starts a YAML comment, "- " a
  // list, "[" a flow list, and true is a boolean.
  for (const Case& c : cases) {
    const std::string text = RenderSkillFile(c.f);
    SCOPED_TRACE(text);
    ASSERT_TRUE(text.starts_with("---\n"));
    EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n"));
    // The front matter is YAML a standard reader takes.
    const std::string front = text.substr(4, text.find("\n---\n") - 4);
    YAML::Node y = YAML::Load(front);
    EXPECT_EQ(y["name"].as<std::string>(), c.f.Name);
    EXPECT_EQ(y["description"].as<std::string>(), c.f.Description);
    Skill s = readBack(text);
    EXPECT_EQ(s.Name, c.f.Name);
    EXPECT_EQ(s.Description, c.f.Description);
    // The expected body loses newlines at both ends but nothing else: "\n\nPersona.\n" becomes
    // "Persona." Each case body has other text, so find_first_not_of finds a position.
    std::string body = c.f.Body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(s.Body, std::string(body.substr(body.find_first_not_of('\n'))));
    // " null " must come back as the string "null", trimmed but not taken for a YAML null.
    std::string color = c.f.Color;
    while (!color.empty() && color.front() == ' ') color.erase(0, 1);
    while (!color.empty() && color.back() == ' ') color.pop_back();
    EXPECT_EQ(s.Color, color);
    EXPECT_EQ(s.Invocation, c.f.Invocation.empty() ? "auto" : "manual");
    if (c.f.RunAs == "subagent") {
      EXPECT_EQ(s.RunAs, "subagent");
      EXPECT_EQ(s.Model, "provider/model:latest");
      EXPECT_EQ(s.Effort, "high");
      EXPECT_TRUE(s.ReadOnly);
      EXPECT_EQ(s.AllowedTools, (std::vector<std::string>{"read_file", "grep", "mcp__gh__*", "*", "[a]"}));
    } else {
      EXPECT_EQ(s.RunAs, "inline");
      EXPECT_THAT(text, Not(HasSubstr("runAs")));
    }
  }
}

// RunAs is matched by exact case, so "Subagent" counts as inline, and the model and tools set here
// must leave no trace in the text.
TEST(RenderSkillFileTest, InlineSkillsDropSubagentKeys) {
  SkillFileFields f = fields("demo", "d", "Body\n\n");
  f.RunAs = "Subagent";
  f.Model = "m";
  f.AllowedTools = {"a"};
  const std::string text = RenderSkillFile(f);
  EXPECT_EQ(text, "---\nname: demo\ndescription: d\n---\n\nBody\n");
}

class InstallSkillTest : public config::testenv::ConfigEnvTest {
 protected:
  // Leaves ProjectRoot unset when project is false, which gives the tool a store without a
  // workspace. Nothing here creates ws or qhome, so the tests can tell whether a call wrote to
  // them.
  StorePtr store(bool project) {
    Options o;
    o.HomeDir = (dir() / "userhome").string();
    o.QuillmotHomeDir = (dir() / "qhome").string();
    if (project) o.ProjectRoot = (dir() / "ws").string();
    o.Stderr = &DiscardWriter();
    return New(o);
  }
};

TEST_F(InstallSkillTest, WritesAndAnswers) {
  auto s = store(true);
  InstallSkillTool t(s);
  // In the raw string \n is a JSON escape, so the description holds a real newline and two spaces,
  // which are folded to one space below.
  auto r = t.Execute(qm::Background(), R"({"name":"demo","description":"Does\n  things","body":"Body\n\n"})");
  ASSERT_TRUE(r) << r.error().Message();
  const std::string path = (dir() / "ws" / ".quillmot" / "skills" / "demo" / "SKILL.md").string();
  EXPECT_EQ(*r, "{\"name\":\"demo\",\"note\":\"Callable now via run_skill({name}) or /demo. Appears in the pinned "
                "Skills index on the next launch.\",\"ok\":true,\"path\":\"" +
                    path + "\",\"runAs\":\"inline\",\"scope\":\"project\"}");
  // The same store object finds the skill right away, without being built again.
  auto found = s->Read("demo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Description, "Does things");
  EXPECT_EQ(found->Body, "Body");
  EXPECT_THAT(t.Description(), HasSubstr("'project' (default) writes to <repo>/.quillmot/skills/"));

  // Other letter cases are unspecified: the default scope, inline.
  auto g = t.Execute(qm::Background(),
                     R"({"name":"g","description":"d","body":"b","scope":"Global","runAs":"Subagent","model":"m"})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_THAT(*g, HasSubstr("\"runAs\":\"inline\",\"scope\":\"project\""));
}

TEST_F(InstallSkillTest, Refusals) {
  InstallSkillTool project(store(true));
  InstallSkillTool global(store(false));
  struct Case {
    InstallSkillTool* t;
    std::string args, err;
  } cases[] = {
      {&project, R"({"description":"d","body":"b"})", "install_skill requires a non-empty 'name'"},
      {&project, R"({"name":"x","description":" \n ","body":"b"})",
       "install_skill requires a non-empty 'description' — it is what appears in the Skills index"},
      {&project, R"({"name":"x","description":"d","body":" \n\t"})",
       "install_skill requires a non-empty 'body' — the playbook the skill executes"},
      {&global, R"({"name":"x","description":"d","body":"b","scope":"project"})",
       "install_skill: scope='project' requires a workspace — use scope='global'"},
      {&project, R"({"name":"x","description":"d","body":"b","runAs":"subagent","allowedTools":["a,b"]})",
       "install_skill: allowed tool \"a,b\" holds a comma; give each tool as its own item"},
      {&project, R"({"name":"x","description":"d","body":"b","runAs":"subagent","model":"a\nb"})",
       "install_skill: 'model' must be one line"},
      {&project, R"({"name":".bad","description":"d","body":"b"})", ""},
      {&project, R"({"name":7})", "invalid args: "},
  };
  for (const Case& c : cases) {
    auto r = c.t->Execute(qm::Background(), c.args);
    ASSERT_FALSE(r) << c.args;
    // Only the start is compared, which leaves the detail after "invalid args: " free to vary.
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
  }
  // Refusals must leave nothing on disk. This check has to stay ahead of the successful global
  // install below, which goes through the same tool and may write.
  EXPECT_FALSE(fs::exists(dir() / "ws"));
  EXPECT_FALSE(fs::exists(dir() / "qhome" / "skills"));
  // Without a workspace no scope means global.
  auto r = global.Execute(qm::Background(), R"({"name":"g","description":"d","body":"b"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(*r, HasSubstr("\"scope\":\"global\""));
  EXPECT_THAT(global.Description(), HasSubstr("'global' (only option — no project workspace)"));
}

}  // namespace
}  // namespace qm::skill
