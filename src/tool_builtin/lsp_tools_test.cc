/*
 * Checks the language-server tools at three depths. The first test looks at names, order, hints
 * and schemas, the second at argument errors, and neither needs a language server. The last one
 * runs clangd on a small project with a forbidden folder, and is skipped where clangd is not
 * installed.
 */
#include "tool_builtin/lsp_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "testing/temp_dir.h"
#include "tool/registry.h"
#include "tool_builtin/tables.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;

// Folds success and failure into one string, so a table can hold either as its expected text.
std::string run(Tool& t, std::string_view args) {
  auto r = t.Execute(Background(), args);
  return r ? *r : "error: " + r.error().Message();
}

TEST(LSPTools, RegisteredInOrderWithTheirSchemas) {
  // An empty table of servers is enough, as this test does not execute any tool.
  auto m = lsp::NewManager("/w", {});
  tool::Registry reg;
  AddLSPTools(reg, m);
  ASSERT_EQ(reg.Len(), 4);
  const char* names[] = {"lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics"};
  for (const char* n : names) {
    auto t = reg.Get(n);
    ASSERT_NE(t, nullptr) << n;
    EXPECT_TRUE(t->ReadOnly());
    // The hint belongs to a second interface of the tool, so it has to be asked for through the
    // registry's pointer.
    auto* hint = Capability<SnipHinter>(t);
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->SnipHint(), (tool::SnipHint{60, 10, 10000, 1500}));
    const auto schema = nlohmann::json::parse(t->Schema());
    EXPECT_EQ(schema["properties"]["file"]["description"],
              "Path to the source file, relative to the workspace root or absolute.");
  }
  const auto tools = LSPTools(m);
  // Later checks, here and in the other tests, pick tools by index, which makes this order matter.
  for (size_t i = 0; i < tools.size(); i++) EXPECT_EQ(tools[i]->Name(), names[i]);
  const auto pos = nlohmann::json::parse(tools[0]->Schema());
  EXPECT_EQ(pos["required"], nlohmann::json::parse(R"(["file","line","symbol"])"));
  EXPECT_EQ(pos["properties"]["symbol"]["description"],
            "The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column.");
  EXPECT_EQ(pos["properties"]["line"]["type"], "integer");
  EXPECT_EQ(nlohmann::json::parse(tools[3]->Schema())["required"], nlohmann::json::parse(R"(["file"])"));
  EXPECT_EQ(tools[2]->Description(),
            "Show the type signature and documentation for a symbol. Give the file, the 1-based line, and the symbol "
            "text.");
}

TEST(LSPTools, BadArgumentsSayWhatIsMissing) {
  auto tools = LSPTools(lsp::NewManager("/w", {}));
  struct Case {
    size_t tool;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {0, R"({"file":"a.go","line":0,"symbol":"x"})", "error: file, line (>=1) and symbol are required"},
      {1, R"({"file":"a.go","line":3})", "error: file, line (>=1) and symbol are required"},
      {2, R"({"file":"a.go","line":"3","symbol":"x"})",
       "error: invalid args: json: cannot unmarshal string into Go struct field posArgs.line of type int"},
      {2, "[1]", "error: invalid args: json: cannot unmarshal array into Go value of type builtin.posArgs"},
      {3, "{}", "error: file is required"},
      {3, R"({"file":"notes.txt"})", "error: no language server configured for .txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*tools[c.tool], c.args), c.want) << c.args;
}

TEST(LSPTools, ForbiddenFilesReadAsMissingAndKeepTheirLines) {
  if (!platform::LookPath("clangd")) GTEST_SKIP() << "clangd is not installed";
  qm::testing::TempDir dir;
  const fs::path root = dir.Path();
  auto write = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  };
  // clangd takes its compile flags from this file when there is no compilation database.
  write("compile_flags.txt", "-std=c++17\n");
  write("secret/lib.h", "int hidden();\n");
  // Includes the forbidden header, so clangd has to read it to resolve hidden().
  write("main.cc", "#include \"secret/lib.h\"\nint use() { return hidden(); }\n");
  lsp::SpecTable specs = lsp::DefaultSpecs();
  // Turns off clangd's background indexing of the project.
  specs["cpp"].Args = {"--background-index=false"};
  auto m = lsp::NewManager(root.string(), specs, LSPReadCheck({(root / "secret").string()}));
  auto tools = LSPTools(m);

  const std::string lib = (root / "secret" / "lib.h").string();
  // Line and symbol are right, so only the read check can cause this error.
  EXPECT_EQ(run(*tools[2], R"({"file":"secret/lib.h","line":1,"symbol":"hidden"})"),
            "error: open " + lib + ": file does not exist");
  // Built through the JSON library so that the path is escaped properly; an absolute path must
  // give the same message as the relative one.
  EXPECT_EQ(run(*tools[3], nlohmann::json({{"file", lib}}).dump()), "error: open " + lib + ": file does not exist");
  // The location inside the forbidden folder is still reported, but without source text, unlike
  // the reference below, which quotes its line.
  EXPECT_EQ(run(*tools[0], R"({"file":"main.cc","line":2,"symbol":"hidden"})"), "1 definition(s):\nsecret/lib.h:1");
  EXPECT_EQ(run(*tools[1], R"({"file":"main.cc","line":2,"symbol":"use"})"),
            "1 reference(s):\nmain.cc:2  int use() { return hidden(); }");
  m->Close();
}

}  // namespace
}  // namespace qm::tool::builtin
