/*
 * Runs the tool on real source files in a temporary folder and compares its text answers, so
 * parsing, path display, filtering, order and limits are checked together. The fixture gives each
 * test a fresh work folder with one forbidden subfolder. The last test calls the formatter
 * directly with hand-made symbols.
 */
#include "tool_builtin/code_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

class CodeIndexTest : public qm::testing::TempDirTest {
 protected:
  // The work folder is a child of the temporary folder, which leaves room beside it for files
  // outside the work folder.
  void SetUp() override {
    w_ = (dir() / "w").string();
    fs::create_directories(w_);
    tool_ = CodeIndexTool(w_, realRoots({w_ + "/secret"}));
  }
  // Failures come back as text with "ERR: " in front, so a test can compare both outcomes as
  // strings.
  std::string Run(const nlohmann::json& args) {
    auto r = tool_.Execute(Context(), args.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
  std::string w_;
  CodeIndexTool tool_;
};

TEST_F(CodeIndexTest, OutlineOfLanguages) {
  WriteFile(w_ + "/x.go",
            "package p\n\ntype Server struct{}\n\nfunc (s *Server) Start() {}\n\ntype L[E any] []E\n\n"
            "func (l L[E]) Len() int { return 0 }\n\nconst A, B = 1, 2\n\ntype I interface{}\n");
  WriteFile(w_ + "/r.rs", "pub fn run() {}\npub(crate) struct S;\n");
  WriteFile(w_ + "/m.py", "class K:\n    def meth(self):\n        pass\n");
  WriteFile(w_ + "/u.GO", "package p\nfunc Hidden() {}\n");
  WriteFile(w_ + "/node_modules/lib.js", "function inModules() {}\n");
  WriteFile(w_ + "/sub/vendor/v.go", "package v\nfunc Vendored() {}\n");
  WriteFile(w_ + "/secret/s.go", "package s\nfunc Secret() {}\n");
  WriteFile(w_ + "/w.ts", "export class Both { }\n");
  // The padded upper-case action is accepted. Missing from the answer are u.GO, for its upper-case
  // extension, and the files under node_modules, vendor and secret. Len has no parent because its
  // receiver L[E] is generic.
  EXPECT_EQ(Run({{"action", " OUTLINE "}}),
            "m.py:1: class K — class K:\n"
            "m.py:2: func meth — def meth(self):\n"
            "r.rs:1: fn run — pub fn run() {}\n"
            "r.rs:2: struct S — pub(crate) struct S;\n"
            "w.ts:1: class Both — export class Both { }\n"
            "x.go:3: struct Server — struct Server\n"
            "x.go:5: method Server.Start — func (Server) Start\n"
            "x.go:7: type L — type L\n"
            "x.go:9: method Len — func Len\n"
            "x.go:11: const A — const A\n"
            "x.go:11: const B — const B\n"
            "x.go:13: interface I — interface I");
  // The kind must equal the one the language's pattern gives: the Rust function is "fn", so asking
  // for "func" finds nothing.
  EXPECT_EQ(Run({{"action", "search"}, {"query", "run"}, {"kind", "fn"}}), "r.rs:1: fn run — pub fn run() {}");
  EXPECT_EQ(Run({{"action", "search"}, {"query", "run"}, {"kind", "func"}}), "(no symbols)");
  EXPECT_EQ(Run({{"action", "outline"}, {"query", "start"}}), "x.go:5: method Server.Start — func (Server) Start");
  // A root named like a skipped folder is still entered.
  WriteFile(w_ + "/build/b.go", "package b\nfunc Built() {}\n");
  EXPECT_EQ(Run({{"action", "outline"}, {"path", "build"}}), "build/b.go:2: func Built — func Built");
  EXPECT_EQ(Run({{"action", "outline"}, {"path", "secret"}}), "(no symbols)");
  const std::string outside = dir().string() + "/o.py";
  WriteFile(outside, "def out():\n  pass\n");
  // A file outside the work folder is shown with its full path.
  EXPECT_EQ(Run({{"action", "outline"}, {"path", outside}}), outside + ":1: func out — def out():");
}

TEST_F(CodeIndexTest, ArgumentsLimitsAndTruncation) {
  EXPECT_EQ(Run({{"action", "list"}}), "ERR: action must be outline or search");
  EXPECT_EQ(Run({{"action", "search"}, {"query", "  "}}), "ERR: query is required for action=search");
  EXPECT_TRUE(Run({{"action", "outline"}, {"path", "nope"}}).starts_with("ERR: code_index " + w_ + "/nope: "));
  EXPECT_EQ(Run({{"action", "outline"}}), "(no symbols)");

  std::string many;
  // The names run from f1000 to f1249 and all contain "f1", so the limit alone decides how many
  // are shown.
  for (int i = 0; i < 250; i++) many += "def f" + std::to_string(1000 + i) + "():\n  pass\n";
  WriteFile(w_ + "/many.py", many);
  auto lines = [&](const nlohmann::json& a) {
    const std::string out = Run(a);
    // The answer has no final line break, hence the added one.
    return std::count(out.begin(), out.end(), '\n') + 1;
  };
  const std::string trunc = "... (truncated; narrow path/query/kind or raise limit)";
  for (const auto& [limit, want] :
       std::vector<std::pair<nlohmann::json, int>>{{nullptr, 100}, {0, 100}, {-5, 100}, {500, 200}, {3, 3}}) {
    nlohmann::json a{{"action", "search"}, {"query", "f1"}};
    if (!limit.is_null()) a["limit"] = limit;
    // The extra line is the truncation note.
    EXPECT_EQ(lines(a), want + 1) << limit;
    EXPECT_TRUE(Run(a).ends_with(trunc));
  }
  EXPECT_TRUE(Run({{"action", "outline"}, {"limit", 250}}).ends_with(trunc));
  // Only one of the 250 symbols matches, and a search does not stop early, so no note is due.
  EXPECT_FALSE(Run({{"action", "search"}, {"query", "f1249"}}).ends_with(trunc));
}

TEST_F(CodeIndexTest, AtMost2000Files) {
  // With a.py walked first, the cap of 2000 is filled by it and 1999 of the .c files, so zz.py is
  // not reached. The .c files hold no symbols.
  for (int i = 0; i < 2001; i++) WriteFile(w_ + "/f" + std::to_string(10000 + i) + ".c", "\n");
  WriteFile(w_ + "/a.py", "def first():\n  pass\n");
  WriteFile(w_ + "/zz.py", "def last():\n  pass\n");
  EXPECT_EQ(Run({{"action", "search"}, {"query", "last"}}), "(no symbols)");
  // A single hit still carries the note, because the file cap was reached.
  EXPECT_EQ(Run({{"action", "search"}, {"query", "first"}}),
            "a.py:1: func first — def first():\n... (truncated; narrow path/query/kind or raise limit)");
}

TEST(CodeIndexFormat, Lines) {
  // Without symbols the note is left out, although truncated is true.
  EXPECT_EQ(formatCodeSymbols({}, true), "(no symbols)");
  // An empty signature also drops the dash before it.
  EXPECT_EQ(formatCodeSymbols({codeSymbol{"n", "k", "f", 2, "", ""}}, true),
            "f:2: k n\n... (truncated; narrow path/query/kind or raise limit)");
}

}  // namespace
}  // namespace qm::tool::builtin
