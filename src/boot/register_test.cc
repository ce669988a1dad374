#include "boot/register.h"

#include <set>

#include <gtest/gtest.h>

#include "provider/provider.h"
#include "tool/registry.h"

namespace qm::boot {
namespace {

TEST(Register, OneCallRegistersTheKindsAndTheBuiltins) {
  RegisterAll();
  RegisterAll();  // once per process
  EXPECT_EQ(provider::Kinds(), (std::vector<std::string>{"anthropic", "dashscope-responses", "openai", "responses"}));
  // The built-in set; the ones still to come with their packages may be absent.
  const std::set<std::string> builtins = {
      "bash",      "bash_output", "code_index", "complete_step", "compress",   "context_budget", "delete_range",
      "delete_symbol", "edit_file", "glob",       "grep",          "kill_shell", "ls",             "move_file",
      "multi_edit", "notebook_edit", "read_file", "recall",       "todo_write", "update_goal",    "wait",
      "web_fetch", "write_file"};
  ASSERT_EQ(builtins.size(), 23u);
  std::set<std::string> got;
  for (const auto& t : tool::Builtins()) got.insert(t->Name());
  for (const auto& name : got) EXPECT_TRUE(builtins.contains(name)) << name;
  for (const char* must : {"read_file", "write_file", "edit_file", "grep", "glob", "ls", "bash_output", "kill_shell",
                           "wait", "todo_write", "complete_step", "update_goal", "context_budget", "web_fetch"}) {
    EXPECT_TRUE(got.contains(must)) << must;
  }
}

}  // namespace
}  // namespace qm::boot
