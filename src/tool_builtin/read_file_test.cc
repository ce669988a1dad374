#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fileutil/encoding/encoding.h"
#include "secrets/secrets.h"
#include "tool_builtin/builtin_test.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

class ReadFileTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    paths_ = std::make_shared<PathResolver>();
    tool_ = ReadFileTool(ReaderBinding{dir().string(), paths_, realRoots({(dir() / "forbidden").string()})}, nullptr);
  }
  Result<std::string> Read(const std::string& args) { return tool_.Execute(Context(), args); }
  std::string Ok(const std::string& args) {
    auto r = Read(args);
    EXPECT_TRUE(r.has_value()) << args << ": " << r.error().Message();
    return r ? *r : std::string();
  }
  std::string Err(const std::string& args) {
    auto r = Read(args);
    EXPECT_FALSE(r.has_value()) << args;
    return r ? std::string() : r.error().Message();
  }
  PathResolverPtr paths_;
  ReadFileTool tool_;
};

std::string Lines(int n, const char* eol = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "L" + std::to_string(i) + eol;
  return s;
}

TEST_F(ReadFileTest, PagesAndTrailers) {
  WriteFile(dir() / "150.txt", Lines(150));
  WriteFile(dir() / "3.txt", Lines(3, "\r\n"));
  WriteFile(dir() / "empty.txt", "");
  WriteFile(dir() / "nl.txt", "\n");
  const std::string whole = Ok(R"({"path":"150.txt"})");
  EXPECT_TRUE(whole.starts_with("  1→L1\n")) << whole.substr(0, 20);
  EXPECT_NE(whole.find("\n 10→L10\n"), std::string::npos);
  EXPECT_TRUE(whole.ends_with("150→L150\n"));
  const std::string page = Ok(R"({"path":"150.txt","limit":100})");
  EXPECT_TRUE(page.starts_with("  1→L1\n"));
  EXPECT_TRUE(page.ends_with("100→L100\n\n[more lines below; pass offset=100 to continue]\n"))
      << page.substr(page.size() - 80);
  EXPECT_EQ(Ok(R"({"path":"150.txt","offset":148,"limit":0})"), "149→L149\n150→L150\n");
  EXPECT_EQ(Ok(R"({"path":"3.txt","offset":-4,"limit":3})"), "1→L1\n2→L2\n3→L3\n");  // exactly limit: no trailer
  EXPECT_EQ(Ok(R"({"path":"3.txt","offset":3})"), "(offset 3 is past EOF — file has 3 lines)");
  EXPECT_EQ(Ok(R"({"path":"3.txt","offset":5})"), "(offset 5 is past EOF — file has 3 lines)");
  EXPECT_EQ(Ok(R"({"path":"empty.txt"})"), "(empty file)");
  EXPECT_EQ(Ok(R"({"path":"nl.txt"})"), "1→\n");
}

TEST_F(ReadFileTest, EncodingsAsText) {
  namespace enc = fileutil::encoding;
  const std::string text = "第二行 line\nsecond ü\n";
  struct Case {
    const char* name;
    enc::Kind kind;
  } cases[] = {{"bom8.txt", enc::Kind::UTF8BOM},
               {"le.txt", enc::Kind::UTF16LE},
               {"be.txt", enc::Kind::UTF16BE},
               {"le-nobom.txt", enc::Kind::UTF16LENoBOM},
               {"gb.txt", enc::Kind::GB18030}};
  for (const auto& c : cases) {
    WriteFile(dir() / c.name, enc::Encode(text, c.kind));
    EXPECT_EQ(Ok(std::string(R"({"path":")") + c.name + "\"}"), "1→第二行 line\n2→second ü\n") << c.name;
  }
}

TEST_F(ReadFileTest, Refusals) {
  WriteFile(dir() / "pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const std::string png = (dir() / "pic.png").string();
  EXPECT_EQ(Err(R"({"path":"pic.png"})"),
            png + " is a PNG image; read_file reads text. Reference it as @" + png +
                " — a model that reads images receives the picture itself, and one that cannot delegates with "
                "read_only_task");
  WriteFile(dir() / "bin.dat", std::string("ab\0cd", 5));
  EXPECT_EQ(Err(R"({"path":"bin.dat"})"),
            "binary file " + (dir() / "bin.dat").string() + " (NUL byte detected); use `bash hexdump` or another tool");
  std::string late(9000, 'a');
  late += std::string("\0", 1);
  WriteFile(dir() / "late.txt", late);
  EXPECT_TRUE(Ok(R"({"path":"late.txt"})").starts_with("1→aaaa"));

  fs::create_directories(dir() / "sub");
  EXPECT_EQ(Err(R"({"path":"sub"})"),
            (dir() / "sub").string() +
                " is a directory, not a file — use the ls tool to list it, or read a specific file inside it");
  const std::string missing = (dir() / "missing.txt").string();
  EXPECT_EQ(Err(R"({"path":"missing.txt"})"), "read " + missing + ": open " + missing + ": no such file or directory");

  WriteFile(dir() / "forbidden" / "a.txt", "secret\n");
  EXPECT_EQ(Err(R"({"path":"forbidden/a.txt"})"),
            "open " + (dir() / "forbidden" / "a.txt").string() + ": file does not exist");
  WriteFile(dir() / ".env", "KEY=1\n");
  EXPECT_EQ(Ok(R"({"path":".env"})"), "1→KEY=1\n");
  secrets::SetProtectSensitiveFiles(true);
  EXPECT_EQ(Err(R"({"path":".env"})"), "open " + (dir() / ".env").string() + ": file does not exist");
  secrets::SetProtectSensitiveFiles(false);

  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0644), 0);
  EXPECT_NE(Err(R"({"path":"fifo"})").find("not a regular file"), std::string::npos);

  EXPECT_EQ(Err(R"({"offset":1})"), "path is required");
  EXPECT_EQ(Err(R"({"path":"a","offset":"x"})"),
            "invalid args: json: cannot unmarshal string into Go struct field readFileArgs.offset of type int");
  EXPECT_TRUE(Err("[1]").starts_with("invalid args: json: cannot unmarshal array"));
}

TEST_F(ReadFileTest, LineLengthLimit) {
  WriteFile(dir() / "ok.txt", std::string(1048575, 'x') + "\n");
  EXPECT_TRUE(Ok(R"({"path":"ok.txt"})").starts_with("1→xxx"));
  WriteFile(dir() / "long.txt", std::string(1048576, 'x') + "\nnext\n");
  EXPECT_EQ(Err(R"({"path":"long.txt"})"), "scan: bufio.Scanner: token too long");
}

TEST_F(ReadFileTest, FolderReferencesNeverShowTheirFolder) {
  const fs::path outside = dir() / "outside-tree";
  WriteFile(outside / "src" / "main.go", "package main\n");
  WriteFile(outside / "img.gif", std::string("GIF89a\0\0", 8));
  paths_->RegisterReadRoot("ref/abc", outside.string());
  EXPECT_EQ(Ok(R"({"path":"@ref/abc/src/main.go"})"), "1→package main\n");
  const std::string gone = Err(R"({"path":"ref/abc/src/gone.go"})");
  EXPECT_EQ(gone, "read ref/abc/src/gone.go: open ref/abc/src/gone.go: no such file or directory");
  EXPECT_NE(Err(R"({"path":"ref/abc/img.gif"})").find("ref/abc/img.gif is a GIF image"), std::string::npos);
  EXPECT_EQ(tool_.ReadTarget(R"({"path":"ref/abc/src/main.go"})"), (outside / "src" / "main.go").string());
  EXPECT_EQ(tool_.ReadTarget("nope"), "");
}

}  // namespace
}  // namespace qm::tool::builtin
