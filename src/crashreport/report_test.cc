#include "crashreport/report.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crashreport/capture.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::crashreport {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> reportsIn(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (isReportName(e.path().filename().string())) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashReportRedaction, SecretsNamesAndTokensAreReplaced) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"password: hunter2", "password=[redacted]"},
      {"Token = 'abc'; next", "Token=[redacted]; next"},
      {"api-key=xyz,", "api-key=[redacted],"},
      {R"(open C:\Users\alice\AppData\x)", R"(open C:\Users\_\AppData\x)"},
      {"at /home/bob/src/a.cc", "at /home/_/src/a.cc"},
      {"mail jane.doe+x@example.co.uk now", "mail [redacted-email] now"},
      {"Authorization: Bearer abcdefghijklmnop1234", "Authorization=[redacted]"},
      {"bearer abcdefghijklmnopqrst", "Bearer [redacted]"},
      {"GITHUB_TOKEN set", "[redacted-env] set"},
      {"TOKEN alone", "TOKEN alone"},
      {"key sk-proj-abcdefghijklmnop1234 end", "key [redacted-key] end"},
      {"jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl end", "jwt [redacted-jwt] end"},
      {"sum 0123456789abcdef0123456789abcdef!", "sum [redacted-hex]!"},
      {"b64 " + std::string(44, 'Q') + "==", "b64 [redacted-token]"},
      {"  plain text stays  ", "plain text stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeText(c.in, 1000), c.want) << c.in;
}

TEST(CrashReportRedaction, ClipNeverSplitsACharacter) {
  // "é" is two bytes: a cut inside it falls before it.
  EXPECT_EQ(clip("abé", 3), "ab");
  EXPECT_EQ(clip("abé", 4), "abé");
  // An invalid byte before the limit cuts just before it.
  EXPECT_EQ(clip(std::string("ab\xff") + "cdef", 5), "ab");
  std::string big;
  for (int i = 0; i < 8191; ++i) big += "x ";
  big += "xé";
  Report r;
  r.Message = big;
  r.Version = "v";
  r.OS = "o";
  r.Arch = "a";
  sanitizeReport(r);
  EXPECT_EQ(r.Message.size(), 16383u);
}

TEST(CrashReportStack, LinesLoseFoldersAndArgumentsAndTheTopFrameIsWhereItWasThrown) {
  const std::string stack =
      "boost::stacktrace::basic_stacktrace<>::init(unsigned long, unsigned long)\n"
      "\t/usr/include/boost/stacktrace/stacktrace.hpp:75\n"
      "qm::crashreport::CurrentStack()\n"
      "\t/work/src/crashreport/capture.cc:120\n"
      "std::terminate()\n"
      "qm::crashreport::(anonymous namespace)::onTerminate()\n"
      "\t/work/src/crashreport/capture.cc:60\n"
      "qm::desktop::openThing(std::string const&, int)\n"
      "\t/home/carol/quillmot/src/desktop/thing.cc:42 +0x1f\n"
      "main\n";
  const std::string clean = sanitizeStack(stack);
  EXPECT_NE(clean.find("qm::desktop::openThing(...)\n\t<path>/thing.cc:42"), std::string::npos) << clean;
  EXPECT_EQ(clean.find("carol"), std::string::npos);
  EXPECT_EQ(clean.find("/work/"), std::string::npos);
  EXPECT_EQ(topFrame(clean), "qm::desktop::openThing <path>/thing.cc:42");
  // Nothing but capture frames: the first frame is the answer.
  EXPECT_EQ(topFrame("std::terminate(...)\n\t<path>/x.cc:1\n"), "std::terminate <path>/x.cc:1");
  EXPECT_EQ(topFrame("no frames here"), "");
}

TEST(CrashReportFiles, TheEleventhValidReportEvictsTheOldestAndOthersStay) {
  qm::testing::TempDir home;
  const fs::path folder = home.Path() / "cli-crash-reports";
  fs::create_directories(folder);
  // Files that never count and are never removed.
  const fs::path broken = folder / reportName(1, 1, "\x01\x02\x03\x04\x05\x06\x07\x08");
  const fs::path future = folder / reportName(2, 1, "\x01\x02\x03\x04\x05\x06\x07\x09");
  const fs::path other = folder / "notes.json";
  std::ofstream(broken) << "{not json";
  std::ofstream(future) << R"({"kind":"crash","version":"v","os":"o","arch":"a","message":"m","schemaVersion":3})";
  std::ofstream(other) << "{}";
  for (int i = 0; i < 11; ++i) {
    ASSERT_FALSE(capturePanic(home.Path().string(), "v2.9.0", "kestry", "Kestry", "std::runtime_error", ""));
  }
  auto reports = reportsIn(folder);
  // Ten valid ones plus the two that do not count.
  ASSERT_EQ(reports.size(), 12u);
  EXPECT_TRUE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(other));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(reports.back().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = FromJSON(readFile(reports.back()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(valid(*r));
  EXPECT_EQ(r->Source, "kestry");
  EXPECT_EQ(r->Message, "[kestry panic]\n\nUnhandled Kestry panic.");
  EXPECT_EQ(r->ErrorMessage, "Unhandled Kestry panic.");
  EXPECT_EQ(r->OS, "windows");
  EXPECT_EQ(r->Arch, "amd64");
  EXPECT_EQ(r->SchemaVersion, 2);
  EXPECT_EQ(r->Label, "panic");
  // The key order of the file.
  const std::string text = readFile(reports.back());
  EXPECT_TRUE(text.starts_with(R"({"kind":"crash","version":"v2.9.0","os":"windows","arch":"amd64","message":)"))
      << text;
}

TEST(CrashReportFiles, ABlankHomeWritesNothingAndAnUnknownSourceIsCli) {
  Error err = capturePanic("   ", "v", "kestry", "Kestry", "int", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "crash report: empty Quillmot home");
  Report r;
  r.Source = "bot";
  sanitizeReport(r);
  EXPECT_EQ(r.Source, "cli");
  EXPECT_EQ(r.Version, "unknown");
}

// ---- a child that really crashes ----

[[noreturn]] void throwSecret() { throw std::runtime_error("password: hunter2 is the secret"); }

TEST(CrashCapture, AChildThatThrowsLeavesAReportWithItsTypeAndNoMessage) {
  if (qm::testing::ChildRole() == "throw") {
    InstallCrashCapture({.Home = std::getenv("QM_CRASH_HOME"), .Version = "v2.9.0", .Source = "kestry",
                         .Label = "Kestry", .BeforeExit = [] { qm::testing::ChildReport("before-exit"); }});
    // An exception that leaves a thread ends the process through std::terminate.
    std::thread(throwSecret).join();
  }
  if (qm::testing::ChildRole() == "segv") {
    InstallCrashCapture({.Home = std::getenv("QM_CRASH_HOME"), .Version = "v2.9.0", .Source = "kestry",
                         .Label = "Kestry", .BeforeExit = {}});
    ::raise(SIGSEGV);
    return;
  }
  if (!qm::testing::ChildRole().empty()) return;
  const std::regex name(R"(^\d{20}-\d+-[0-9a-f]{16}\.json$)");
  struct Case {
    const char* role;
    int signal;
    const char* type;
  } cases[] = {{"throw", SIGABRT, "std::runtime_error"}, {"segv", SIGSEGV, "SIGSEGV"}};
  for (const auto& c : cases) {
    qm::testing::TempDir home;
    auto child = qm::testing::ChildProcess::SpawnSelf(
        "CrashCapture.AChildThatThrowsLeavesAReportWithItsTypeAndNoMessage", c.role,
        {{"QM_CRASH_HOME", home.Path().string()}});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << c.role << " " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.role;
    auto reports = reportsIn(home.Path() / "cli-crash-reports");
    ASSERT_EQ(reports.size(), 1u) << c.role;
    EXPECT_TRUE(std::regex_match(reports[0].filename().string(), name)) << reports[0];
    const std::string text = readFile(reports[0]);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    auto r = FromJSON(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(valid(*r));
    EXPECT_EQ(r->ErrorType, c.type);
    EXPECT_EQ(r->Source, "kestry");
    if (std::string(c.role) == "throw") {
      auto rest = child.ReadRest();
      EXPECT_NE(std::find(rest.begin(), rest.end(), "before-exit"), rest.end());
    }
  }
}

}  // namespace
}  // namespace qm::crashreport
