#include "tool_builtin/workspace.h"

#include <gtest/gtest.h>

#include "tool/registry.h"
#include "tool_builtin/builtin_test.h"

namespace qm::tool::builtin {
namespace {

using qm::testing::WriteFile;

class WorkspaceTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override { RegisterFileTools(); }
};

std::vector<std::string> Names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& t : tools) out.push_back(t->Name());
  return out;
}

TEST_F(WorkspaceTest, ToolsAreBoundInNameOrder) {
  WriteFile(dir() / "notes.txt", "hello\n");
  Workspace ws;
  ws.WorkDir = dir().string();
  ws.Paths = std::make_shared<PathResolver>();

  const std::vector<ToolPtr> all = ws.Tools({});
  std::vector<std::string> names = Names(all);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), tool::Builtins().size());

  const std::vector<ToolPtr> some = ws.Tools({"write_file", "read_file", "nope", "grep"});
  EXPECT_EQ(Names(some), (std::vector<std::string>{"grep", "read_file", "write_file"}));
  // Bound copies read relative to the workspace, unlike the registered records.
  auto bound = some[1]->Execute(Context(), R"({"path":"notes.txt"})");
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(*bound, "1→hello\n");
  EXPECT_NE(tool::LookupBuiltin("read_file"), some[1]);
}

TEST_F(WorkspaceTest, WritersDefaultToTheWorkspaceFolder) {
  Workspace ws;
  ws.WorkDir = dir().string();
  const WriteConfinement c = ws.Writers();
  EXPECT_EQ(c.roots, realRoots({dir().string()}));
  EXPECT_FALSE(confine(c.roots, (dir().parent_path() / "elsewhere.txt").string()));
  EXPECT_TRUE(c.project.Match((dir() / "quillmot.toml").string()));

  const std::vector<ToolPtr> readers = ConfineReaders({(dir() / "secret").string()});
  EXPECT_EQ(Names(readers), (std::vector<std::string>{"read_file", "ls", "glob", "code_index"}));
  WriteFile(dir() / "secret" / "s.txt", "x\n");
  auto refused = readers[0]->Execute(Context(), "{\"path\":\"" + (dir() / "secret" / "s.txt").string() + "\"}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "open " + (dir() / "secret" / "s.txt").string() + ": file does not exist");
}

}  // namespace
}  // namespace qm::tool::builtin
