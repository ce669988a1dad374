// The names of the built-in tools that code outside the tool itself compares
// against (receipts, rules, hooks): one spelling for every comparison.
#pragma once

#include <string_view>

namespace qm::tool::names {

inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kBash = "bash";
inline constexpr std::string_view kBashOutput = "bash_output";
inline constexpr std::string_view kCompleteStep = "complete_step";
inline constexpr std::string_view kEditFile = "edit_file";
inline constexpr std::string_view kGrep = "grep";
inline constexpr std::string_view kKillShell = "kill_shell";
inline constexpr std::string_view kLs = "ls";
inline constexpr std::string_view kMultiEdit = "multi_edit";
inline constexpr std::string_view kNotebookEdit = "notebook_edit";
inline constexpr std::string_view kReadFile = "read_file";
inline constexpr std::string_view kReadOnlySkill = "read_only_skill";
inline constexpr std::string_view kRunSkill = "run_skill";
inline constexpr std::string_view kTodoWrite = "todo_write";
inline constexpr std::string_view kWait = "wait";
inline constexpr std::string_view kWriteFile = "write_file";

}  // namespace qm::tool::names
