/*
 * Checks the merged table against the defaults: two built-in rows changed in part, one row added,
 * and an untouched row left equal to its default.
 */
#include "boot/lsp_specs.h"

#include <gtest/gtest.h>

namespace qm::boot {
namespace {

TEST(LSPSpecs, ConfiguredEntriesChangeOrAddRows) {
  std::map<std::string, config::LSPServer> servers;
  servers["go"].Command = "/opt/gopls";
  servers["go"].Env = {{"GOFLAGS", "-mod=mod"}};
  servers["cpp"].Command = "";  // an empty command keeps the built-in one
  servers["cpp"].Args = {"--log=error"};
  servers["elm"].Command = "elm-language-server";
  servers["elm"].Extensions = {".elm"};
  const auto t = LSPSpecs(servers);
  const auto defaults = lsp::DefaultSpecs();

  EXPECT_EQ(t.at("go").Command, "/opt/gopls");
  EXPECT_EQ(t.at("go").Env.at("GOFLAGS"), "-mod=mod");
  // The entry sets only a command and an environment, so the other fields must still be the
  // built-in ones.
  EXPECT_EQ(t.at("go").InstallHint, defaults.at("go").InstallHint);
  EXPECT_EQ(t.at("go").Extensions, std::vector<std::string>{".go"});
  EXPECT_EQ(t.at("cpp").Command, "clangd");
  EXPECT_EQ(t.at("cpp").Args, std::vector<std::string>{"--log=error"});
  // The language id was not configured and comes from the key.
  EXPECT_EQ(t.at("elm"), (lsp::ServerSpec{"elm-language-server", {}, {}, "elm", {".elm"}, ""}));
  EXPECT_EQ(t.at("rust"), defaults.at("rust"));
  // Only "elm" is a new key; "go" and "cpp" change rows that exist already.
  EXPECT_EQ(t.size(), defaults.size() + 1);
  EXPECT_EQ(LSPSpecs({}), defaults);
}

}  // namespace
}  // namespace qm::boot
