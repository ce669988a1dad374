/*
 * Pins when a one-line plugin command is split and which base names count as runners. The table
 * compares the command, the arguments and the changed flag together, so a refused split must also
 * leave the arguments as they were.
 */
#include <gtest/gtest.h>

#include "config/plugin_command.h"

namespace qm::config {
namespace {

TEST(PluginCommandLine, Normalise) {
  struct Case {
    std::string type, command;
    std::vector<std::string> args;
    std::string wantCommand;
    std::vector<std::string> wantArgs;
    bool changed;
  };
  // Refusals come from different stages: existing arguments and the http type stop before parsing,
  // the pipe, &&, redirect and $PKG lines are turned down by the parser, and /usr/local/bin/srv
  // parses but is a path to no known runner.
  const std::vector<Case> cases = {
      {"", "  npx -y @scope/server ", {}, "npx", {"-y", "@scope/server"}, true},
      {"stdio", "npx -y pkg", {"--x"}, "npx -y pkg", {"--x"}, false},
      {"http", " npx -y pkg ", {}, "npx -y pkg", {}, false},
      {"", "\"/opt/my tools/srv\" --port 1", {}, "/opt/my tools/srv", {"--port", "1"}, true},
      {"", "C:\\Program Files\\srv\\srv.exe --flag", {}, "C:\\Program Files\\srv\\srv.exe --flag", {}, false},
      {"", "/usr/local/bin/srv --flag", {}, "/usr/local/bin/srv --flag", {}, false},
      {"", "/usr/local/bin/node server.js", {}, "/usr/local/bin/node", {"server.js"}, true},
      {"", "npx a | tee log", {}, "npx a | tee log", {}, false},
      {"", "npx a && b", {}, "npx a && b", {}, false},
      {"", "npx a > out", {}, "npx a > out", {}, false},
      {"", "npx $PKG", {}, "npx $PKG", {}, false},
      {"", "node C:\\srv\\main.js", {}, "node", {"C:srvmain.js"}, true},
      {"", "   ", {}, "", {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.command);
    PluginEntry e;
    e.Type = tc.type;
    e.Command = tc.command;
    e.Args = tc.args;
    NormalizedPlugin n = NormalizePluginCommandLine(e);
    EXPECT_EQ(n.entry.Command, tc.wantCommand);
    EXPECT_EQ(n.entry.Args, tc.wantArgs);
    EXPECT_EQ(n.changed, tc.changed);
  }
}

// Matching is exact once a script or program suffix is gone: PWSH.EXE becomes pwsh and passes,
// while python3.12 keeps its .12 and fails.
TEST(PluginCommandLine, KnownRunners) {
  EXPECT_TRUE(knownMCPCommandRunner("C:\\nodejs\\npx.cmd"));
  EXPECT_TRUE(knownMCPCommandRunner("/usr/bin/python3"));
  EXPECT_TRUE(knownMCPCommandRunner("PWSH.EXE"));
  EXPECT_FALSE(knownMCPCommandRunner("bunx"));
  EXPECT_FALSE(knownMCPCommandRunner("node.js"));
  EXPECT_FALSE(knownMCPCommandRunner("python3.12"));
}

}  // namespace
}  // namespace qm::config
