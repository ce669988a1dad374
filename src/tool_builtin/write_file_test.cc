/*
 * Exercises the file-writing tool inside a temporary folder, and the text rendering of replacement
 * receipts. The fixture binds the tool to one writable root and records each call of its callback,
 * so a test can compare the returned message, the bytes and mode on disk, and the prior text that
 * was handed over. The receipt tests work on strings alone and need neither the fixture nor the
 * disk.
 */
#include "tool_builtin/write_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include "fileutil/encoding/encoding.h"

#include "tool_builtin/builtin_test.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

struct Receipt {
  std::string path;
  bool existed;
  std::string prior;
};

class WriteFileTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The writable root is a subfolder, which leaves dir() itself as a place outside the root
    // where refusals can be tested.
    w_ = (dir() / "w").string();
    fs::create_directories(w_);
    temp_ = testing::dirTempManager(dir());
    WriterBinding b;
    b.confine.roots = realRoots({w_});
    b.confine.sessionTemp = temp_;
    b.workDir = w_;
    tool_ = WriteFileTool(b, [this](const std::string& p, bool existed, std::string_view prior) {
      // The prior text arrives as a view, so it is copied to stay valid after the callback
      // returns.
      receipts_.push_back({p, existed, std::string(prior)});
    });
  }
  std::string Write(const std::string& p, const std::string& content) {
    nlohmann::json args{{"path", p}, {"content", content}};
    auto r = tool_.Execute(Context(), args.dump());
    // Failures are folded into the returned string behind "ERR: ", so one string comparison covers
    // both outcomes.
    return r ? *r : "ERR: " + r.error().Message();
  }
  std::string w_;
  sessiontemp::Manager temp_;
  WriteFileTool tool_;
  std::vector<Receipt> receipts_;
};

TEST_F(WriteFileTest, WritesOnceAndKeepsEncodingAndMode) {
  const std::string f = w_ + "/a/b/c.txt";
  EXPECT_EQ(Write("a/b/c.txt", "hi"), "wrote 2 bytes to " + f);
  EXPECT_EQ(ReadFile(f), "hi");
  EXPECT_EQ(qm::testing::FileMode(w_ + "/a"), 0755u);
  EXPECT_EQ(qm::testing::FileMode(f), 0644u);
  ASSERT_EQ(receipts_.size(), 1u);
  EXPECT_FALSE(receipts_[0].existed);

  // Backdating the file makes a rewrite visible: had the second Write touched it, the modification
  // time would no longer be 1000000.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  EXPECT_EQ(Write(f, "hi"), f + " already contains the exact content; no changes made");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(receipts_.size(), 1u);

  const std::string u16 = w_ + "/u16.txt";
  // Mode 0600 differs from the 0644 a new file gets above, so the later mode check shows that
  // overwriting keeps the existing mode.
  WriteFile(u16, enc::Encode("old\n", enc::Kind::UTF16LE), 0600);
  // The count is of the UTF-8 argument (n 1, é 2, line feed 1, so 4), not of the UTF-16 bytes
  // stored.
  EXPECT_EQ(Write("u16.txt", "né\n"), "wrote 4 bytes to " + u16);
  EXPECT_EQ(ReadFile(u16), enc::Encode("né\n", enc::Kind::UTF16LE));
  EXPECT_EQ(qm::testing::FileMode(u16), 0600u);
  ASSERT_EQ(receipts_.size(), 2u);
  EXPECT_TRUE(receipts_[1].existed);
  EXPECT_EQ(receipts_[1].prior, "old\n");

  EXPECT_EQ(Write("empty.txt", ""), "wrote 0 bytes to " + w_ + "/empty.txt");
}

TEST_F(WriteFileTest, ConfinementAndScratchFolder) {
  const std::string outside = (dir() / "elsewhere.txt").string();
  const std::string refused = Write(outside, "x");
  EXPECT_TRUE(refused.starts_with("ERR: path \"" + outside + "\" is outside the writable roots")) << refused;
  EXPECT_FALSE(fs::exists(outside));
  const std::string scratch = Write("$TMPDIR/scratch.txt", "x");
  EXPECT_EQ(scratch, "wrote 1 bytes to " + temp_.Dir() + "/scratch.txt");
  EXPECT_EQ(Write("", "x"), "ERR: path is required");
  // A relative path starts at the work folder, so two steps up leave the root.
  EXPECT_NE(Write("../../escape.txt", "x").find("is outside the writable roots"), std::string::npos);
}

TEST(PostWriteReceipts, Rendering) {
  EXPECT_EQ(renderPostWriteReceipts({{"old\n", "new\n", 1, false}}),
            "@@ replacement 1 of 1 (1 occurrence(s)) @@\n-old\n+new\n");
  // The blank line inside the old text keeps its own "-" row, an empty new text shows as
  // "<empty>", and a count of 0 is rendered as 1.
  EXPECT_EQ(renderPostWriteReceipts({{"a\n\nb", "", 0, false}}),
            "@@ replacement 1 of 1 (1 occurrence(s)) @@\n-a\n-\n-b\n+<empty>\n");
  EXPECT_EQ(renderPostWriteReceipts({{"x", "y", 3, true}}),
            "@@ replacement 1 of 1 (3 occurrence(s), fuzzy match, first matched sample shown) @@\n-x\n+y\n");
  std::vector<editReplacementReceipt> five;
  // Only the fifth receipt is fuzzy. The first and last are printed and 5 - 2 = 3 are reported as
  // omitted; with a count of 1 the fuzzy note does not mention a sample.
  for (int i = 1; i <= 5; ++i) five.push_back({"m" + std::to_string(i), "r" + std::to_string(i), 1, i == 5});
  EXPECT_EQ(renderPostWriteReceipts(five),
            "@@ replacement 1 of 5 (1 occurrence(s)) @@\n-m1\n+r1\n\n…[3 intermediate replacement receipt(s) "
            "omitted]…\n\n@@ replacement 5 of 5 (1 occurrence(s), fuzzy match) @@\n-m5\n+r5\n");

  std::string big;
  while (big.size() < 10000) big += "é";  // two bytes each: a cut could split one
  const std::string one = renderPostWriteReceipts({{big, "z", 1, false}});
  // Adding 2 skips the line feed and the "-", so the span starts at its first byte and ends before
  // the "+" row.
  const size_t minus = one.find("\n-") + 2;
  const std::string span = one.substr(minus, one.find("\n+") - minus);
  EXPECT_LE(span.size(), 896u + 2);  // the marker's own line feeds become span lines
  EXPECT_NE(span.find("…[replacement span truncated]…"), std::string::npos);
  EXPECT_LE(clipUTF8HeadTail(big, 896, "\n…[replacement span truncated]…\n").size(), 896u);
  // With a one-byte marker a limit of 7 leaves six bytes; halves of three would cut a two-byte
  // character, so the result may have to be shorter than the limit.
  for (size_t limit : {896u, 333u, 7u}) {
    const std::string c = clipUTF8HeadTail(big, static_cast<int64_t>(limit), "|");
    EXPECT_LE(c.size(), limit);
    EXPECT_EQ(c.find("\xC3|"), std::string::npos);  // the head never ends mid-character
    EXPECT_EQ(c.substr(c.find('|') + 1).find_first_not_of("\xC3\xA9"), std::string::npos);
    EXPECT_NE(static_cast<unsigned char>(c[c.find('|') + 1]), 0xA9);  // the tail starts on a character
  }

  // Four spans clipped to 896 bytes would still total 3584, so this input needs the overall cap of
  // 2048 as well as the cap per span.
  std::vector<editReplacementReceipt> wide{{std::string(3000, 'a'), std::string(3000, 'b'), 1, false},
                                           {std::string(3000, 'c'), std::string(3000, 'd'), 1, false}};
  const std::string capped = renderPostWriteReceipts(wide);
  EXPECT_LE(capped.size(), 2048u);
  EXPECT_EQ(withActualPostWriteReceipts("done", {}), "done");
  EXPECT_TRUE(withActualPostWriteReceipts("done", {{"a", "b", 1, false}})
                  .starts_with("done\nActual replacement receipt after write:\n@@ replacement 1 of 1"));
}

}  // namespace
}  // namespace qm::tool::builtin
