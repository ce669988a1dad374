/*
 * Runs the delete_range tool on real files in a temporary directory and compares the reply and the
 * bytes left on disk. The fixture binds the tool to one writable root that contains a folder
 * closed to reading. Most cases go through a helper that turns success and failure into one
 * string, so a table can hold either. Together the tests cover brace checks, anchor matching, line
 * endings, encodings, file mode and preview.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fileutil/encoding/encoding.h"
#include "testing/temp_dir.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

constexpr const char* kGo = "func a() {\n\tx()\n} // a\nfunc b() {\n\ty()\n} // b\n";

class DeleteRangeTest : public qm::testing::TempDirTest {
 protected:
  // The forbidden folder lies inside the writable root, so a refusal there can come only from the
  // read rule and not from the path being outside.
  void SetUp() override {
    w_ = (dir() / "w").string();
    fs::create_directories(w_ + "/secret");
    WriterBinding b;
    b.confine.roots = realRoots({w_});
    b.workDir = w_;
    b.forbidRoots = realRoots({w_ + "/secret"});
    tool_ = DeleteRangeTool(b);
  }
  // Leaves "inclusive" out of the arguments when it is not given, so those cases test the tool's
  // own default. Errors come back behind "ERR: ".
  std::string Run(const std::string& file, const std::string& start, const std::string& end,
                  std::optional<bool> inclusive = std::nullopt) {
    nlohmann::json a{{"path", file}, {"start_anchor", start}, {"end_anchor", end}};
    if (inclusive) a["inclusive"] = *inclusive;
    auto r = tool_.Execute(Context(), a.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
  std::string w_;
  DeleteRangeTool tool_;
};

TEST_F(DeleteRangeTest, BraceBlocksInGo) {
  const std::string f = w_ + "/a.go";
  struct Case {
    std::string start, end, want;
  } refusals[] = {
      {"} // a", "func b() {",
       "delete_range in " + f +
           " would cut a code block: closing brace at line 3 is deleted but "
           "its opening brace at line 1 is kept. Choose anchors that include the whole block, or use "
           "edit_file/multi_edit with the full exact block"},
      {"func b() {", "\ty()",
       "delete_range in " + f +
           " would cut a code block: opening brace at line 4 is deleted "
           "but its closing brace at line 6 is kept. Choose anchors that include the whole block, "
           "or use edit_file/multi_edit with the full exact block"},
      {"func a() {", "func b() {",
       "end_anchor in " + f +
           " appears to open a code block at line 4; delete_range "
           "would delete that header but leave its closing line 6 outside the range. Use an "
           "end_anchor on the block's closing line, or use edit_file/multi_edit with the full "
           "exact block"},
  };
  WriteFile(f, kGo);
  // All refusals run on the same file without resetting it; the check after the loop would show if
  // one of them had written.
  for (const auto& c : refusals) EXPECT_EQ(Run("a.go", c.start, c.end), "ERR: " + c.want) << c.start;
  EXPECT_EQ(ReadFile(f), kGo);
  EXPECT_FALSE(Run("a.go", "func b() {", "} // b").starts_with("ERR: "));
  EXPECT_EQ(ReadFile(f), "func a() {\n\tx()\n} // a\n");
  WriteFile(f, kGo);
  // A range over both functions holds each pair whole, so it passes and leaves an empty file.
  EXPECT_FALSE(Run("a.go", "func a() {", "} // b").starts_with("ERR: "));
  EXPECT_EQ(ReadFile(f), "");
  // Braces in strings and comments do not count; other files are not checked.
  WriteFile(f, "s := \"{\" /* { */\nx\n// }\n");
  EXPECT_FALSE(Run("a.go", "x", "x").starts_with("ERR: "));
  WriteFile(w_ + "/a.md", "{\nx\n");
  EXPECT_FALSE(Run("a.md", "{", "{").starts_with("ERR: "));
}

TEST_F(DeleteRangeTest, AnchorsIntervalsAndEndings) {
  const std::string f = w_ + "/t.txt";
  // An empty want means success, and the file must then equal after. Otherwise want is the error,
  // with %f standing for the path, and the file must keep its content. In the "a" to "b" row with
  // inclusive false the anchors are neighbours, so the call succeeds and changes nothing.
  struct Case {
    std::string content, start, end;
    std::optional<bool> inclusive;
    std::string want, after;
  } cases[] = {
      {"a\nb\nc\nd\n", "b", "c", std::nullopt, "", "a\nd\n"},
      {"a\nb\nc\nd\n", "b", "b", true, "", "a\nc\nd\n"},
      {"a\nb\nc\nd\n", "a", "d", false, "", "a\nd\n"},
      {"a\nb\nc\n", "a", "b", false, "", "a\nb\nc\n"},
      {"a\nb\nc\n", "b", "b", false,
       "ERR: start_anchor and end_anchor match the same line in %f; with inclusive=false there is nothing between "
       "them to delete",
       ""},
      {"a\nb\n", " a", "b", std::nullopt, "ERR: start_anchor not found in %f", ""},
      {"a\nb\n", "a", "b\n", std::nullopt, "ERR: end_anchor not found in %f", ""},
      {"a\nb\nc\n", "c", "a", std::nullopt, "ERR: start_anchor appears after end_anchor (lines 3 and 1)", ""},
      {"x\r\ny\nz\r\nw\rv\n", "y", "y", std::nullopt, "", "x\r\nz\r\nw\rv\n"},
      {"a\nb\nc", "c", "c", std::nullopt, "", "a\nb"},
      {"a\nb\nc\n", "a", "c", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    WriteFile(f, c.content);
    std::string want = c.want;
    // The temporary path is known only at run time, so it is filled in here.
    if (auto i = want.find("%f"); i != std::string::npos) want.replace(i, 2, f);
    const std::string got = Run("t.txt", c.start, c.end, c.inclusive);
    if (want.empty()) {
      EXPECT_FALSE(got.starts_with("ERR: ")) << c.content << ": " << got;
      EXPECT_EQ(ReadFile(f), c.after) << ::testing::PrintToString(c.content);
    } else {
      EXPECT_EQ(got, want) << c.content;
      EXPECT_EQ(ReadFile(f), c.content);
    }
  }
  std::string six;
  for (int i = 1; i <= 36; ++i) six += (i % 6 == 3 ? "--" : "l" + std::to_string(i)) + "\n";
  WriteFile(f, six);
  EXPECT_EQ(Run("t.txt", "--", "l36"), "ERR: start_anchor is not unique in " + f +
                                           " (matching lines include 3, 9, 15, 21, 27, ...); add nearby unique code, "
                                           "not just repeated separator lines");
  WriteFile(f, "a\nb\n");
  const std::string diff = Run("t.txt", "a", "a");
  EXPECT_NE(diff.find("-a"), std::string::npos) << diff;
}

// The first line holds non-ASCII text, so the encoded bytes really differ between kinds, and the
// CRLF endings must survive as well.
TEST_F(DeleteRangeTest, EveryEncodingSurvives) {
  const std::string before = "第二行 alpha\r\nbeta gamma\r\nlast line here\r\n";
  const std::string after = "第二行 alpha\r\nlast line here\r\n";
  for (enc::Kind kind : {enc::Kind::UTF8, enc::Kind::UTF8BOM, enc::Kind::UTF16LE, enc::Kind::UTF16BE,
                         enc::Kind::UTF16LENoBOM, enc::Kind::GB18030}) {
    const std::string f = w_ + "/enc" + std::to_string(static_cast<int>(kind)) + ".txt";
    // The mode is set explicitly so that the last check can tell whether rewriting the file kept
    // it.
    WriteFile(f, enc::Encode(before, kind), 0640);
    const std::string got = Run(f, "beta gamma", "beta gamma");
    EXPECT_FALSE(got.starts_with("ERR: ")) << static_cast<int>(kind) << ": " << got;
    // Compares raw bytes with a fresh encoding of the expected text, so a lost byte order mark or
    // a switch to another encoding would show.
    EXPECT_EQ(ReadFile(f), enc::Encode(after, kind)) << static_cast<int>(kind);
    EXPECT_EQ(qm::testing::FileMode(f), 0640u);
  }
}

TEST_F(DeleteRangeTest, ForbiddenAndPreview) {
  WriteFile(w_ + "/secret/k.txt", "a\nb\n");
  // The file exists, yet the reply must read as if it did not.
  EXPECT_EQ(Run("secret/k.txt", "a", "b"),
            "ERR: read " + w_ + "/secret/k.txt: open " + w_ + "/secret/k.txt: file does not exist");
  WriteFile(w_ + "/p.txt", "a\nb\nc\n");
  auto c =
      tool_.Preview(Context(), nlohmann::json{{"path", "p.txt"}, {"start_anchor", "b"}, {"end_anchor", "b"}}.dump());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->NewText, "a\nc\n");
  // Preview returned the shortened text above, while the file on disk must still hold all three
  // lines.
  EXPECT_EQ(ReadFile(w_ + "/p.txt"), "a\nb\nc\n");
}

}  // namespace
}  // namespace qm::tool::builtin
