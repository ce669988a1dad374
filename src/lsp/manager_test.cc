/*
 * Checks the manager at two levels. The first three tests need no running server: they feed fixed
 * text to the parsing, locating and formatting functions, and provoke the errors raised before a
 * server is up. The ManagerClangd tests drive a real clangd through a shell wrapper that records
 * process ids, and skip themselves where clangd is not installed. That record is how they count
 * starts and know which process to kill.
 */
#include "lsp/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;

// Replaces existing content. Binary mode keeps "\r\n" and raw bytes as given, and the temporary
// stream closes at the end of the statement, so the text is written out before a server looks at
// it.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Folds success and failure into one string, so a single comparison covers both.
std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

TEST(Locate, ColumnsInTheServersUnits) {
  struct Case {
    std::string text;
    int64_t line;
    std::string symbol;
    std::string encoding;
    std::string want;
  };
  // Ten numbered lines and a final newline, which makes eleven lines by the rule in locate.
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  // The four-byte character after "ab" puts sym at byte 6 but at UTF-16 unit 4. The "utf-32" row
  // also expects 4, since every encoding but "utf-8" is counted in UTF-16 units.
  const Case cases[] = {
      {"ab\xF0\x9F\x98\x80sym\n", 1, "sym", "utf-8", "0:6"},
      {"ab\xF0\x9F\x98\x80sym\n", 1, "sym", "utf-16", "0:4"},
      {"ab\xF0\x9F\x98\x80sym\n", 1, "sym", "utf-32", "0:4"},
      {"x\xFF\xFEsym", 1, "sym", "utf-16", "0:3"},  // each bad byte counts one
      {"a\r\nfoo bar\r\n", 2, "bar", "utf-16", "1:4"},
      {ten, 11, "x", "utf-16", "symbol \"x\" not found on line 11"},  // the empty last line counts
      {ten, 12, "x", "utf-16", "line 12 out of range (file has 11 lines)"},
      {"bar\n", 1, "bar\r", "utf-16", "symbol \"bar\\r\" not found on line 1"},
  };
  for (const auto& c : cases) {
    auto r = locate(c.text, c.line, c.symbol, c.encoding);
    const std::string got = r ? std::to_string(r->line) + ":" + std::to_string(r->character) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Answers, LocationsHoverAndDiagnosticsReadAsText) {
  EXPECT_TRUE(parseLocations("null").empty());
  EXPECT_TRUE(parseLocations(" [] ").empty());
  EXPECT_TRUE(parseLocations("").empty());
  // The reply has no end, and the expected range shows it read as {0, 0}.
  EXPECT_EQ(parseLocations(R"({"uri":"file:///a","range":{"start":{"line":2,"character":1}}})"),
            (std::vector<Location>{{"file:///a", {{2, 1}, {0, 0}}}}));
  // targetRange is the one used, so the line is 7 and not the 8 of targetSelectionRange. The
  // second link has an empty target and is dropped.
  EXPECT_EQ(parseLocations(R"([{"originSelectionRange":{},"targetUri":"file:///t.cc",
      "targetRange":{"start":{"line":7,"character":0},"end":{"line":9,"character":1}},
      "targetSelectionRange":{"start":{"line":8,"character":4}}},{"targetUri":""}])"),
            (std::vector<Location>{{"file:///t.cc", {{7, 0}, {9, 1}}}}));
  // Numbers fail as locations and then as links, so nothing is left.
  EXPECT_TRUE(parseLocations(R"([1,2])").empty());

  qm::testing::TempDir dir;
  writeFile(dir.Path() / "src" / "a.go", "");
  std::string lines;
  for (int i = 1; i <= 40; i++) lines += "  line " + std::to_string(i) + "  \n";
  writeFile(dir.Path() / "src" / "a.go", lines);
  // An empty spec table is enough, because formatLocations needs the workspace root and the files
  // but no server.
  Manager m(dir.Path().string(), {});
  const std::string uri = pathToURI((dir.Path() / "src" / "a.go").string(), false);
  EXPECT_EQ(m.formatLocations("definition", {}), "no definition found");
  EXPECT_EQ(m.formatLocations(
                "reference",
                {{uri, {{30, 0}, {}}}, {uri, {{4, 2}, {}}}, {uri, {{99, 0}, {}}}, {"file:///~/x.go", {{0, 0}, {}}}}),
            "4 reference(s):\nsrc/a.go:5  line 5\nsrc/a.go:31  line 31\nsrc/a.go:100\n/~/x.go:1");

  // The js delimiter is needed because the text contains )" after F, which would end a plain raw
  // string early.
  EXPECT_EQ(parseHover(R"js({"contents":[{"language":"go","value":"func F()"},"Does things."]})js"),
            "func F()\nDoes things.");
  EXPECT_EQ(parseHover(R"({"contents":{"kind":"markdown","value":"  **x**\n"}})"), "**x**");
  EXPECT_EQ(parseHover(R"({"contents":null})"), "");
  EXPECT_EQ(parseHover("null"), "");
  // The empty value and the number add neither text nor a newline.
  EXPECT_EQ(markedToText(R"([{"kind":"plaintext","value":""},7,"b"])"), "b");

  Diagnostic d;
  d.range.start = {9, 4};
  d.severity = 2;
  d.source = "compiler";
  d.message = "  bad  ";
  Diagnostic plain;
  plain.message = "no severity";
  plain.severity = 4;
  // Nothing but the message is set, so the default severity prints as "error" and the default
  // range as 1:1.
  Diagnostic none;
  none.message = "x";
  EXPECT_EQ(formatDiagnostics("a.go", {d, plain, none}),
            "3 diagnostic(s) in a.go:\n10:5 warning [compiler] bad\n1:1 hint no severity\n1:1 error x");
  EXPECT_EQ(formatDiagnostics("a.go", {}), "no diagnostics for a.go");
}

// The workspace "/w" need not exist, because each question fails in resolve before the file is
// read.
TEST(Manager, FilesWithoutAServerFailWithWhatToDo) {
  SpecTable specs = DefaultSpecs();
  // Keeps the .rs extension known but leaves it without a command, which gives the message that
  // names the language.
  specs["rust"].Command = "";
  // The extension is in upper case on purpose: the question below about "x.zz" must still find it.
  specs["zz"] = ServerSpec{"qm-no-such-server", {}, {}, "zz", {".ZZ"}, "see the docs"};
  Manager m("/w", specs);
  // The message keeps the extension as it was written, though the lookup ignores case.
  EXPECT_EQ(outcome(m.Hover(Background(), "README.Md", 1, "x")), "error: no language server configured for .Md");
  EXPECT_EQ(outcome(m.Hover(Background(), "Makefile", 1, "x")), "error: no language server configured for ");
  // The dot belongs to the directory, so the file counts as having no extension.
  EXPECT_EQ(outcome(m.Diagnostics(Background(), "dir.v2/Makefile")), "error: no language server configured for ");
  EXPECT_EQ(outcome(m.Diagnostics(Background(), "main.rs")), "error: no language server configured for rust files");
  // The second round shows that a failed start leaves nothing behind: it must look again and give
  // the same typed error, not hang on the first attempt.
  for (int i = 0; i < 2; i++) {
    auto r = m.Diagnostics(Background(), "/w/x.zz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "language server \"qm-no-such-server\" not found on PATH. Install it: see the docs");
    EXPECT_NE(As<notInstalledError>(r.error()), nullptr);
  }
  // Where gopls is installed this question would start it, so the check runs only without it.
  if (!platform::LookPath("gopls")) {
    EXPECT_EQ(outcome(m.Hover(Background(), "MAIN.GO", 1, "x")),
              "error: language server \"gopls\" not found on PATH. Install it: go install "
              "golang.org/x/tools/gopls@latest");
  }
  EXPECT_EQ(m.abs("a/../b.go"), "/w/b.go");
  EXPECT_EQ(m.abs("/x//y.go"), "/x/y.go");
  EXPECT_EQ(m.rel("/w/sub/b.go"), "sub/b.go");
  EXPECT_EQ(m.rel("/elsewhere/b.go"), "/elsewhere/b.go");
  // Close is called twice here and once more by the destructor.
  m.Close();
  m.Close();
}

// A C++ project for clangd, and a wrapper that notes each start of clangd.
struct cppProject {
  qm::testing::TempDir dir;
  fs::path wrapper;
  cppProject() {
    writeFile(dir.Path() / "compile_flags.txt", "-std=c++17\n");
    writeFile(dir.Path() / "main.cc",
              "// The test program.\n"
              "static int twice(int x) { return 2 * x; }\n"
              "int main() {\n"
              "  const char* s = \"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"; int total = twice(21);\n"
              "  int bad = \"text\";\n"
              "  return total + (s != nullptr) + bad;\n"
              "}\n");
    wrapper = dir.Path() / "bin" / "clangd-counted";
    // The shell writes its own process id and then becomes clangd through exec, which keeps that
    // id. Without exec the recorded id would be the shell's, and killing it would not hit the
    // server.
    writeFile(wrapper, "#!/bin/sh\necho $$ >> \"" + (dir.Path() / "starts").string() + "\"\nexec clangd \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  // One process id per start, oldest first; the list is empty while no start has been recorded.
  std::vector<std::string> starts() const {
    std::ifstream in(dir.Path() / "starts");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Changes the command and arguments only, so the cpp row keeps its extensions and its install
  // hint, which a later test expects in an error.
  SpecTable specs(std::string command) const {
    SpecTable t = DefaultSpecs();
    t["cpp"].Command = std::move(command);
    t["cpp"].Args = {"--background-index=false"};
    return t;
  }
};

// Diagnostics come when clangd has parsed the file; each call waits 2 s.
std::string diagnosticsOnceParsed(Manager& m, const std::string& file) {
  std::string got;
  // A first answer of "no diagnostics" may just mean that parsing is not finished, so it asks up
  // to 15 times. Any other answer ends the loop, an error included.
  for (int i = 0; i < 15; i++) {
    got = outcome(m.Diagnostics(Background(), file));
    if (!got.starts_with("no diagnostics")) break;
  }
  return got;
}

TEST(ManagerClangd, DefinitionReferencesHoverAndDiagnostics) {
  if (!platform::LookPath("clangd")) GTEST_SKIP() << "clangd is not installed";
  cppProject p;
  Manager m(p.dir.Path().string(), p.specs(p.wrapper.string()));

  // Two calls at once start the server once. Line 4 puts three characters
  // outside the Basic Multilingual Plane before the symbol: clangd 14 names
  // no encoding, so the column goes out in UTF-16 units.
  std::string hover[2];
  // Each thread writes its own element, and both are joined before the results are read, so no
  // lock is needed.
  std::thread a([&] { hover[0] = outcome(m.Hover(Background(), "main.cc", 4, "twice")); });
  std::thread b([&] { hover[1] = outcome(m.Hover(Background(), "main.cc", 4, "twice")); });
  a.join();
  b.join();
  EXPECT_EQ(p.starts().size(), 1u);
  for (const auto& h : hover) EXPECT_NE(h.find("int twice(int x)"), std::string::npos) << h;

  EXPECT_EQ(outcome(m.Definition(Background(), "main.cc", 4, "twice")),
            "1 definition(s):\nmain.cc:2  static int twice(int x) { return 2 * x; }");
  // Uses an absolute path where the other questions use a relative one; the answer is still shown
  // relative to the workspace. The list includes the line that defines twice.
  EXPECT_EQ(outcome(m.References(Background(), (p.dir.Path() / "main.cc").string(), 2, "twice")),
            "2 reference(s):\nmain.cc:2  static int twice(int x) { return 2 * x; }\n"
            "main.cc:4  const char* s = \"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"; int total = "
            "twice(21);");
  EXPECT_EQ(outcome(m.Definition(Background(), "main.cc", 3, "main")), "1 definition(s):\nmain.cc:3  int main() {");
  // A word in a comment can be located but has nothing to show, so this is an answer and not an
  // error.
  EXPECT_EQ(outcome(m.Hover(Background(), "main.cc", 1, "The")), "no hover information");
  EXPECT_EQ(outcome(m.Hover(Background(), "main.cc", 4, "nothere")), "error: symbol \"nothere\" not found on line 4");

  const std::string diags = diagnosticsOnceParsed(m, "main.cc");
  // Column 7 is the b of bad, at index 6 after two spaces, "int" and a space. Only the start is
  // compared, which leaves the rest of clangd's wording free.
  EXPECT_TRUE(
      diags.starts_with("1 diagnostic(s) in main.cc:\n5:7 error [clang] Cannot initialize a variable of type 'int'"))
      << diags;

  // An edit is sent before the next question: the error is gone.
  writeFile(p.dir.Path() / "main.cc", "static int twice(int x) { return 2 * x; }\nint main() { return twice(1); }\n");
  std::string after;
  // Repeats until the old error is gone, since the server needs time to parse the new text.
  for (int i = 0; i < 15 && !after.starts_with("no diagnostics"); i++)
    after = outcome(m.Diagnostics(Background(), "main.cc"));
  EXPECT_EQ(after, "no diagnostics for main.cc");
  // The edit went to the running server, so there is still one start.
  EXPECT_EQ(p.starts().size(), 1u);
  m.Close();
}

TEST(ManagerClangd, AMissingServerIsTriedAgainAndAKilledOneIsStartedAnew) {
  if (!platform::LookPath("clangd")) GTEST_SKIP() << "clangd is not installed";
  cppProject p;
  const fs::path bin = p.dir.Path() / "later";
  fs::create_directories(bin);
  // The new directory comes first on the search path but is empty, so the bare command name below
  // is not found until the script is written into it.
  platform::ScopedEnv env({{"PATH", bin.string() + ":" + platform::Getenv("PATH")}});
  Manager m(p.dir.Path().string(), p.specs("qm-clangd-later"));
  EXPECT_EQ(outcome(m.Hover(Background(), "main.cc", 4, "twice")),
            "error: language server \"qm-clangd-later\" not found on PATH. Install it: install clangd (LLVM): apt "
            "install clangd / brew install llvm / scoop install llvm");
  // The server refuses to start while this file exists.
  const fs::path broken = p.dir.Path() / "broken";
  // The check for the broken file comes before the wrapper runs, so a refused start is not
  // recorded in starts. Both scripts use exec, so the recorded id still ends up as clangd's.
  writeFile(bin / "qm-clangd-later", "#!/bin/sh\nif [ -e \"" + broken.string() +
                                         "\" ]; then echo 'clangd: cannot open its index' >&2; exit 1; fi\nexec \"" +
                                         p.wrapper.string() + "\" \"$@\"\n");
  fs::permissions(bin / "qm-clangd-later", fs::perms::owner_all);
  // The same manager is asked again without being rebuilt, which shows that the earlier miss was
  // not kept.
  EXPECT_NE(outcome(m.Hover(Background(), "main.cc", 4, "twice")).find("int twice"), std::string::npos);
  ASSERT_EQ(p.starts().size(), 1u);

  // Kills the process recorded last. The ASSERT returns only from the lambda, so the test itself
  // would go on after a failure here.
  auto killLast = [&] {
    auto kill = platform::Command::Create(Background(), "kill", {"-9", p.starts().back()});
    ASSERT_FALSE(kill->Run());
  };
  // Killed: the next call starts it again and is answered.
  killLast();
  std::string again;
  // The manager may not have noticed the death yet, so a first question can still fail on the old
  // connection. The question is repeated until one is answered by the new server.
  for (int i = 0; i < 50 && again.find("int twice") == std::string::npos; ++i) {
    again = outcome(m.Hover(Background(), "main.cc", 4, "twice"));
  }
  EXPECT_NE(again.find("int twice"), std::string::npos) << again;
  EXPECT_EQ(p.starts().size(), 2u) << "started once more, not once per call";

  // Killed while it cannot start: the call says so, with what the server wrote.
  killLast();
  writeFile(broken, "");
  std::string refused;
  // As above, early calls may report the lost connection. The awaited text comes from the call
  // that removes the dead client and then fails to start another.
  for (int i = 0; i < 50 && refused.find("could not be started again") == std::string::npos; ++i) {
    refused = outcome(m.Hover(Background(), "main.cc", 4, "twice"));
  }
  EXPECT_NE(refused.find("the cpp language server stopped"), std::string::npos) << refused;
  EXPECT_NE(refused.find("clangd: cannot open its index"), std::string::npos) << refused;
  fs::remove(broken);
  // The failed restart left no client behind, so this is an ordinary first start.
  EXPECT_NE(outcome(m.Hover(Background(), "main.cc", 4, "twice")).find("int twice"), std::string::npos);
  // The first start, the one after the first kill and this one make three; the refused attempts
  // ended before the wrapper ran.
  EXPECT_EQ(p.starts().size(), 3u);
  m.Close();
}

}  // namespace
}  // namespace qm::lsp
