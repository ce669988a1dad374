/*
 * Tests what ParseFile records about top-level declarations: keyword, byte offsets, names,
 * receiver and doc comment. One small source covers the cases by hand, and a walk over an
 * installed Go source tree checks that real code is accepted. Offsets are verified by reading the
 * source text at the recorded place.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "goparse/parser.h"

namespace qm::goparse {
namespace {

namespace fs = std::filesystem;

// The length is clamped at the end of the source, but an offset beyond the end throws and fails
// the test.
std::string at(std::string_view src, size_t off, size_t n) { return std::string(src.substr(off, n)); }

TEST(Decls, PositionsKindsReceiversAndDocs) {
  // The order of the declarations matters: the checks below address them by index, from the import
  // at 0 to the Len method at 8.
  const std::string src =
      "package p\n"
      "\n"
      "import \"fmt\"\n"
      "\n"
      "// Close closes.\n"
      "// Twice.\n"
      "func Close() {}\n"
      "\n"
      "func (f *File) Close() error { return nil } // trailing\n"
      "\n"
      "// Group doc.\n"
      "const (\n"
      "\t// A doc.\n"
      "\tA = 1\n"
      "\tB, C = 2, 3\n"
      ")\n"
      "var x = fmt.Sprint() // not a doc of T\n"
      "// T doc.\n"
      "type T struct{ a int }\n"
      "type I interface{ M() }\n"
      "type L[E any] []E\n"
      "\n"
      "// detached\n"
      "\n"
      "func (l L[E]) Len() int { return len(l) }\n";
  auto f = ParseFile(src);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Decls.size(), 9u);
  const auto& d = f->Decls;
  EXPECT_EQ(d[0].Keyword, "import");

  EXPECT_EQ(d[1].Keyword, "func");
  EXPECT_EQ(d[1].Func.Name, "Close");
  EXPECT_FALSE(d[1].Receiver);
  ASSERT_TRUE(d[1].Doc);
  // The doc offset is the start of the whole comment group, here the first of two lines.
  EXPECT_EQ(at(src, *d[1].Doc, 16), "// Close closes.");
  EXPECT_EQ(at(src, d[1].Start, 4), "func");
  // End is one past the last byte, so the closing brace stands at End - 1.
  EXPECT_EQ(src[d[1].End - 1], '}');
  EXPECT_EQ(LineAt(src, d[1].Start), 7);

  ASSERT_TRUE(d[2].Receiver);
  EXPECT_EQ(d[2].Receiver->Kind, "StarExpr");
  EXPECT_FALSE(d[2].Doc);
  // End stops at the brace and does not take in the trailing comment.
  EXPECT_EQ(at(src, d[2].End - 3, 3), "l }");

  EXPECT_TRUE(d[3].Parenthesised);
  ASSERT_TRUE(d[3].Doc);
  EXPECT_EQ(at(src, *d[3].Doc, 13), "// Group doc.");
  ASSERT_EQ(d[3].Specs.size(), 2u);
  ASSERT_TRUE(d[3].Specs[0].Doc);
  EXPECT_EQ(at(src, *d[3].Specs[0].Doc, 9), "// A doc.");
  // The comment above A belongs to A alone; the next entry does not inherit it.
  EXPECT_FALSE(d[3].Specs[1].Doc);
  ASSERT_EQ(d[3].Specs[1].Names.size(), 2u);
  EXPECT_EQ(d[3].Specs[1].Names[1].Name, "C");
  EXPECT_EQ(at(src, d[3].Specs[1].Names[1].Offset, 1), "C");
  EXPECT_EQ(at(src, d[3].Specs[1].End - 1, 1), "3");

  EXPECT_FALSE(d[5].Doc) << "a trailing comment of the previous line is no doc";
  EXPECT_TRUE(d[5].Specs.empty() == false);
  EXPECT_EQ(d[5].Specs[0].TypeKind, "struct");
  EXPECT_EQ(d[6].Specs[0].TypeKind, "interface");
  EXPECT_EQ(d[7].Specs[0].TypeKind, "other");
  EXPECT_EQ(src[d[5].Specs[0].End - 1], '}');

  EXPECT_FALSE(d[8].Doc) << "a comment group followed by a blank line is detached";
  ASSERT_TRUE(d[8].Receiver);
  // The receiver type L[E] has one type argument; its node kind is that of an index expression.
  EXPECT_EQ(d[8].Receiver->Kind, "IndexExpr");
}

// The receiver list is opened and never closed.
TEST(Decls, SyntaxErrorFails) { EXPECT_FALSE(ParseFile("package p\nfunc (\n")); }

// Every Go file of the Go distribution's own sources parses.
TEST(Decls, GoDistributionCorpus) {
  const fs::path root = "/usr/share/go-1.19/src";
  if (!fs::is_directory(root)) GTEST_SKIP() << "golang-1.19-src is not installed";
  int files = 0;
  std::vector<std::string> failed;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Folders named testdata hold test inputs, some of them broken on purpose, so the walk does
    // not enter them.
    if (it->is_directory() && it->path().filename() == "testdata") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".go") continue;
    // Binary mode keeps the bytes as they are on disk.
    std::ifstream in(it->path(), std::ios::binary);
    const std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files++;
    auto f = ParseFile(src);
    // Failures are collected so that one run names each file that does not parse.
    if (!f) failed.push_back(it->path().string() + ": " + f.error().Message());
  }
  // Without this a walk that found no files would pass.
  EXPECT_GT(files, 1000);
  std::string all;
  for (const auto& f : failed) all += f + "\n";
  EXPECT_TRUE(failed.empty()) << all;
}

}  // namespace
}  // namespace qm::goparse
