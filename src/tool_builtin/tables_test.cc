/*
 * Pins the code index's line patterns, the walk's skip set, the evidence kinds and start-up
 * registration, all through the package's own functions. Symbol joins the two halves of the index,
 * from path to extension to matchers and then to the first hit, and the Families table drives it
 * one source line at a time. No fixture or file on disk is used, so the rows can be reordered
 * freely. The registration test alone changes process-wide state: the built-ins it adds stay
 * registered for whatever runs after it.
 */
#include "tool_builtin/tables.h"

#include <gtest/gtest.h>

#include <string>

#include "text/strings.h"
#include "tool/registry.h"
#include "tool_builtin/walk.h"

namespace qm::tool::builtin {
namespace {

// The first symbol the file's family finds in the line, as the code index reads it.
std::optional<codeSymbol> Symbol(std::string_view path, std::string_view line) {
  // The matchers are tried in list order and the first hit wins, so the order within a family
  // decides a line that two patterns could match.
  for (const codeIndexMatcher& m : codeIndexMatchers(codeIndexExtension(path))) {
    codeSymbol s;
    if (m.match(line, s)) return s;
  }
  return std::nullopt;
}

// Rows with an empty name matter as much as the hits: "void run() {" at column 0 of a .java file
// gives nothing, while the same text after one space is a method.
TEST(CodeIndexPatterns, Families) {
  struct Case {
    std::string path, line, name, kind;  // empty name: no symbol
  } cases[] = {
      {"a.py", "    async def fetch(url):", "fetch", "func"},
      {"a.py", "class Foo(Base):", "Foo", "class"},
      {"a.ts", "export default abstract class Foo extends Bar {", "Foo", "class"},
      {"a.ts", "export const handler = async (req, res) => {", "handler", "func"},
      {"a.tsx", "export async function load($x) {", "load", "func"},
      {"a.js", "let f = function () {}", "", ""},
      {"a.ts", "export interface Props {", "Props", "interface"},
      {"a.ts", "type ID = string", "ID", "type"},
      {"a.ts", "export enum Color {", "Color", "enum"},
      {"a.kt", "data class User(val id: Int)", "User", "class"},
      {"a.kt", "object Registry {", "Registry", "object"},
      {"a.kt", "    fun load(path: String): Config {", "", ""},
      {"a.cs", "public record Person(string Name);", "Person", "record"},
      {"a.java", "    public static void main(String[] args) {", "main", "method"},
      {"a.java", "void run() {", "", ""},
      {"a.java", " void run() {", "run", "method"},
      {"a.java", "public sealed interface Shape permits A {", "Shape", "interface"},
      {"a.rs", "pub(crate) struct Config {", "Config", "struct"},
      {"a.rs", "pub fn new() -> Self {", "new", "fn"},
      {"a.rs", "impl Foo {", "", ""},
      {"a.c", "int main(void) {", "main", "func"},
      {"a.c", "static int parse_args(int argc, char **argv)", "parse_args", "func"},
      {"a.c", "int f(void);", "", ""},
      {"a.c", "void *xmalloc(size_t n) {", "", ""},
      {"a.c", "} else if (x) {", "", ""},
      {"a.cc", "std::vector<int> Build(const Opts& o) {", "Build", "func"},
      {"App.JS", "function app() {", "", ""},
      {"a.go", "func main() {", "", ""},
      {"src.d/readme", "class X:", "", ""},
  };
  for (const auto& c : cases) {
    auto s = Symbol(c.path, c.line);
    if (c.name.empty()) {
      EXPECT_FALSE(s) << c.path << ": " << c.line << " gave " << (s ? s->Name : "");
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(s) << c.path << ": " << c.line;
    EXPECT_EQ(s->Name, c.name) << c.line;
    EXPECT_EQ(s->Kind, c.kind) << c.line;
    EXPECT_EQ(s->Signature, std::string(text::TrimSpace(c.line)));
    // A matcher sees a line without its path or number, so these three fields must still hold
    // their defaults.
    EXPECT_TRUE(s->File.empty() && s->Line == 0 && s->Parent.empty());
  }
}

TEST(CodeIndexPatterns, ExtensionsAndKinds) {
  EXPECT_EQ(codeIndexExtension("dir.v2/file"), "");
  // The dot belongs to a folder name: a backslash after it ends the search just as a slash does.
  EXPECT_EQ(codeIndexExtension("dir\\x.y\\file"), "");
  EXPECT_EQ(codeIndexExtension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(codeIndexExtension("noext"), "");
  // Extensions are matched by exact case, which is also why the App.JS row above finds no symbol.
  EXPECT_TRUE(codeIndexMatchers(".JS").empty());
  EXPECT_EQ(codeIndexMatchers(".ts").size(), 6u);
  EXPECT_EQ(codeIndexMatchers(".java").size(), 2u);
  // Each call gives a new list over the same compiled patterns.
  EXPECT_EQ(codeIndexMatchers(".py")[0].re, codeIndexMatchers(".py")[0].re);
  EXPECT_EQ(normalizeCodeIndexKind("  Function "), "func");
  EXPECT_EQ(normalizeCodeIndexKind("Class"), "class");
}

TEST(BuiltinTables, SkipSetAndEvidenceKinds) {
  for (const char* n : {".git", ".svn", ".hg", ".jj", "node_modules", "vendor", ".venv", "__pycache__", ".mypy_cache",
                        ".pytest_cache"}) {
    EXPECT_TRUE(skipDirNames().contains(n)) << n;
  }
  for (const char* n : {"Node_Modules", ".github", "Vendor", "build", ".git "})
    EXPECT_FALSE(skipDirNames().contains(n)) << n;
  // The exact size makes an addition to the set fail here until the list above is extended too.
  EXPECT_EQ(skipDirNames().size(), 10u);

  for (const char* k : {"verification", "review", "diff", "files", "manual"})
    EXPECT_TRUE(stepEvidenceKinds().contains(k));
  // Lookup neither trims nor folds case, so " diff" and "Review" are refused although "diff" and
  // "review" are members.
  for (const char* k : {"Review", " diff", "test", ""}) EXPECT_FALSE(stepEvidenceKinds().contains(k)) << k;
  EXPECT_EQ(stepEvidenceKindOrder(), (std::vector<std::string>{"verification", "review", "diff", "files", "manual"}));
}

TEST(BuiltinTables, RegistersWebFetch) {
  RegisterBuiltinTools();
  RegisterBuiltinTools();  // once per process
  bool found = false;
  // Searches by name rather than position, so other built-ins may be registered before or after
  // it.
  for (const ToolPtr& t : tool::Builtins()) found = found || t->Name() == "web_fetch";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qm::tool::builtin
