#include "path/path.h"

#include <gtest/gtest.h>

namespace qm::path {
namespace {

constexpr auto kWin = PathStyle::Windows;
constexpr auto kPosix = PathStyle::Posix;

struct Pair {
  std::string_view in, want;
};

// Cases that hold for both styles (separators written as the style's own).
const Pair kCommonClean[] = {
    {"abc", "abc"},
    {"abc/def", "abc/def"},
    {".", "."},
    {"..", ".."},
    {"../..", "../.."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    {"", "."},
    {"abc/", "abc"},
    {"./", "."},
    {"../", ".."},
    {"/abc/", "/abc"},
    {"abc//def//ghi", "abc/def/ghi"},
    {"abc//", "abc"},
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"/../abc", "/abc"},
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
};

TEST(CleanTest, Posix) {
  for (const auto& c : kCommonClean) EXPECT_EQ(Clean(c.in, kPosix), c.want) << c.in;
  const Pair posix[] = {
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"a\\b/../c", "c"},
      {"C:\\a\\..\\b", "C:\\a\\..\\b"},
      {"a/../b:/../../c", "../c"},
  };
  for (const auto& c : posix) EXPECT_EQ(Clean(c.in, kPosix), c.want) << c.in;
}

TEST(CleanTest, Windows) {
  for (const auto& c : kCommonClean) {
    EXPECT_EQ(Clean(c.in, kWin), FromSlash(c.want, kWin)) << c.in;
    EXPECT_EQ(Clean(FromSlash(c.in, kWin), kWin), FromSlash(c.want, kWin)) << c.in;
  }
  const Pair win[] = {
      {R"(c:)", R"(c:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(C:\a\..\b)", R"(C:\b)"},
      {R"(C:/a/../b)", R"(C:\b)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(\)", R"(\)"},
      {R"(/)", R"(\)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
      {R"(\\server\share\..\x)", R"(\\server\share\x)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {R"(//abc)", R"(\\abc)"},
      {R"(///abc)", R"(\\\abc)"},
      {R"(//abc//)", R"(\\abc\\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      // Cleaning may not move an element with a colon to the front, where it
      // would read as a drive...
      {R"(a/../c:)", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {R"(a/../c:/a)", R"(.\c:\a)"},
      {R"(a/../../c:)", R"(..\c:)"},
      {R"(foo:bar)", R"(foo:bar)"},
      // ... nor make a device path.
      {R"(/a/../??/a)", R"(\.\??\a)"},
  };
  for (const auto& c : win) EXPECT_EQ(Clean(c.in, kWin), c.want) << c.in;
}

TEST(JoinTest, Posix) {
  struct Case {
    std::initializer_list<std::string_view> elems;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"//", "a"}, "/a"},
      {{"/a", "b"}, "/a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/b", "/c"}, "a/b/c"},
      {{"a/b", "../c"}, "a/c"},
      {{"a", "b", "c"}, "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.elems, kPosix), c.want);
  EXPECT_EQ(Join(std::vector<std::string>{"x", "y"}, kPosix), "x/y");
}

TEST(JoinTest, Windows) {
  struct Case {
    std::initializer_list<std::string_view> elems;
    std::string_view want;
  };
  const Case cases[] = {
      {{R"(directory)", R"(file)"}, R"(directory\file)"},
      {{R"(C:\Windows\)", R"(System32)"}, R"(C:\Windows\System32)"},
      {{R"(C:\Windows\)", R"()"}, R"(C:\Windows)"},
      {{R"(C:\)", R"(Windows)"}, R"(C:\Windows)"},
      {{R"(C:)", R"(a)"}, R"(C:a)"},
      {{R"(C:)", R"(a\b)"}, R"(C:a\b)"},
      {{R"(C:)", R"(a)", R"(b)"}, R"(C:a\b)"},
      {{R"(C:)", R"()", R"(b)"}, R"(C:b)"},
      {{R"(C:)", R"()"}, R"(C:.)"},
      {{R"(C:)", R"(\a)"}, R"(C:\a)"},
      {{R"(C:.)", R"(a)"}, R"(C:a)"},
      {{R"(C:a)", R"(b)", R"(d)"}, R"(C:a\b\d)"},
      {{R"(\\host\share)", R"(foo)"}, R"(\\host\share\foo)"},
      {{R"(//host/share)", R"(foo/bar)"}, R"(\\host\share\foo\bar)"},
      {{R"(\)"}, R"(\)"},
      {{R"(\)", R"(a)"}, R"(\a)"},
      {{R"(\\)", R"(a)", R"(b)"}, R"(\\a\b)"},
      {{R"(\)", R"(\\a\b)", R"(c)"}, R"(\a\b\c)"},  // no UNC path from plain elements
      {{R"(\\a\)", R"(b)", R"(c)"}, R"(\\a\b\c)"},
      {{R"(a:\b\c)", R"(x\..\y:\..\..\z)"}, R"(a:\b\z)"},
      {{R"(\)", R"(??\a)"}, R"(\.\??\a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.elems, kWin), c.want);
}

TEST(IsAbsTest, BothStyles) {
  for (auto [in, want] : {std::pair<std::string_view, bool>{"", false},
                          {"/", true},
                          {"/usr/bin/gcc", true},
                          {"..", false},
                          {"/a/../bb", true},
                          {".", false},
                          {"./", false},
                          {"lala", false},
                          {"C:\\x", false}}) {
    EXPECT_EQ(IsAbs(in, kPosix), want) << in;
  }
  for (auto [in, want] : {std::pair<std::string_view, bool>{R"(C:\)", true},
                          {R"(c\)", false},
                          {R"(c::)", false},
                          {R"(c:)", false},
                          {R"(/)", false},
                          {R"(\)", false},
                          {R"(\Windows)", false},
                          {R"(c:a\b)", false},
                          {R"(c:\a\b)", true},
                          {R"(c:/a/b)", true},
                          {R"(\\host\share)", true},
                          {R"(\\host\share\)", true},
                          {R"(//host/share/foo/bar)", true},
                          {R"(\\?\a\b\c)", true},
                          {R"(\??\a\b\c)", true},
                          {"", false}}) {
    EXPECT_EQ(IsAbs(in, kWin), want) << in;
  }
}

TEST(VolumeNameTest, Windows) {
  const Pair cases[] = {
      {R"(c:/foo/bar)", R"(c:)"},
      {R"(c:)", R"(c:)"},
      {R"(2:)", R"(2:)"},
      {R"()", R"()"},
      {R"(\\\host)", R"(\\\host)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {R"(\\host)", R"(\\host)"},
      {R"(//host/)", R"(\\host\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share/)", R"(\\host\share)"},
      {R"(//host/share//foo///bar////baz)", R"(\\host\share)"},
      {R"(//host/share/foo/../bar)", R"(\\host\share)"},
      {R"(//.)", R"(\\.)"},
      {R"(//./)", R"(\\.\)"},
      {R"(//./NUL)", R"(\\.\NUL)"},
      {R"(//?/NUL)", R"(\\?\NUL)"},
      {R"(/??/NUL)", R"(\??\NUL)"},
      {R"(//./a/b)", R"(\\.\a)"},
      {R"(//./C:/a/b/c)", R"(\\.\C:)"},
      {R"(//./UNC/host/share/a/b/c)", R"(\\.\UNC\host\share)"},
      {R"(//./UNC/host)", R"(\\.\UNC\host)"},
      {R"(//./UNC)", R"(\\.\UNC)"},
      {R"(\\?\x)", R"(\\?\x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeName(c.in, kWin), c.want) << c.in;
  EXPECT_EQ(VolumeName("C:/x", kPosix), "");
}

TEST(ElementsTest, BaseDirExtSplit) {
  struct Case {
    PathStyle style;
    std::string_view in, base, dir;
  };
  const Case cases[] = {
      {kPosix, "", ".", "."},
      {kPosix, ".", ".", "."},
      {kPosix, "/.", ".", "/"},
      {kPosix, "/", "/", "/"},
      {kPosix, "////", "/", "/"},
      {kPosix, "/foo", "foo", "/"},
      {kPosix, "x/", "x", "x"},
      {kPosix, "abc", "abc", "."},
      {kPosix, "abc/def", "def", "abc"},
      {kPosix, "a/b/.x", ".x", "a/b"},
      {kPosix, "a/b/c.", "c.", "a/b"},
      {kPosix, "a\\b", "a\\b", "."},
      {kWin, R"(c:\)", R"(\)", R"(c:\)"},
      {kWin, R"(c:.)", R"(.)", R"(c:.)"},
      {kWin, R"(C:)", R"(\)", R"(C:.)"},
      {kWin, R"(c:\a\b)", R"(b)", R"(c:\a)"},
      {kWin, R"(c:a\b)", R"(b)", R"(c:a)"},
      {kWin, R"(c:a\b\c)", R"(c)", R"(c:a\b)"},
      {kWin, R"(c:/a/b)", R"(b)", R"(c:\a)"},
      {kWin, R"(\\host\share)", R"(\)", R"(\\host\share)"},
      {kWin, R"(\\host\share\)", R"(\)", R"(\\host\share\)"},
      {kWin, R"(\\host\share\a)", R"(a)", R"(\\host\share\)"},
      {kWin, R"(\\host\share\a\b)", R"(b)", R"(\\host\share\a)"},
      {kWin, R"(\\\\)", R"(\)", R"(\\\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in, c.style), c.base) << c.in;
    EXPECT_EQ(Dir(c.in, c.style), c.dir) << c.in;
  }

  EXPECT_EQ(Ext("path.go", kPosix), ".go");
  EXPECT_EQ(Ext("path.pb.go", kPosix), ".go");
  EXPECT_EQ(Ext("a.dir/b", kPosix), "");
  EXPECT_EQ(Ext("a.dir/b.go", kPosix), ".go");
  EXPECT_EQ(Ext("a.dir/", kPosix), "");
  EXPECT_EQ(Ext(R"(a.dir\b)", kPosix), R"(.dir\b)");
  EXPECT_EQ(Ext(R"(a.dir\b)", kWin), "");
  EXPECT_EQ(Ext(R"(C:\x\archive.tar.gz)", kWin), ".gz");

  struct SplitCase {
    PathStyle style;
    std::string_view in, dir, file;
  };
  const SplitCase splits[] = {
      {kPosix, "a/b", "a/", "b"},
      {kPosix, "a/b/", "a/b/", ""},
      {kPosix, "a", "", "a"},
      {kPosix, "/", "/", ""},
      {kWin, R"(c:)", R"(c:)", ""},
      {kWin, R"(c:/foo)", R"(c:/)", "foo"},
      {kWin, R"(c:/foo/bar)", R"(c:/foo/)", "bar"},
      {kWin, R"(//host/share)", R"(//host/share)", ""},
      {kWin, R"(\\host\share\foo)", R"(\\host\share\)", "foo"},
      {kWin, R"(c:file)", R"(c:)", "file"},
  };
  for (const auto& s : splits) {
    const SplitResult r = Split(s.in, s.style);
    EXPECT_EQ(r.dir, s.dir) << s.in;
    EXPECT_EQ(r.file, s.file) << s.in;
  }
}

TEST(RelTest, Posix) {
  struct Case {
    std::string_view base, targ, want;  // "err" for a failure
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/A", "/a", "../a"},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    const auto r = Rel(c.base, c.targ, kPosix);
    if (c.want == "err") {
      ASSERT_FALSE(r.has_value()) << c.base << " " << c.targ;
      EXPECT_EQ(r.error().Message(), fmt::format("Rel: can't make {} relative to {}", c.targ, c.base));
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(RelTest, Windows) {
  struct Case {
    std::string_view base, targ, want;
  };
  const Case cases[] = {
      {R"(C:a\b\c)", R"(C:a/b/d)", R"(..\d)"},
      {R"(C:\Projects)", R"(c:\projects\src)", R"(src)"},
      {R"(C:\Projects)", R"(c:\projects)", R"(.)"},
      {R"(C:\Projects\a\..)", R"(c:\projects)", R"(.)"},
      {R"(\\host\share)", R"(\\host\share\file.txt)", R"(file.txt)"},
      {R"(C:\a\b)", R"(C:\a\c\d)", R"(..\c\d)"},
      {R"(C:\)", R"(D:\)", "err"},
      {R"(C:)", R"(D:)", "err"},
      {R"(\a)", R"(a)", "err"},
      {R"(C:\a)", R"(\a)", "err"},
  };
  for (const auto& c : cases) {
    const auto r = Rel(c.base, c.targ, kWin);
    if (c.want == "err") {
      ASSERT_FALSE(r.has_value()) << c.base << " " << c.targ;
      EXPECT_EQ(r.error().Message(), fmt::format("Rel: can't make {} relative to {}", c.targ, c.base));
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(SlashTest, Conversions) {
  EXPECT_EQ(ToSlash(R"(a\b/c)", kWin), "a/b/c");
  EXPECT_EQ(FromSlash(R"(a\b/c)", kWin), R"(a\b\c)");
  EXPECT_EQ(ToSlash(R"(a\b/c)", kPosix), R"(a\b/c)");
  EXPECT_EQ(FromSlash(R"(a\b/c)", kPosix), R"(a\b/c)");
  EXPECT_EQ(Separator(kWin), '\\');
  EXPECT_TRUE(IsPathSeparator('/', kWin));
  EXPECT_FALSE(IsPathSeparator('\\', kPosix));
}

TEST(HasPrefixPathTest, BothStyles) {
  struct Case {
    PathStyle style;
    std::string_view path, root;
    bool want;
  };
  const Case cases[] = {
      {kPosix, "/a/b", "/a", true},
      {kPosix, "/a", "/a", true},
      {kPosix, "/a/", "/a", true},
      {kPosix, "/ab", "/a", false},
      {kPosix, "/a/../b", "/a", false},
      {kPosix, "/a/b/", "/a/", true},
      {kPosix, "/x", "/", true},
      {kPosix, "/", "/", true},
      {kPosix, "/A/b", "/a", false},  // case-sensitive
      {kPosix, "a", "a/b", false},
      {kPosix, "a/b", ".", true},
      {kPosix, ".", ".", true},
      {kPosix, "..", ".", false},
      {kPosix, "../x", ".", false},
      {kPosix, "..x", ".", true},
      {kPosix, "/x", ".", false},
      {kWin, R"(C:\Users\Me\x)", R"(c:\users\me)", true},
      {kWin, R"(C:/Users/me)", R"(C:\Users\Me\)", true},
      {kWin, R"(C:\Users\Mex)", R"(C:\Users\Me)", false},
      {kWin, R"(D:\x)", R"(C:\)", false},
      {kWin, R"(C:\x)", R"(C:\)", true},
      {kWin, R"(C:\)", R"(C:\)", true},
      {kWin, R"(\\server\share\x)", R"(\\SERVER\share)", true},
      {kWin, R"(\\server\share\..\x)", R"(\\server\share)", true},
      {kWin, R"(\\server\other)", R"(\\server\share)", false},
      {kWin, R"(C:\a\..\..\b)", R"(C:\a)", false},
      {kWin, "C:\\\xc3\x84RGER\\x", "c:\\\xc3\xa4rger", true},
      {kWin, R"(C:x)", R"(.)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasPrefixPath(c.path, c.root, c.style), c.want) << c.path << " in " << c.root;
}

TEST(ComparisonKeyTest, LowerCasesOnlyForWindows) {
  EXPECT_EQ(ComparisonKey(R"(C:/Users/ME/./x/)", kWin), R"(c:\users\me\x)");
  EXPECT_EQ(ComparisonKey("C:\\\xc3\x84\xc3\x96", kWin), "c:\\\xc3\xa4\xc3\xb6");
  EXPECT_EQ(ComparisonKey("C:\\A\xff", kWin), "c:\\a\xff");  // invalid bytes kept, not replaced
  EXPECT_EQ(ComparisonKey("/Users/ME/./x/", kPosix), "/Users/ME/x");
  EXPECT_EQ(ComparisonKey(R"(\\Srv\Share\Dir\..)", kWin), R"(\\srv\share\)");
}

}  // namespace
}  // namespace qm::path
