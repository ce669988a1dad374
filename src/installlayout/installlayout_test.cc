/*
 * Tests the reading of an install root, from single strings up to real folders on disk. The first
 * three tests are tables run on text alone: the version name, the relative folder, then the whole
 * pointer, which combines both. The Layout tests build a valid root in a temporary folder and
 * damage one thing at a time, so that each refusal has one cause. Error texts are compared in
 * full, except where the operating system supplies the ending.
 */
#include "installlayout/installlayout.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::installlayout {
namespace {

namespace fs = std::filesystem;
using qm::testing::HasMessage;
using qm::testing::IsOk;

// The valid pointer that other cases start from. Its activeDir must be "versions/" plus its
// activeVersion, so changing one of them means changing the other.
constexpr const char* kGood = R"({"schemaVersion":1,"activeVersion":"v2.9.0","activeDir":"versions/v2.9.0"})";

// Makes the parent folders first, because an ofstream does not create them. An existing file is
// replaced, and binary mode keeps the bytes as given.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A valid name has a lower-case "v" and two to four numbers: "v2" has too few and "v1.2.3.4.5" too
// many. Blanks around the name are tolerated, blanks inside it are not.
TEST(VersionName, PatternTable) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"v2.9", true},         {"v2.9.0.1", true},    {"v2.9.0-beta.1", true}, {"  v2.9.0  ", true},
      {"v2", false},          {"v1.2.3.4.5", false}, {"2.9.0", false},        {"V2.9.0", false},
      {"v2.9.0-a..b", false}, {"v2.9/0", false},     {"v2.9.0-é", false},     {"v2.9.0 x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateVersionName(c.name).has_value(), c.ok) << c.name;
  }
  // Only blanks count as empty, not as invalid, so trimming has to come before the pattern check.
  EXPECT_THAT(ValidateVersionName("   "), HasMessage("installlayout: activeVersion is empty"));
  // The message quotes the trimmed name: " v2 " is reported as "v2".
  EXPECT_THAT(ValidateVersionName(" v2 "), HasMessage("installlayout: activeVersion \"v2\" is invalid"));
}

// The expected texts also fix the order of the checks. "versions/v2.9.0/../v2.8.0" differs from
// the wanted folder too, yet it must be reported as traversal, so that check comes before the
// comparison.
TEST(ActiveDirRelative, SeparatorsTraversalAndExactName) {
  struct Case {
    const char* dir;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"versions/v2.9.0", nullptr},
      {"versions\\v2.9.0", nullptr},
      {"versions/v2.9.0/", "installlayout: activeDir \"versions/v2.9.0/\" must equal \"versions/v2.9.0\""},
      {"./versions/v2.9.0", "installlayout: activeDir \"./versions/v2.9.0\" must equal \"versions/v2.9.0\""},
      {"versions/v2.9.0/../v2.8.0", "installlayout: activeDir must not contain path traversal"},
      {"..", "installlayout: activeDir must not contain path traversal"},
      {"/versions/v2.9.0", "installlayout: activeDir must not contain path traversal"},
      {"C:\\versions\\v2.9.0", "installlayout: activeDir must be relative"},
      {"\\\\server\\share\\v2.9.0", "installlayout: activeDir must be relative"},
      {"  ", "installlayout: activeDir is empty"},
  };
  for (const auto& c : cases) {
    auto r = ValidateActiveDirRelative("v2.9.0", c.dir);
    if (c.err) {
      EXPECT_THAT(r, HasMessage(c.err)) << c.dir;
    } else {
      EXPECT_THAT(r, IsOk()) << c.dir;
    }
  }
}

// Member names match in any case and white space may follow the value, but an unknown member, a
// second value or a schema other than 1 is refused. The 100 nested arrays must end in an error
// instead of deep recursion.
TEST(DecodeCurrent, StrictFormTable) {
  struct Case {
    std::string data;
    const char* err;
  } cases[] = {
      {kGood, nullptr},
      {std::string(kGood) + "\n  ", nullptr},
      {R"({"SCHEMAVERSION":1,"activeversion":"v2.9.0","ActiveDir":"versions\\v2.9.0"})", nullptr},
      {R"({"schemaVersion":1,"activeVersion":"v2.9.0","activeDir":"versions/v2.9.0","x":1})",
       "installlayout: decode current.json: json: unknown field \"x\""},
      {std::string(kGood) + kGood, "installlayout: decode current.json: trailing JSON value"},
      {R"({"schemaVersion":2,"activeVersion":"v2.9.0","activeDir":"versions/v2.9.0"})",
       "installlayout: current.json schema 2 is unsupported"},
      {R"({"schemaVersion":"1","activeVersion":"v2.9.0","activeDir":"versions/v2.9.0"})",
       "installlayout: decode current.json: json: cannot unmarshal string into Go struct field "
       "CurrentPointer.schemaVersion of type int"},
      {R"({"schemaVersion":1,"activeVersion":"v2","activeDir":"versions/v2"})",
       "installlayout: activeVersion \"v2\" is invalid"},
      {std::string(100, '[') + std::string(100, ']'), "installlayout: decode current.json: nesting too deep"},
  };
  for (const auto& c : cases) {
    auto r = DecodeCurrent(c.data);
    if (c.err) {
      EXPECT_THAT(r, HasMessage(c.err)) << c.data;
    } else {
      ASSERT_THAT(r, IsOk()) << c.data;
      // Each accepted row names v2.9.0, so one expected value serves them all.
      EXPECT_EQ(r->ActiveVersion, "v2.9.0");
    }
  }
}

class Layout : public qm::testing::TempDirTest {
 protected:
  fs::path root() const { return dir() / "root"; }
  // Can be called again in a test to put back a pointer that was removed or changed.
  void install(std::string_view pointer = kGood) {
    fs::create_directories(root() / "versions" / "v2.9.0");
    writeFile(root() / "current.json", pointer);
    writeFile(root() / "versions" / "v2.9.0" / "quillmot-kestry.exe", "exe");
  }
};

TEST_F(Layout, ResolveWalksUpToTheRootOrStaysAtThePortableFolder) {
  install();
  const std::string exe = (root() / "versions" / "v2.9.0" / "quillmot-kestry.exe").string();
  EXPECT_EQ(ResolveInstallRoot(exe).value(), root().string());
  // The "versions" rule finds the root before its pointer is read.
  fs::remove(root() / "current.json");
  EXPECT_EQ(ResolveInstallRoot(exe).value(), root().string());
  // Executable in the root itself.
  install();
  writeFile(root() / "quillmot-kestry.exe", "exe");
  EXPECT_EQ(ResolveInstallRoot((root() / "quillmot-kestry.exe").string()).value(), root().string());
  // A portable copy: no pointer anywhere above.
  writeFile(dir() / "portable" / "bin" / "app.exe", "exe");
  EXPECT_EQ(ResolveInstallRoot((dir() / "portable" / "bin" / "app.exe").string()).value(),
            (dir() / "portable" / "bin").string());
  // An invalid pointer makes the walk continue above it.
  writeFile(dir() / "portable" / "current.json", R"({"schemaVersion":2})");
  // The start is a folder this time, and the schema 2 pointer above it does not count, so the
  // folder itself is the answer.
  EXPECT_EQ(ResolveInstallRoot((dir() / "portable" / "bin").string()).value(), (dir() / "portable" / "bin").string());
  // A start that does not exist is an error; it does not fall back to its own folder.
  EXPECT_FALSE(ResolveInstallRoot((dir() / "missing").string()));
}

TEST_F(Layout, ReadCurrentRefusesLinksAndRelativeRoots) {
  install();
  // Shows that the untouched layout is accepted, so the refusals below come from the change made
  // before each.
  ASSERT_THAT(ReadCurrent(root().string()), IsOk());
  EXPECT_THAT(ReadCurrent("relative/root"), HasMessage("installlayout: install root must be absolute"));
  EXPECT_THAT(ReadCurrent(""), HasMessage("installlayout: install root is empty"));
  // The link leads to a fully valid root; being a link is the only thing wrong with it.
  fs::create_directory_symlink(root(), dir() / "link");
  EXPECT_THAT(ReadCurrent((dir() / "link").string()),
              HasMessage("installlayout: install root must be a real directory"));

  // The active folder as a link.
  fs::rename(root() / "versions" / "v2.9.0", root() / "versions" / "real");
  // The pointer still names versions/v2.9.0 and the link leads to a real folder, so a check that
  // followed links would accept it.
  fs::create_directory_symlink(root() / "versions" / "real", root() / "versions" / "v2.9.0");
  EXPECT_THAT(ReadCurrent(root().string()), HasMessage("installlayout: active version path is not a real directory"));

  // The versions folder as a link.
  fs::remove(root() / "versions" / "v2.9.0");
  fs::rename(root() / "versions", dir() / "elsewhere");
  // The version folder gets its real name back, which leaves "versions" as the only link on the
  // path.
  fs::rename(dir() / "elsewhere" / "real", dir() / "elsewhere" / "v2.9.0");
  fs::create_directory_symlink(dir() / "elsewhere", root() / "versions");
  EXPECT_THAT(ReadCurrent(root().string()), HasMessage("installlayout: symlink component \"versions\" is not allowed"));

  // Removes the link, not the folder it leads to. The pointer is still valid but its folder is
  // gone.
  fs::remove(root() / "versions");
  auto missing = ReadCurrent(root().string());
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest of the message is not fixed here.
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("installlayout: active version directory: "));
}

}  // namespace
}  // namespace qm::installlayout
