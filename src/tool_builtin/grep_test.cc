/*
 * Runs the grep tool and its native engine on small trees built in a temporary folder and compares
 * the output text exactly. Most tests go through Execute by way of the fixture's helpers; those
 * that vary the worker count or need the raw lines call runNative on a resolved path. Ripgrep is
 * covered by shell scripts that record whether and how they were started, and by the real program
 * where it is installed. The switch for protecting sensitive files outlives a single test, so a
 * test that turns it on turns it off again before it ends.
 */
#include "tool_builtin/grep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "fileutil/encoding/encoding.h"
#include "platform/env.h"
#include "secrets/secrets.h"
#include "tool_builtin/builtin_test.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;
using qm::testing::WriteFile;

// The workspace is a subfolder of the temporary folder, which leaves room beside it for things
// that a search of the workspace must not meet, such as fake programs, their logs and outside
// reference folders.
class GrepTest : public qm::testing::TempDirTest {
 protected:
  // A new resolver for each test keeps read roots registered by one test out of the next.
  void SetUp() override {
    w_ = (dir() / "w").string();
    fs::create_directories(w_);
    paths_ = std::make_shared<PathResolver>();
  }
  // An empty rg selects the native engine. The tool shares the fixture's resolver, so a root
  // registered after the tool was built is still seen by it.
  GrepTool Tool(std::string rg = "", std::vector<std::string> forbid = {}) {
    return GrepTool(GrepBinding{ReaderBinding{w_, paths_, realRoots(forbid)}, std::move(rg), sandbox::Spec{},
                                sessiontemp::Manager()});
  }
  // Takes the tool by value because Execute is not const while the tests hold const tools. Success
  // and failure both come back as one string, with errors marked by "ERR: ", so a single
  // comparison covers either outcome.
  std::string Grep(GrepTool t, const std::string& args, const Context& ctx = Context()) {
    auto r = t.Execute(ctx, args);
    return r ? *r : "ERR: " + r.error().Message();
  }
  std::string w_;
  PathResolverPtr paths_;
};

TEST_F(GrepTest, NativeFiltersAndEncodings) {
  // The ignore file names only gen/, yet .hidden and vendor are expected to be passed over as
  // well, so those two rest on the engine's own rules.
  WriteFile(w_ + "/.gitignore", "gen/\n");
  fs::create_directories(w_ + "/.git");
  WriteFile(w_ + "/a.go", "package a // needle\n");
  WriteFile(w_ + "/internal/x/b_test.go", "needle in test\r\n");
  WriteFile(w_ + "/internal/x/b.go", "needle plain\n");
  WriteFile(w_ + "/gen/c.go", "needle generated\n");
  WriteFile(w_ + "/.hidden/d.go", "needle hidden\n");
  WriteFile(w_ + "/vendor/e.go", "needle vendored\n");
  WriteFile(w_ + "/u16.txt", enc::Encode("one\nneedle sixteen\n", enc::Kind::UTF16LE));
  WriteFile(w_ + "/u16nobom.txt", enc::Encode("one two three\nneedle sixteen\n", enc::Kind::UTF16LENoBOM));
  WriteFile(w_ + "/gb.txt", enc::Encode("中文 needle\n", enc::Kind::GB18030));
  WriteFile(w_ + "/bin.dat", std::string("needle\0", 7));
  WriteFile(w_ + "/late.txt", std::string(9000, 'a') + "\nneedle early\nx\0y needle\nneedle after\n");
  WriteFile(w_ + "/bom.txt", "\xEF\xBB\xBFneedle at start\n");
  const GrepTool t = Tool();
  // Results come in path order, byte by byte: b.go precedes b_test.go because '.' (0x2E) sorts
  // before '_' (0x5F). The "\r" of the CRLF file is not part of the reported line.
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","glob":"*.go"})"), w_ + "/a.go:1:package a // needle\n" + w_ +
                                                                  "/internal/x/b.go:1:needle plain\n" + w_ +
                                                                  "/internal/x/b_test.go:1:needle in test");
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","glob":"internal/**/*_test.go"})"),
            w_ + "/internal/x/b_test.go:1:needle in test");
  // Naming the file also gets past the ignore rule: gen/ is ignored in a walk, but gen/c.go is
  // still searched here.
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","path":"gen/c.go","glob":"*.txt"})"),
            w_ + "/gen/c.go:1:needle generated");  // a file is searched whatever the glob
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","glob":"*.txt"})"),
            w_ + "/bom.txt:1:\xEF\xBB\xBFneedle at start\n" + w_ + "/gb.txt:1:中文 needle\n" + w_ +
                "/late.txt:2:needle early\n" + w_ + "/u16.txt:2:needle sixteen");
  EXPECT_EQ(Grep(t, R"({"pattern":"^needle","path":"bom.txt"})"), "(no matches)");
  EXPECT_EQ(Grep(t, R"({"pattern":"sixteen$","path":"internal/x/b_test.go"})"), "(no matches)");
  // "$" matches right after "test" although the file has "\r\n" there, so the "\r" must be gone
  // before the pattern is tried.
  EXPECT_EQ(Grep(t, R"({"pattern":"test$","path":"internal/x/b_test.go"})"),
            w_ + "/internal/x/b_test.go:1:needle in test");
}

TEST_F(GrepTest, CapsTimeoutsAndErrors) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "hit\n";
  WriteFile(w_ + "/200.txt", many);
  // Each line is 4 bytes, so dropping the first 4 leaves exactly 199 matches, one below the cap.
  WriteFile(w_ + "/199.txt", many.substr(4));
  const GrepTool t = Tool();
  // The note appears as soon as the 200th match is reached, even though this file has no further
  // match to leave out; 199 matches end without it.
  EXPECT_TRUE(
      Grep(t, R"({"pattern":"hit","path":"200.txt"})").ends_with("200.txt:200:hit\n... (truncated at 200 matches)"));
  EXPECT_TRUE(Grep(t, R"({"pattern":"hit","path":"199.txt"})").ends_with("199.txt:199:hit"));
  // This context has expired before the search begins. The message still says 30s, so that figure
  // does not come from the context's own timeout of zero. Running out of time is reported as a
  // result, not as an error.
  auto [expired, cancel] = WithTimeout(Context(), std::chrono::seconds(0));
  EXPECT_EQ(Grep(t, R"({"pattern":"nothing"})", expired),
            "(no matches); timed out after 30s — narrow the path/pattern or raise timeout_seconds");
  cancel();
  EXPECT_TRUE(Grep(t, R"({"pattern":"a("})").starts_with("ERR: invalid pattern: missing ): a("));
  // The spaces before "!" must not hide the exclusion from the check.
  EXPECT_EQ(Grep(t, R"({"pattern":"x","glob":"  !*.go"})"), "ERR: glob must select files, not exclude them");
  EXPECT_EQ(Grep(t, R"({"path":"x"})"), "ERR: pattern is required");
  EXPECT_EQ(Grep(t, R"({"pattern":"x","path":"nope"})"),
            "ERR: grep " + w_ + "/nope: stat " + w_ + "/nope: no such file or directory");
  EXPECT_TRUE(Grep(t, R"({"pattern":true})").starts_with("ERR: invalid args: json: cannot unmarshal bool"));
}

TEST_F(GrepTest, ForbiddenRootsLookEmptyAndKeepRipgrepOut) {
  WriteFile(w_ + "/secret/k.txt", "needle\n");
  WriteFile(w_ + "/open.txt", "needle\n");
  const std::string marker = (dir() / "rg-ran").string();
  const std::string fakeRg = (dir() / "fake-rg").string();
  // If the tool ever started this program, the marker file would be left behind.
  WriteFile(fakeRg, "#!/bin/sh\ntouch " + marker + "\n", 0755);
  const GrepTool t = Tool(fakeRg, {w_ + "/secret"});
  // A forbidden folder gives an empty result, while a forbidden file gives an error as if it were
  // absent. Neither answer tells the caller that a forbidden root is involved.
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","path":"secret"})"), "(no matches)");
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","path":"secret/k.txt"})"),
            "ERR: stat " + w_ + "/secret/k.txt: file does not exist");
  EXPECT_EQ(Grep(t, R"({"pattern":"needle"})"), w_ + "/open.txt:1:needle");
  // One forbidden root is enough to make the tool use the native engine for all three searches,
  // even though a ripgrep program is configured.
  EXPECT_FALSE(fs::exists(marker));
}

// Confinement is resolved once per folder: ordinary files beside links are
// searched, the walk passes the links by, and a link named directly is
// followed to where it points, into a forbidden root or onto a protected file
// under another name.
TEST_F(GrepTest, LinksAmongOrdinaryFilesAreStillRefused) {
  WriteFile(w_ + "/secret/k.txt", "needle secret\n");
  WriteFile(w_ + "/keys/.env", "needle env\n");
  // Ordinary files and links alternate by name, a to f, so in name order each link comes right
  // after an ordinary file of the same folder. A decision made for one entry must not carry over
  // to the next.
  for (const char* name : {"a.txt", "c.txt", "e.txt"}) WriteFile(w_ + "/d/" + name, "needle open\n");
  fs::create_symlink(w_ + "/secret/k.txt", w_ + "/d/b.txt");
  fs::create_symlink(w_ + "/keys/.env", w_ + "/d/d.txt");
  fs::create_symlink(w_ + "/d/a.txt", w_ + "/d/f.txt");
  const GrepTool t = Tool("", {w_ + "/secret"});
  // All four searches run while protection is on and their results are kept, so the switch is
  // already off again when the expectations are checked.
  secrets::SetProtectSensitiveFiles(true);
  const std::string walked = Grep(t, R"({"pattern":"needle","path":"d"})");
  const std::string intoSecret = Grep(t, R"({"pattern":"needle","path":"d/b.txt"})");
  const std::string ontoEnv = Grep(t, R"({"pattern":"needle","path":"d/d.txt"})");
  const std::string inside = Grep(t, R"({"pattern":"needle","path":"d/f.txt"})");
  secrets::SetProtectSensitiveFiles(false);
  // Even f.txt, whose target is an allowed file in the same folder, is missing from the walk;
  // links are passed over whatever they point to.
  EXPECT_EQ(walked, w_ + "/d/a.txt:1:needle open\n" + w_ + "/d/c.txt:1:needle open\n" + w_ +
                        "/d/e.txt:1:needle open");
  EXPECT_EQ(intoSecret, "ERR: stat " + w_ + "/d/b.txt: file does not exist");
  EXPECT_EQ(ontoEnv, "ERR: stat " + w_ + "/d/d.txt: file does not exist");
  // The match is shown under the name the caller gave, not under the link's target a.txt.
  EXPECT_EQ(inside, w_ + "/d/f.txt:1:needle open");
}

TEST_F(GrepTest, RipgrepCommandLine) {
  const std::string argsFile = (dir() / "argv").string();
  const std::string fakeRg = (dir() / "fake-rg").string();
  // The script writes one argument per line, then its TMPDIR. It prints nothing itself, which the
  // tool reports as no matches.
  WriteFile(fakeRg,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + argsFile +
                "\necho \"TMPDIR=$TMPDIR\" >> " + argsFile + "\n",
            0755);
  auto temp = testing::dirTempManager(dir());
  // The list of forbidden roots has to stay empty here, since a root in it would keep ripgrep from
  // being started.
  GrepTool t(GrepBinding{ReaderBinding{w_, paths_, {}}, fakeRg, sandbox::Spec{}, temp});
  secrets::SetProtectSensitiveFiles(true);
  EXPECT_EQ(Grep(t, R"({"pattern":"-x","glob":"*.go"})"), "(no matches)");
  secrets::SetProtectSensitiveFiles(false);
  // The order matters. Ripgrep lets a later glob override an earlier one, so the exclusions must
  // follow the caller's "*.go". The pattern "-x" comes right after --regexp so that it is not read
  // as an option, and "--" does the same for the path.
  EXPECT_EQ(qm::testing::ReadFile(argsFile),
            "--no-heading\n--line-number\n--with-filename\n--color\nnever\n--glob\n*.go\n--glob\n!.env\n--glob\n"
            "!.git-credentials\n--glob\n!.netrc\n--glob\n!*.pem\n--glob\n!*.key\n--glob\n!*.p12\n--glob\n!*.pfx\n"
            "--glob\n!.ssh/**\n--regexp\n-x\n--\n" +
                w_ + "\nTMPDIR=" + temp.Dir() + "\n");

  // The session's manager carried in the call's context wins over the tool's own.
  qm::testing::TempDir other;
  auto session = testing::dirTempManager(other.Path());
  // The script opens its log with ">", so this run replaces the first run's record and the check
  // below sees only the new TMPDIR.
  auto r = t.Execute(sessiontemp::WithManager(Background(), session), R"({"pattern":"x"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(qm::testing::ReadFile(argsFile).ends_with("\nTMPDIR=" + (other.Path() / "session-tmp").string() + "\n"));
}

TEST_F(GrepTest, RealRipgrep) {
  const std::string rg = ResolveSearch("", "", nullptr);
  if (rg.empty()) GTEST_SKIP() << "ripgrep is not installed";
  WriteFile(w_ + "/a.txt", "alpha\nbeta needle\n");
  WriteFile(w_ + "/.env", "needle=1\n");
  const GrepTool t = Tool(rg);
  secrets::SetProtectSensitiveFiles(true);
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","path":"."})"), w_ + "/a.txt:2:beta needle");
  secrets::SetProtectSensitiveFiles(false);
  // Ripgrep's own message is passed on here, unlike the "invalid pattern" text of the native
  // engine for the same pattern.
  EXPECT_TRUE(Grep(t, R"({"pattern":"a("})").starts_with("ERR: ripgrep: regex parse error"))
      << Grep(t, R"({"pattern":"a("})");

  const fs::path outside = dir() / "outside";
  WriteFile(outside / "o.txt", "needle here\n");
  paths_->RegisterReadRoot("ref/o", outside.string());
  // Both engines must replace the real folder with the registered token in their output, so the
  // two expectations are identical.
  EXPECT_EQ(Grep(t, R"({"pattern":"needle","path":"ref/o"})"), "ref/o/o.txt:1:needle here");
  EXPECT_EQ(Grep(Tool(), R"({"pattern":"needle","path":"ref/o"})"), "ref/o/o.txt:1:needle here");
  // An error must not give away the real folder either; only its absence is checked, since the
  // wording may vary.
  const std::string missing = Grep(t, R"({"pattern":"needle","path":"ref/o/gone"})");
  EXPECT_EQ(missing.find(outside.string()), std::string::npos) << missing;
}

TEST(ResolveSearch, Engines) {
  qm::testing::TempDir d;
  std::ostringstream warn;
  // The engine name is accepted with spaces around it and in capitals. For the result to be empty
  // on a machine that has ripgrep, a given path that does not exist must not fall back to a search
  // of PATH.
  EXPECT_EQ(ResolveSearch(" RG ", (d.Path() / "missing").string(), &warn), "");
  EXPECT_EQ(warn.str(),
            "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n");
  EXPECT_EQ(ResolveSearch("auto", d.Path().string(), nullptr), "");  // a folder is no program
  const std::string fake = (d.Path() / "rg").string();
  WriteFile(fake, "#!/bin/sh\n", 0755);
  // An empty engine name behaves like "auto" and takes a usable program, while "native" below
  // ignores the same path.
  EXPECT_EQ(ResolveSearch("", fake, nullptr), fake);
  EXPECT_EQ(ResolveSearch("native", fake, nullptr), "");

  // Found through PATH, in a later folder of a search path far longer than a
  // short string holds inline (the sanitizer builds catch a read of it freed).
  const fs::path onPath = d.Path() / "later-folder-of-the-search-path";
  WriteFile((onPath / "rg").string(), "#!/bin/sh\n", 0755);
  // The first folder is never created, so the lookup has to go on past a missing entry to the
  // second one.
  platform::ScopedEnv env({{"PATH", (d.Path() / "first-folder-with-no-ripgrep").string() + ":" + onPath.string()}});
  EXPECT_EQ(ResolveSearch("auto", "", nullptr), (onPath / "rg").string());
}

// A reference folder outside the workspace is walked under its token: no
// line shows where it really lies, with one worker or several.
TEST_F(GrepTest, AWalkedReferenceShowsItsToken) {
  const std::string outside = (dir() / "outside").string();
  // The needles are in files 0, 9, 18, 27 and 36. All of these are multiples of 3, so they all
  // land in d0. Names sort as text, which puts f9 after f36.
  for (int i = 0; i < 40; ++i) WriteFile(outside + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                                         i % 9 == 0 ? "needle\n" : "hay\n");
  paths_->RegisterReadRoot("@ref/tok", outside);
  const ResolvedPath r = resolveReadablePath(w_, "@ref/tok", paths_.get());
  // The engine shows the token only for paths outside the workspace, so the rest of the test means
  // nothing if the path was not resolved as external. The token is shown without its "@".
  ASSERT_TRUE(r.External);
  const std::vector<std::string> want{"ref/tok/d0/f0.txt:1:needle", "ref/tok/d0/f18.txt:1:needle",
                                      "ref/tok/d0/f27.txt:1:needle", "ref/tok/d0/f36.txt:1:needle",
                                      "ref/tok/d0/f9.txt:1:needle"};
  for (int workers : {1, 4}) {
    auto got = runNative(Context(), "needle", r, "", {}, NativeGrepOptions{workers});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->lines, want) << workers;
  }
}

TEST_F(GrepTest, ParallelSearchEqualsSequential) {
  for (int i = 0; i < 600; ++i) {
    std::string body;
    // A file has at most one match. For i = 7, 49 + j is a multiple of 13 at j = 3, so its fourth
    // line matches. Over 600 files this gives 231 "match line" and 2769 "filler" lines, both more
    // than the cap of 200, so the workers must also agree on where to stop.
    for (int j = 0; j < 5; ++j) body += (i * 7 + j) % 13 == 0 ? "match line\n" : "filler\n";
    WriteFile(w_ + "/d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt", body);
  }
  const ResolvedPath r = resolveReadablePath(w_, ".", nullptr);
  for (const char* pattern : {"match", "^filler$", "nomatch"}) {
    auto seq = runNative(Context(), pattern, r, "", {}, NativeGrepOptions{1});
    auto par = runNative(Context(), pattern, r, "", {}, NativeGrepOptions{4});
    ASSERT_TRUE(seq && par);
    EXPECT_EQ(seq->lines, par->lines) << pattern;
    EXPECT_EQ(seq->truncated, par->truncated) << pattern;
  }
}

// Line numbers hold across the read chunks of a large file, also after
// chunks that the whole-buffer search skips.
TEST_F(GrepTest, LineNumbersAcrossChunks) {
  std::string body;
  // Filler lines are 12 bytes, so the matches start at about bytes 24, 599990 and 1079980. In
  // pieces of 256 KiB these are the first, third and fifth; the second and fourth hold no match,
  // but their lines must still be counted.
  for (int i = 1; i <= 90000; ++i) body += (i == 3 || i == 50000 || i == 89999) ? "a needle here\n" : "filler line\n";
  const std::string f = w_ + "/big.txt";
  WriteFile(f, body);
  const ResolvedPath r = resolveReadablePath(w_, ".", nullptr);
  for (int workers : {1, 4}) {
    auto got = runNative(Context(), "needle", r, "", {}, NativeGrepOptions{workers});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->lines, (std::vector<std::string>{f + ":3:a needle here", f + ":50000:a needle here",
                                                    f + ":89999:a needle here"}));
  }
}

// A file read in one piece stops at the size it had; files around the read
// chunk's size (256 KiB) keep their last line and its number.
TEST_F(GrepTest, FilesAroundOneChunkKeepTheirLastLine) {
  constexpr size_t kChunk = 256 * 1024;
  for (size_t size : {kChunk - 1, kChunk, kChunk + 1, 2 * kChunk}) {
    const size_t fillers = (size - 100) / 7;  // "filler\n" is 7 bytes
    std::string body;
    for (size_t i = 0; i < fillers; ++i) body += "filler\n";
    const std::string last = std::string(size - body.size() - 12, 'x') + " the needle";
    body += last + "\n";
    ASSERT_EQ(body.size(), size);
    const std::string name = "f" + std::to_string(size) + ".txt";
    WriteFile(w_ + "/" + name, body);
    const ResolvedPath r = resolveReadablePath(w_, name, nullptr);
    auto got = runNative(Context(), "needle", r, "", {}, NativeGrepOptions{1});
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->lines, (std::vector<std::string>{r.Path + ":" + std::to_string(fillers + 1) + ":" + last})) << size;
  }
}

// A plain-text pattern skips regions by its own bytes; it must find exactly
// what the same pattern written as a regular expression finds.
TEST_F(GrepTest, LiteralPatternsFindWhatTheirRegexFinds) {
  WriteFile(w_ + "/start.txt", "x_y at the start\nfiller\n");
  WriteFile(w_ + "/end.txt", "filler\nends with x_y");
  WriteFile(w_ + "/crlf.txt", "one\r\nthe x_y line\r\nQx\r\n");
  WriteFile(w_ + "/near.txt", "x_ x__y xx_yy\n_y x_\ny\n");
  std::string big;
  for (int i = 0; i < 40000; ++i) big += i == 39999 ? "last x_y\n" : "filler line x_\n";
  WriteFile(w_ + "/big.txt", big);
  const ResolvedPath r = resolveReadablePath(w_, ".", nullptr);
  // Each regex means the same as its literal, but a class or a repeat count keeps it from being
  // plain text, so the two sides can take different routes to the same lines.
  const std::pair<const char*, const char*> pairs[] = {
      {"x_y", "x[_]y"},         {"x", "[x]"},       {"xx_yy", "x{2}_yy"}, {"Qx", "Q[x]"},
      {"line x_", "line[ ]x_"}, {"nope", "no[p]e"},
  };
  for (const auto& [literal, regex] : pairs) {
    auto a = runNative(Context(), literal, r, "", {}, NativeGrepOptions{1});
    auto b = runNative(Context(), regex, r, "", {}, NativeGrepOptions{1});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->lines, b->lines) << literal;
  }
  auto found = runNative(Context(), "x_y", r, "", {}, NativeGrepOptions{1});
  std::sort(found->lines.begin(), found->lines.end());
  EXPECT_EQ(found->lines, (std::vector<std::string>{w_ + "/big.txt:40000:last x_y", w_ + "/crlf.txt:2:the x_y line",
                                                    w_ + "/end.txt:2:ends with x_y", w_ + "/near.txt:1:x_ x__y xx_yy",
                                                    w_ + "/start.txt:1:x_y at the start"}));
}

}  // namespace
}  // namespace qm::tool::builtin
