/*
 * Tests the string matcher and its error texts directly, then the edit, multi-edit and write tools
 * against real files in a temporary directory. The first two tests need no file: they pass text in
 * and compare results. The fixture binds all three tools to the same root, forbidden subdirectory
 * and session temp directory. Its tests then compare replies with file contents, covering
 * failures, encodings, permission bits and previews.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fileutil/encoding/encoding.h"
#include "tool_builtin/builtin_test.h"
#include "tool_builtin/old_string.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

// Each row gives a text, the old and new strings and the expected outcome. An exact match is
// preferred, and only without one do differences in line endings, tabs, trailing blanks or
// read_file line prefixes count as fuzzy matches. Matches do not overlap: "aa" occurs once in
// "aaa", giving "Xa".
TEST(ApplyOldStringEdit, Matching) {
  struct Case {
    const char* name;
    std::string content, oldS, newS;
    bool all;
    std::string want;
    // One counts what was changed, the other what was found. Two copies of "v" without replace-all
    // give 0 and 2, and the content stays as it was.
    int64_t replacements, matches;
    // Describes a replacement that was made, so it is false when two fuzzy matches led to a
    // refusal.
    bool fuzzy;
  } cases[] = {
      {"LF old on CRLF is exact, writes CRLF", "a\r\nb\r\nc\r\n", "a\nb\n", "x\ny\n", false, "x\r\ny\r\nc\r\n", 1, 1,
       false},
      {"found as sent in mixed endings", "a\nb\r\nc\n", "a\n", "z\nw\n", false, "z\nw\nb\r\nc\n", 1, 1, false},
      {"CRLF old on LF is fuzzy, verbatim", "a\nb\n", "a\r\nb\r\n", "x\r\n", false, "x\r\n", 1, 1, true},
      {"tab against four spaces", "\tfoo();\n", "    foo();\n", "    bar();\n", false, "    bar();\n", 1, 1, true},
      {"two spaces against a tab", "\tfoo();\n", "  foo();\n", "x\n", false, "\tfoo();\n", 0, 0, false},
      {"read_file prefixes", "alpha\nbeta\n", "   1→alpha\n   2→beta\n", "gamma\n", false, "gamma\n", 1, 1, true},
      {"aaa holds aa once", "aaa", "aa", "X", false, "Xa", 1, 1, false},
      {"exact wins over fuzzy copy", "foo \nfoo\n", "foo\n", "bar\n", false, "foo \nbar\n", 1, 1, false},
      {"trailing blanks are fuzzy", "x = 1  \ny = 2\t\n", "x = 1\ny = 2\n", "z\n", false, "z\n", 1, 1, true},
      {"no final newline keeps CRLF", "k  \r\nrest\r\n", "k\t", "K", false, "K\r\nrest\r\n", 1, 1, true},
      {"two fuzzy matches", "v \nv \n", "v\n", "w\n", false, "v \nv \n", 0, 2, false},
      {"two fuzzy matches, all", "v \nv \n", "v\n", "w\n", true, "w\nw\n", 2, 2, true},
      {"replace all exact", "a-a-a", "a", "b", true, "b-b-b", 3, 3, false},
      {"two exact", "q q", "q", "r", false, "q q", 0, 2, false},
      {"empty file", "", "x", "y", false, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    const oldStringEditResult r = applyOldStringEdit(c.content, c.oldS, c.newS, c.all);
    EXPECT_EQ(r.content, c.want) << c.name;
    EXPECT_EQ(r.replacements, c.replacements) << c.name;
    EXPECT_EQ(r.matches, c.matches) << c.name;
    EXPECT_EQ(r.fuzzy, c.fuzzy) << c.name;
  }
  const oldStringEditResult fuzzy = applyOldStringEdit("x = 1  \n", "x = 1\n", "y\n", false);
  EXPECT_EQ(fuzzy.receipt.matched, "x = 1  \n");  // the file's former line
}

TEST(OldStringErrors, Texts) {
  EXPECT_EQ(oldStringNotFoundError("/p", "func mian() {\n", "package x\nfunc main() {\n}\n").Message(),
            "old_string not found in /p (nearest line 2: \"func main() {\"). Re-read the current file before "
            "retrying; if several related edits target the same area, combine the final replacements in one "
            "multi_edit call.");
  // No line is near enough here, and the file uses CRLF while old_string has no line break of that
  // kind, so the message speaks of line endings instead.
  EXPECT_EQ(oldStringNotFoundError("/p", "zz top", "za\r\n").Message(),
            "old_string not found in /p. The target file uses CRLF line endings, but edit_file/multi_edit already "
            "tolerate LF-only old_string for CRLF files; check for stale, incomplete, or non-unique context before "
            "retrying.");
  std::string six;
  for (int i = 1; i <= 30; ++i) six += (i % 6 == 3) ? "sep;\n" : "line" + std::to_string(i) + "\n";
  // The line breaks and indentation around "sep;" do not keep its lines from being found. The
  // count of 5 is passed in by the caller, and the final true adds the advice about replace_all.
  EXPECT_EQ(oldStringNotUniqueError("/p", "\n  sep;\n", six, 5, true).Message(),
            "old_string is not unique in /p (5 matches); matching lines include 3, 9, 15, 21, 27; add nearby "
            "unique code, not just repeated separator lines, or set replace_all if every match should change");
  EXPECT_TRUE(oldStringNotUniqueError("/p", "sep;", six + "sep;\n", 6, false)
                  .Message()
                  .find("; matching lines include 3, 9, 15, 21, 27, ...; add") != std::string::npos);
}

class EditToolsTest : public qm::testing::TempDirTest {
 protected:
  // The session temp directory lies beside the work directory, not inside it, so the $TMPDIR
  // preview below depends on the sessionTemp binding and not on the root.
  void SetUp() override {
    w_ = (dir() / "w").string();
    fs::create_directories(w_);
    temp_ = testing::dirTempManager(dir());
    WriterBinding b;
    b.confine.roots = realRoots({w_});
    b.confine.sessionTemp = temp_;
    b.workDir = w_;
    b.forbidRoots = realRoots({w_ + "/secret"});
    edit_ = EditFileTool(b);
    multi_ = MultiEditTool(b);
    write_ = WriteFileTool(b, nullptr);
  }
  // Turns either outcome into one string, with failures marked by "ERR: ", so the tests can
  // compare the whole reply.
  static std::string Out(Result<std::string> r) { return r ? *r : "ERR: " + r.error().Message(); }
  std::string Edit(const std::string& p, const std::string& o, const std::string& n) {
    return Out(edit_.Execute(Context(), nlohmann::json{{"path", p}, {"old_string", o}, {"new_string", n}}.dump()));
  }
  std::string w_;
  sessiontemp::Manager temp_;
  EditFileTool edit_;
  MultiEditTool multi_;
  WriteFileTool write_;
};

TEST_F(EditToolsTest, EditFileResultsAndFailures) {
  const std::string f = w_ + "/a.go";
  // The same line stands at 4 and 9, and both numbers must show up in the refusal.
  WriteFile(f, "one\ntwo\nthree\nx := 1\nfive\nsix\nseven\neight\nx := 1\n");
  EXPECT_EQ(Edit("a.go", "x := 1\n", "y\n"),
            "ERR: old_string is not unique in " + f +
                " (2 matches); matching lines include 4, 9; add nearby unique code, not just repeated separator lines");
  EXPECT_EQ(ReadFile(f), "one\ntwo\nthree\nx := 1\nfive\nsix\nseven\neight\nx := 1\n");
  // The trailing blanks sent do not occur in the file, so the match is fuzzy. The receipt shows
  // "two" as the file had it, not as it was sent.
  EXPECT_EQ(Edit("a.go", "two  \n", "TWO\n"),
            "edited " + f +
                " (fuzzy match)\nActual replacement receipt after write:\n@@ replacement 1 of 1 (1 "
                "occurrence(s), fuzzy match) @@\n-two\n+TWO\n");
  // A file that is really missing gives the system's wording, "no such file or directory"; a
  // forbidden one below gives "file does not exist".
  EXPECT_EQ(Edit("missing.go", "a", "b"),
            "ERR: read " + w_ + "/missing.go: open " + w_ + "/missing.go: no such file or directory");
  EXPECT_EQ(Edit("a.go", "", "b"), "ERR: old_string is required");
  WriteFile(w_ + "/secret/k.txt", "key=1\n");
  const std::string hidden = w_ + "/secret/k.txt";
  // The string "nope" is not in the file and "key" in the preview is, yet both get the same
  // answer, so the reply gives nothing away about the content.
  EXPECT_EQ(Edit(hidden, "nope", "b"), "ERR: read " + hidden + ": open " + hidden + ": file does not exist");
  auto preview =
      edit_.Preview(Context(), nlohmann::json{{"path", hidden}, {"old_string", "key"}, {"new_string", "k"}}.dump());
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().Message(), "read " + hidden + ": open " + hidden + ": file does not exist");
}

TEST_F(EditToolsTest, MultiEditIsAllOrNothing) {
  const std::string f = w_ + "/m.txt";
  const std::string original = "a b a b a b a b a\nend\n";
  WriteFile(f, original);
  auto run = [&](nlohmann::json edits) {
    return Out(multi_.Execute(Context(), nlohmann::json{{"path", "m.txt"}, {"edits", edits}}.dump()));
  };
  // The second step matches text that only the first one produced, so both succeed in memory. The
  // third fails, and the file must still hold the original, without the first two changes.
  const std::string failed = run({{{"old_string", "end"}, {"new_string", "END"}},
                                  {{"old_string", "END"}, {"new_string", "fin"}},
                                  {{"old_string", "absent"}, {"new_string", "x"}}});
  EXPECT_TRUE(failed.starts_with("ERR: edit 3: old_string not found in " + f + ".")) << failed;
  EXPECT_EQ(ReadFile(f), original);
  EXPECT_TRUE(
      run({{{"old_string", "a"}, {"new_string", "A"}}})
          .starts_with("ERR: edit 1: old_string is not unique in " + f + " (5 matches); matching lines include 1;"));
  // Five replacements of "a" and one of "end" make the total of 6.
  const std::string ok = run({{{"old_string", "a"}, {"new_string", "A"}, {"replace_all", true}},
                              {{"old_string", "end"}, {"new_string", "fin"}}});
  EXPECT_TRUE(ok.starts_with("multi_edit " + f + ": 2 edits applied (6 total replacements)\n")) << ok;
  EXPECT_EQ(ReadFile(f), "A b A b A b A b A\nfin\n");
  EXPECT_EQ(run(nlohmann::json::array()), "ERR: edits must not be empty");
  // The number in the message shows that this is caught while applying the steps, not while
  // decoding them.
  EXPECT_EQ(run({{{"old_string", ""}, {"new_string", "x"}}}), "ERR: edit 1: old_string is required");
}

TEST_F(EditToolsTest, EveryEncodingSurvivesAnEdit) {
  // The Chinese characters make the bytes differ between encodings, and the CRLF endings check
  // that line breaks survive as well.
  const std::string before = "第二行 alpha\r\nbeta gamma\r\nlast line here\r\n";
  const std::string after = "第二行 alpha\r\nBETA gamma\r\nlast line here\r\n";
  // The tool is not told the kind, so it has to work it out from the bytes and write back in the
  // same one.
  for (enc::Kind kind : {enc::Kind::UTF8, enc::Kind::UTF8BOM, enc::Kind::UTF16LE, enc::Kind::UTF16BE,
                         enc::Kind::UTF16LENoBOM, enc::Kind::GB18030}) {
    const std::string f = w_ + "/enc" + std::to_string(static_cast<int>(kind)) + ".txt";
    // Mode 0640 differs from the 0644 that writeFileEncoded passes, so the check below proves that
    // an existing file keeps its own bits.
    WriteFile(f, enc::Encode(before, kind), 0640);
    EXPECT_TRUE(Edit(f, "beta", "BETA").starts_with("edited " + f)) << static_cast<int>(kind);
    EXPECT_EQ(ReadFile(f), enc::Encode(after, kind)) << static_cast<int>(kind);
    EXPECT_EQ(qm::testing::FileMode(f), 0640u);
  }
  // Bytes no encoding can decode pass through untouched outside the edit.
  const std::string raw = w_ + "/raw.bin";
  // The three bytes in the middle are not valid UTF-8, and the edit on the next line must leave
  // them alone.
  WriteFile(raw, "keep \xFF\xFE\x80 here\nchange me\n");
  EXPECT_TRUE(Edit(raw, "change me", "changed").starts_with("edited"));
  EXPECT_EQ(ReadFile(raw), "keep \xFF\xFE\x80 here\nchanged\n");
}

TEST_F(EditToolsTest, PreviewsWriteNothingAndResolveLikeTheCall) {
  const std::string f = w_ + "/p.txt";
  WriteFile(f, "old\n");
  // Both times are set far into the past, so even a rewrite with identical content would show up
  // as a newer modification time.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  auto change = edit_.Preview(Context(), R"({"path":"p.txt","old_string":"old","new_string":"new"})");
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_EQ(change->Path, f);
  EXPECT_EQ(change->Kind, "modify");
  EXPECT_EQ(change->NewText, "new\n");
  EXPECT_EQ(ReadFile(f), "old\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);

  // $TMPDIR in the path resolves to the session temp directory. The file does not exist, so the
  // kind is "create", and the preview must not bring it into being.
  auto created = write_.Preview(Context(), R"({"path":"$TMPDIR/new.txt","content":"x"})");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Kind, "create");
  EXPECT_EQ(created->Path, temp_.Dir() + "/new.txt");
  EXPECT_FALSE(fs::exists(temp_.Dir() + "/new.txt"));
  // "mid" is not in the file, so the second step can match only if the preview chains its steps as
  // the real call does.
  auto multi = multi_.Preview(
      Context(),
      R"({"path":"p.txt","edits":[{"old_string":"old","new_string":"mid"},{"old_string":"mid","new_string":"end"}]})");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->NewText, "end\n");
}

}  // namespace
}  // namespace qm::tool::builtin
