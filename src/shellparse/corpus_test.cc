// The parser against real shell text nobody here wrote: every script of the
// bash-completion package and every script under /usr/share that starts with
// a bash shebang must parse exactly when bash's own parser accepts it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shellparse/parser.h"
#include "testing/temp_dir.h"

namespace qm::shellparse {
namespace {

namespace fs = std::filesystem;

// Files where our verdict differs from bash's on purpose, with the reason.
// bash runs with extglob on (the completion scripts need it, and the parser
// always reads @( ) and friends as patterns).
const std::map<std::string, std::string> kAcceptedDifferences = {};

// Accepts an interpreter named exactly bash, by path or as an argument: "#!/usr/bin/env bash"
// passes, while "#!/bin/rbash" fails because an "r" stands before the match. A file that can't be
// read yields no bytes and so counts as no script.
bool StartsWithBashShebang(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char buf[128] = {};
  in.read(buf, sizeof buf - 1);
  // A file shorter than the buffer makes the read fail, yet gcount still tells how many bytes
  // arrived.
  std::string head(buf, static_cast<size_t>(in.gcount()));
  if (head.rfind("#!", 0) != 0) return false;
  std::string first = head.substr(0, head.find('\n'));
  // Later matches are tried too: in "#!/opt/bash-5/bin/bash" the first is followed by "-" and only
  // the second has both borders right.
  for (size_t k = first.find("bash"); k != std::string::npos; k = first.find("bash", k + 1)) {
    bool left = k > 0 && (first[k - 1] == '/' || first[k - 1] == ' ');
    bool right = k + 4 == first.size() || first[k + 4] == ' ' || first[k + 4] == '\r';
    if (left && right) return true;
  }
  return false;
}

// Completion scripts are taken whether or not they have a shebang; elsewhere under /usr/share the
// shebang decides. A directory that can't be opened sets ec, so its loop doesn't run.
std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path completion = "/usr/share/bash-completion";
  for (auto it = fs::recursive_directory_iterator(completion, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so links need their own test to keep a script from being
    // listed under two names.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  for (auto it = fs::recursive_directory_iterator("/usr/share", fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The first loop has already listed this tree. Walking it again would repeat paths, and the
    // map of verdicts, keyed by path, would then be smaller than the list, which the tests assert
    // against.
    if (it->path() == completion) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (StartsWithBashShebang(it->path())) out.push_back(it->path());
  }
  return out;
}

// The redirection keeps the shell's "not found" message out of the test output.
bool HaveBash() { return std::system("bash -c true >/dev/null 2>&1") == 0; }

// bash's verdict for every file, one bash -n per file, several at a time
// (starting bash is what costs). A file "parses" when bash exits 0 and
// prints nothing but warnings: bash -n reports errors in [[ ]] on standard
// error without failing.
std::map<std::string, bool> BashVerdicts(const std::vector<fs::path>& files) {
  qm::testing::TempDir dir;
  fs::path list = dir.Path() / "files";
  {
    std::ofstream out(list, std::ios::binary);
    // NUL ends each name, as xargs -0 expects, so blanks and quotes in a path survive.
    for (const auto& f : files) out << f.string() << '\0';
  }
  // The "_" fills $0, so the first file of a batch isn't lost from the loop's arguments. Shell pid
  // plus counter gives each file its own error file, which keeps the eight parallel shells apart.
  // Each output line reads "status errfile path".
  std::string cmd = "cd '" + dir.Path().string() +
                    "' && xargs -0 -P 8 -n 24 bash -c 'n=0; for f; do e=err.$$.$n; n=$((n+1)); "
                    "bash -O extglob -n \"$f\" 2>\"$e\"; echo \"$? $e $f\"; done' _ < files";
  std::map<std::string, bool> verdicts;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty map then fails the callers' size check instead of passing for a set of rejections.
  if (p == nullptr) return verdicts;
  std::string line;
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    line += buf;
    // A line longer than the buffer arrives in pieces, which are gathered until the newline shows
    // up.
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    // The path comes last because it may hold blanks itself: in "0 err.4211.3 /x/a b.sh" a is 1, b
    // is 12, and everything from 13 on is the path.
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    bool ok = line.substr(0, a) == "0";
    std::ifstream err(dir.Path() / line.substr(a + 1, b - a - 1));
    // Runs only while the exit status was 0; the first line that isn't a warning turns the verdict
    // to false.
    for (std::string l; ok && std::getline(err, l);)
      if (!l.empty() && l.find("warning:") == std::string::npos) ok = false;
    verdicts[line.substr(b + 1)] = ok;
    line.clear();
  }
  pclose(p);
  return verdicts;
}

TEST(ParseBashCorpus, AgreesWithBash) {
  if (!HaveBash()) GTEST_SKIP() << "bash not installed";
  if (!fs::exists("/usr/share/bash-completion/bash_completion"))
    GTEST_SKIP() << "the bash-completion package is not installed (scripts/deps-test)";
  auto files = CorpusFiles();
  // A floor on the corpus, so that a walk which finds next to nothing can't pass by having nothing
  // to compare.
  ASSERT_GT(files.size(), 300u);
  auto verdicts = BashVerdicts(files);
  // Every file needs its own verdict: the lookup by operator[] below would quietly read a missing
  // one as "bash rejects it".
  ASSERT_EQ(verdicts.size(), files.size());
  int parsed = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    File file;
    ParseError err;
    bool ours = ParseInto(text, file, err);
    // Counted ahead of the accepted differences, so a file listed there still counts when it
    // parses.
    parsed += ours;
    bool theirs = verdicts[f.string()];
    if (kAcceptedDifferences.count(f.string()) != 0) continue;
    EXPECT_EQ(ours, theirs) << f.string()
                            << (ours ? ": bash rejects it, we accept it"
                                     : ": bash accepts it, we reject it: " + err.Text());
  }
  // Agreement alone would also hold if both sides rejected everything; this demands that most of
  // the evidence is real parses.
  EXPECT_GT(parsed, 300);
}

// Small texts on the edges of the grammar, judged by bash itself.
TEST(ParseBashCorpus, AgreesWithBashOnTrickySnippets) {
  if (!HaveBash()) GTEST_SKIP() << "bash not installed";
  // No expected result stands beside a snippet, since the installed bash supplies it; a new case
  // needs only its text.
  const char* snippets[] = {
      "[[ -f ]]",
      "[[ ]]",
      "[[ a b ]]",
      "[[ -n a b ]]",
      "[[ a == b c ]]",
      "[[ ! ]]",
      "[[ a =~ b c ]]",
      "[[ ( a ) ]]",
      "[[ a < b ]]",
      "[[ a && ]]",
      "[[ a\n]]",
      "[[\na ]]",
      "[[ a &&\nb ]]",
      "[[ a =~ ^(a|b c)$ ]]",
      "[[ ( a ]]",
      "[[ a ) ]]",
      "[[ -q a ]]",
      "[[ -v a ]]",
      "[[ a =~ x]] ]]",
      "[[ a == (b) ]]",
      "[[ $x == ?(a|b) ]]",
      "[[ a =~ b&&c ]]",
      "echo ${}",
      "a=(1) echo",
      "echo a=(1)",
      "a[1 + 2]=x",
      "(( 1 + ))",
      "{ }",
      "f() echo",
      "( )",
      "if then fi",
      "echo $(( 1 + )",
      "echo $((echo a) )",
      "((echo a) )",
      "a & ;",
      "for x in a b; { echo; }",
      "case x in a) echo esac",
      "time",
      "! ! a",
      "!",
      "a | ! b",
      "echo \"${x:-'}\"",
      "declare a[1]=(x)",
      "x=a=(b)",
      "echo }",
      "{ echo; } x",
      "coproc a b",
      "coproc x { y; }",
      "function f ( echo )",
      "function f() echo",
      "f() { :; } >x",
      "echo <(ls)x",
      "!(a)",
      "{ (echo) }",
      "if true; then { :; } fi",
      "while true; do (:) done",
      "{ echo; } }",
      "(( 1 )) }",
      "case a in a) { :; } esac",
      "if (( 1 )) then :; fi",
      "{ :; } ; }",
      "echo ${x%%[<{().[]*}",
      "echo `echo \\`echo a\\``",
      "case x in @(a|b)) ;; esac",
      "a=(\n 1 # c\n 2)",
      "echo a#b #c",
      "echo $'it\\'s'",
      "cat <<EOF\nx\nEOF",
      "for ((;;)); do :; done",
      "select x; do :; done",
      "case x in\nesac",
      "case x in (a) ;; esac",
      "x() ( :; )",
      "a &&\n\nb",
      "a |\n b",
      "a;;",
      ";",
      "a; ;",
      "echo |",
      "| a",
      "&& a",
      "echo >",
      "echo 2>",
      "a=",
      "[[ x ]] && [[ y ]] || z",
      "echo \"$(echo \")\")\"",
      "echo ${x:-$(echo })}",
      "fi",
      "done",
      "then",
      "esac x",
      "in",
      "[[ x =~ a&b ]]",
      "[[ x =~ a;b ]]",
      "[[ x =~ a<b ]]",
      "[[ x =~ a>b ]]",
      "[[ x =~ #a ]]",
      "[[ x =~ a#b ]]",
      "[[ x =~ (a&b;c<d) ]]",
      "[[ x =~ a|&b ]]",
      "[[ x =~ a<(b) ]]",
      "[[ ]] ]]",
      "[[ ! ]] ]]",
      "[[ a ]] ]]",
      "echo \"${ echo hi;}\"",
      "echo \"${|REPLY=x;}\"",
      "echo \"${ echo a; }x\"",
      "echo \"${ { echo; }; }\"",
      "echo $( case x in a) echo;; esac )",
      "echo \\",
      "echo `",
      "a\\\nb",
      "if a; then :; else fi",
  };
  qm::testing::TempDir dir;
  std::vector<fs::path> files;
  for (size_t k = 0; k < std::size(snippets); k++) {
    // The index in the name ties a verdict back to its snippet and keeps the paths distinct.
    files.push_back(dir.Path() / ("s" + std::to_string(k) + ".sh"));
    // The newline added here must match the one given to ParseInto below, or the two parsers would
    // judge different texts; it matters for a snippet such as a trailing backslash.
    qm::testing::WriteFile(files.back(), std::string(snippets[k]) + "\n");
  }
  auto verdicts = BashVerdicts(files);
  ASSERT_EQ(verdicts.size(), files.size());
  for (size_t k = 0; k < std::size(snippets); k++) {
    File file;
    ParseError err;
    bool ours = ParseInto(std::string(snippets[k]) + "\n", file, err);
    // err is filled only on failure, so its text is added only when our parser rejected the
    // snippet.
    EXPECT_EQ(ours, verdicts[files[k].string()]) << "snippet: " << snippets[k] << (ours ? "" : " " + err.Text());
  }
}

}  // namespace
}  // namespace qm::shellparse
