/*
 * Drives DeleteSymbolTool against Go files written into a temporary directory, then checks both
 * the reply and the bytes left on disk. The fixture binds the tool to one writable root with a
 * forbidden subdirectory, and its tests cover ambiguous names, filters, refusals, bad input and
 * previews. The last test goes below the tool: it feeds installed Go library sources through
 * collectSymbols and deleteLines, and parses each result again with goparse.
 */
#include "tool_builtin/delete_symbol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "goparse/parser.h"
#include "testing/temp_dir.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

class DeleteSymbolTest : public qm::testing::TempDirTest {
 protected:
  // The work directory is also the only write root, so relative names such as "a.go" resolve
  // inside it. The secret subdirectory lies within that root but is forbidden, which lets a test
  // tell the two rules apart.
  void SetUp() override {
    w_ = (dir() / "w").string();
    fs::create_directories(w_);
    WriterBinding b;
    b.confine.roots = realRoots({w_});
    b.workDir = w_;
    b.forbidRoots = realRoots({w_ + "/secret"});
    tool_ = DeleteSymbolTool(b);
  }
  // An empty kind or parent is still sent as an empty string, and the tool then applies no filter
  // for it. Failures come back with an "ERR: " prefix, so one string comparison covers both
  // outcomes.
  std::string Run(const std::string& p, const std::string& name, const std::string& kind = "",
                  const std::string& parent = "") {
    auto r = tool_.Execute(Context(),
                           nlohmann::json{{"path", p}, {"name", name}, {"kind", kind}, {"parent", parent}}.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
  std::string w_;
  DeleteSymbolTool tool_;
};

// A function and a method share the name Close, the method has a two-line doc comment, and a
// comment trails its closing brace. Deletion has to take whole lines, or "// done" would stay
// behind.
const char* kCloseFile =
    "package p\n"
    "\n"
    "func Close() {}\n"
    "\n"
    "// Close closes the file.\n"
    "// It is safe twice.\n"
    "func (f *File) Close() error {\n"
    "\treturn nil\n"
    "} // done\n"
    "\n"
    "type File struct{}\n";

TEST_F(DeleteSymbolTest, AmbiguousNamesAndMethods) {
  const std::string f = w_ + "/a.go";
  WriteFile(f, kCloseFile);
  EXPECT_EQ(Run("a.go", "Close"),
            "ERR: Multiple matches for \"Close\" — disambiguate with kind/parent:\n  line 3: func Close\n  line 7: "
            "method Close (on File)\n");
  // A refused call leaves the file byte for byte as it was.
  EXPECT_EQ(ReadFile(f), kCloseFile);
  const std::string diff = Run("a.go", "Close", "method");
  EXPECT_NE(diff.find("-// Close closes the file.\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("-} // done\n"), std::string::npos) << diff;
  EXPECT_EQ(ReadFile(f), "package p\n\nfunc Close() {}\n\n\ntype File struct{}\n");

  WriteFile(f, kCloseFile);
  // The parent alone also settles it, since a plain function has no receiver to match "File".
  EXPECT_FALSE(Run("a.go", "Close", "", "File").starts_with("ERR"));
  EXPECT_EQ(ReadFile(f), "package p\n\nfunc Close() {}\n\n\ntype File struct{}\n");
}

TEST_F(DeleteSymbolTest, SpecsGroupsAndRefusals) {
  const std::string f = w_ + "/b.go";
  const std::string src =
      "package p\n"
      "\n"
      "var a, b = 1, 2\n"
      "\n"
      "// Group.\n"
      "const (\n"
      "\t// X doc.\n"
      "\tX = 1\n"
      "\tY = 2\n"
      ")\n"
      "\n"
      "// T doc.\n"
      "type T int\n"
      "\n"
      "func init() {}\n"
      "func init() {}\n"
      "\n"
      "type L[E any] []E\n"
      "\n"
      "func (l L[E]) Len() int { return len(l) }\n";
  WriteFile(f, src);
  // Both names share one spec, so removing a would take b along; the refusal lists every name of
  // the spec.
  EXPECT_EQ(Run("b.go", "a"),
            "ERR: var \"a\" is declared in a multi-name var spec with a, b; delete_symbol refuses to remove it "
            "because that would also delete sibling symbols");
  EXPECT_TRUE(Run("b.go", "init").starts_with("ERR: Multiple matches for \"init\""));
  // The error repeats the kind exactly as sent. T is of kind "type", because "struct" is not among
  // the kinds and T is defined on int.
  EXPECT_EQ(Run("b.go", "X", "Func"), "ERR: symbol \"X\" with kind \"Func\" not found");
  EXPECT_EQ(Run("b.go", "T", "struct"), "ERR: symbol \"T\" with kind \"struct\" not found");
  // The receiver is written L[E], and the parent "L" does not match it. Len can still be reached
  // by its kind, as the deletions below show.
  EXPECT_EQ(Run("b.go", "Len", "", "L"), "ERR: symbol \"Len\" (kind=\"\" parent=\"L\") not found");
  EXPECT_EQ(Run("b.go", "Nope"), "ERR: symbol \"Nope\" not found in " + f);
  EXPECT_EQ(ReadFile(f), src);

  // Each call parses the file left by the one before, so offsets from an earlier state are not
  // reused. X goes with its own doc comment, and the group stays because Y remains in it.
  ASSERT_FALSE(Run("b.go", "X").starts_with("ERR"));
  ASSERT_FALSE(Run("b.go", "T", "type").starts_with("ERR"));
  ASSERT_FALSE(Run("b.go", "Len", "method").starts_with("ERR"));
  EXPECT_EQ(ReadFile(f),
            "package p\n\nvar a, b = 1, 2\n\n// Group.\nconst (\n\tY = 2\n)\n\n\nfunc init() {}\nfunc init() {}\n\n"
            "type L[E any] []E\n\n");
}

TEST_F(DeleteSymbolTest, FilesAndFailures) {
  WriteFile(w_ + "/x.py", "def f():\n  pass\n");
  EXPECT_EQ(Run("x.py", "f"), "ERR: delete_symbol only supports Go files — use delete_range for .py files");
  auto prev = tool_.Preview(Context(), R"({"path":"x.py","name":"f"})");
  ASSERT_FALSE(prev);
  EXPECT_EQ(prev.error().Message(), "delete_symbol only supports Go files");
  // No Makefile was written, yet the complaint is about the extension, so that test comes before
  // any read. The extension is empty here, which leaves two spaces in the message.
  EXPECT_EQ(Run("Makefile", "f"), "ERR: delete_symbol only supports Go files — use delete_range for  files");

  // The extension is compared without regard to case.
  WriteFile(w_ + "/UP.GO", "package p\nfunc F() {}\n");
  EXPECT_FALSE(Run("UP.GO", "F").starts_with("ERR"));
  EXPECT_EQ(ReadFile(w_ + "/UP.GO"), "package p\n");

  // The body is never closed, so parsing fails and nothing is written.
  const std::string bad = "package p\nfunc F() {\n";
  WriteFile(w_ + "/bad.go", bad);
  EXPECT_TRUE(Run("bad.go", "F").starts_with("ERR: parse " + w_ + "/bad.go: ")) << Run("bad.go", "F");
  EXPECT_EQ(ReadFile(w_ + "/bad.go"), bad);

  WriteFile(w_ + "/secret/s.go", "package p\nfunc F() {}\n");
  // The file was just written, but a path under a forbidden root is answered as if it did not
  // exist.
  EXPECT_EQ(Run(w_ + "/secret/s.go", "F"),
            "ERR: read " + w_ + "/secret/s.go: open " + w_ + "/secret/s.go: file does not exist");
  EXPECT_EQ(Run("", "F"), "ERR: path is required");
  // The missing name is reported although this test has written no a.go.
  EXPECT_EQ(Run("a.go", ""), "ERR: name is required");

  WriteFile(w_ + "/c.go", "package p\nfunc F() {}\n");
  auto change = tool_.Preview(Context(), R"({"path":"c.go","name":"F"})");
  ASSERT_TRUE(change) << change.error().Message();
  // The change carries the full new text, while the file on disk keeps the function.
  EXPECT_EQ(change->NewText, "package p\n");
  EXPECT_EQ(ReadFile(w_ + "/c.go"), "package p\nfunc F() {}\n");
  EXPECT_TRUE(Run(dir().string() + "/out.go", "F").starts_with("ERR"));
}

// Deleting each top-level declaration of real files in turn leaves a file
// that still parses, with one declaration fewer.
TEST(DeleteSymbolCorpus, EveryDeclarationOfSamples) {
  const fs::path root = "/usr/share/go-1.19/src";
  if (!fs::is_directory(root)) GTEST_SKIP() << "golang-1.19-src is not installed";
  for (const char* rel : {"strings/strings.go", "net/http/server.go", "go/ast/ast.go", "sort/sort.go"}) {
    std::ifstream in(root / rel, std::ios::binary);
    const std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto all = collectSymbols(src);
    ASSERT_TRUE(all) << rel;
    auto before = goparse::ParseFile(src);
    ASSERT_TRUE(before);
    for (const auto& m : *all) {
      // The tool refuses specs with several names, so they are left out here too.
      if (m.siblings.size() >= 2) continue;
      // Every deletion starts from the untouched source, which keeps the offsets in m valid and
      // the cases independent.
      const std::string out = deleteLines(src, m);
      auto after = goparse::ParseFile(out);
      ASSERT_TRUE(after) << rel << ": deleting " << m.name << " line " << m.line << ": " << after.error().Message();
      // A spec of a group goes alone; the group stays while others remain.
      auto count = [](const goparse::File& f) {
        size_t n = 0;
        // A function counts as one and other declarations count by their specs: a const group of
        // two plus one function gives 3, and 2 once one of them is deleted.
        for (const auto& d : f.Decls) n += d.Keyword == "func" ? 1 : d.Specs.size();
        return n;
      };
      EXPECT_EQ(count(*after) + 1, count(*before)) << rel << ": " << m.name;
    }
  }
}

}  // namespace
}  // namespace qm::tool::builtin
