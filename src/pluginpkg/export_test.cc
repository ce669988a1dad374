/*
 * Exercises the export on real folders built in a temporary directory. One test unpacks the zip
 * with libarchive and compares names, contents, modes and the reported lists; another runs a table
 * of variable names. The last runs an export over the size limit in a forked child, so its peak
 * memory can be measured apart from the other tests, and reports the verdict through the exit
 * code.
 */
#include "pluginpkg/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/heap_peak.h"
#include "testing/sanitizer_build.h"
#include "testing/temp_dir.h"

namespace qm::pluginpkg {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct zipEntry {
  std::string data;
  unsigned perm = 0;
};

// Unpacks the zip into a map by path. The map sorts the names, so comparisons against it say
// nothing about the order inside the archive.
std::map<std::string, zipEntry> readZip(const std::string& bytes) {
  std::map<std::string, zipEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    zipEntry z;
    z.perm = archive_entry_perm(e);
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) z.data.append(buf, static_cast<size_t>(n));
    out[archive_entry_pathname(e)] = z;
  }
  archive_read_free(a);
  return out;
}

TEST(PluginExport, CredentialsBecomePlaceholdersAndSecretsStayBehind) {
  qm::testing::TempDir tmp;
  const fs::path root = tmp.Path() / "pkg";
  put(root / "quillmot-plugin.json", R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "p"})");
  put(root / ".mcp.json", R"({"mcpServers": {"github": {"command": "gh", "env": {"GITHUB_TOKEN": "ghp_literal",
      "KEEP": " ${ALREADY} ", "N": 3}}, "my-api": {"url": "https://x", "headers": {"Authorization": "Bearer abc<>"}}}})");
  put(root / "hooks" / "hooks.json", R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command",
      "command": "x", "env": {"API_KEY": "k1"}}]}]}})");
  // Same file name but not at the package root, so its content must come out unchanged.
  put(root / "sub" / ".mcp.json", R"({"env": {"A": "unchanged"}})");
  put(root / ".env", "GITHUB_TOKEN=ghp_literal\n");
  put(root / "conf" / ".env.local", "X=1\n");
  put(root / "bin" / "run.sh", "#!/bin/sh\n");
  fs::permissions(root / "bin" / "run.sh", fs::perms(0755));
  put(root / ".git" / "config", "[core]\n");
  fs::create_symlink("/etc/passwd", root / "leak");

  auto r = Export("p", root.string());
  ASSERT_TRUE(r) << r.error().Message();
  // ALREADY comes from the value that was a placeholder before, API_KEY from the hook without a
  // server, the other two from server and key joined.
  EXPECT_EQ(r->Variables, (std::vector<std::string>{"ALREADY", "API_KEY", "GITHUB_GITHUB_TOKEN", "MY_API_AUTHORIZATION"}));
  EXPECT_EQ(r->Omitted, (std::vector<std::string>{".env", "conf/.env.local"}));
  EXPECT_EQ(r->Links, (std::vector<std::string>{"leak"}));
  auto z = readZip(r->Zip);
  std::vector<std::string> names;
  for (const auto& [n, e] : z) names.push_back(n);
  // The .git folder is missing here and also from Omitted and Links: it is dropped without a
  // report.
  EXPECT_EQ(names, (std::vector<std::string>{"p/.mcp.json", "p/bin/run.sh", "p/hooks/hooks.json", "p/quillmot-plugin.json",
                                             "p/sub/.mcp.json"}));
  const std::string& mcp = z["p/.mcp.json"].data;
  EXPECT_THAT(mcp, HasSubstr("\"GITHUB_TOKEN\": \"${GITHUB_GITHUB_TOKEN}\""));
  EXPECT_THAT(mcp, HasSubstr("\"KEEP\": \" ${ALREADY} \""));
  EXPECT_THAT(mcp, HasSubstr("\"N\": 3"));
  EXPECT_THAT(mcp, HasSubstr("\"Authorization\": \"${MY_API_AUTHORIZATION}\""));
  EXPECT_EQ(mcp.find("ghp_literal"), std::string::npos);
  EXPECT_THAT(z["p/hooks/hooks.json"].data, HasSubstr("\"API_KEY\": \"${API_KEY}\""));
  EXPECT_EQ(z["p/sub/.mcp.json"].data, R"({"env": {"A": "unchanged"}})");
  EXPECT_EQ(z["p/bin/run.sh"].perm, 0755u);
  EXPECT_EQ(z["p/quillmot-plugin.json"].perm, 0644u);

  // A manifest that does not parse fails the whole export, and the message starts with its
  // relative name.
  put(root / ".mcp.json", "{not json");
  auto broken = Export("p", root.string());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith(".mcp.json: "));
  EXPECT_EQ(Export("../p", root.string()).error().Message(), "invalid plugin name \"../p\"");
}

TEST(PluginExport, VariableNames) {
  // The rows with blanks, "__" and "é" show the trimming: "é" and "k" first give "__K", then "K";
  // "__" leaves nothing and becomes "SECRET".
  struct {
    std::string server, key, want;
  } cases[] = {{"github", "GITHUB_TOKEN", "GITHUB_GITHUB_TOKEN"}, {"my-api", "Authorization", "MY_API_AUTHORIZATION"},
               {"", "api.key", "API_KEY"},   {"  ", "x", "X"},   {"", "__", "SECRET"},   {"é", "k", "K"}, {"aé", "k", "A__K"},
               {"a", "API_KEY", "A_API_KEY"}, {"b", "API_KEY", "B_API_KEY"}};
  for (const auto& c : cases) EXPECT_EQ(exportVarName(c.server, c.key), c.want) << c.server << "/" << c.key;
}

#ifdef __SANITIZE_ADDRESS__
// Freed blocks stay resident under the address sanitizer: the peak of live heap
// bytes tells what the export held.
struct peakMemory {
  qm::testing::LiveHeapPeak heap;
  size_t kilobytes() const { return heap.PeakBytes() / 1024; }
};
#else
struct peakMemory {
  // ru_maxrss is a high-water mark in kilobytes on Linux, so it can be read after the export has
  // released its memory.
  size_t kilobytes() const {
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<size_t>(use.ru_maxrss);
  }
};
#endif

// Past the limit the export fails before reading the rest, in bounded memory.
TEST(PluginExport, TheLimitHoldsInBoundedMemory) {
  qm::testing::TempDir tmp;
  const fs::path root = tmp.Path() / "p";
  std::string line;
  for (int i = 0; i < 64; ++i) line += static_cast<char>('a' + i % 26);
  std::string chunk;
  while (chunk.size() < (16u << 20)) chunk += line + std::to_string(chunk.size()) + "\n";
  chunk.resize(16u << 20);
  // Four parts of 16 MiB fill the 64 MiB limit exactly. "tail" sorts after "part3", so its single
  // byte breaks the limit only once all the parts have been handled.
  for (int i = 0; i < 4; ++i) put(root / ("part" + std::to_string(i)), chunk);
  put(root / "tail", "x");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: returning would let it carry on with the rest of the test
  // run as a second process.
  if (pid == 0) {
    // Has to exist before the export starts, since the sanitizer variant holds a heap tracker as a
    // member.
    const peakMemory peak;
    auto r = Export("p", root.string());
    const size_t used = peak.kilobytes();
    const bool ok = !r && r.error().Message() == "plugin \"p\" exceeds the 64 MB export limit";
    // In kilobytes: 80 * 1024 is 81920. The 16 MiB chunk inherited from the parent plus all four
    // parts held at once would already reach it.
    const size_t limit = 80 * 1024 + static_cast<size_t>(qm::testing::kSanitizerResidentSlack / 1024);
    ::_exit(!ok ? 1 : used >= limit ? 2 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status means something only if the child ended normally and not by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: peak memory of 80 MiB (and a sanitizer's share) or more";
  // Without the extra byte the total equals the limit, which is still allowed.
  fs::remove(root / "tail");
  auto exact = Export("p", root.string());
  ASSERT_TRUE(exact) << exact.error().Message();
}

}  // namespace
}  // namespace qm::pluginpkg
