// The two shells the agent's commands run in, and how one command text becomes
// the argument vector of the chosen shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::sandbox {

enum class ShellKind : int {
  Bash = 0,
  PowerShell = 1,
};

// "powershell" for PowerShell, "bash" for every other value.
std::string_view String(ShellKind kind);

struct Shell {
  ShellKind Kind = ShellKind::Bash;
  // The executable; may be a bare name looked up on the search path.
  std::string Path;

  // The argument vector that runs one command text, with null-device
  // redirections rewritten into the form this shell understands.
  std::vector<std::string> argv(std::string_view command) const;
  // Whether the shell parses "&&" and "||": bash, and PowerShell 7 only.
  bool SupportsChaining() const;

  bool operator==(const Shell&) const = default;
};

// The script behind the prefix that makes PowerShell read and write UTF-8.
std::string PowerShellUTF8Script(std::string_view script);

}  // namespace qm::sandbox
