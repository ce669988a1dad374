// Plugin packages from sources: archives (hostile ones too), local folders,
// repositories served by git's http-backend on loopback, marketplaces, and
// installing, replacing and removing packages.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "config/test_env.h"
#include "installsource/installsource.h"
#include "installsource/internal.h"
#include "pluginpkg/state.h"
#include "testing/git_http.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace qm::installsource {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders and replaces an existing file, which the tests use to change a
// package between two installs.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Bytes from a fixed seed: the same on each run, and nearly impossible to compress. Large test
// files made of them reach the size limits without reaching the limit on the expansion ratio.
std::string noise(size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One member of a test archive. Names are written as given, so hostile ones like "../evil" can be
// produced.
struct entry {
  enum kind { file, dir, link };
  // The defaults let a plain file be written as {"a.txt", "1"}; the target matters for links and
  // the permissions for files.
  entry(std::string n, std::string d = "", kind t = file, std::string tg = "", unsigned p = 0644)
      : name(std::move(n)), data(std::move(d)), type(t), target(std::move(tg)), perm(p) {}
  std::string name, data;
  kind type = file;
  std::string target;  // of a link
  unsigned perm = 0644;
};

// A zip (or, with tar, a gzip tarball) written by libarchive.
std::string makeArchive(const std::vector<entry>& entries, bool tar = false) {
  // Builds the archive in memory, with the members in the order given. Results of the libarchive
  // calls are not checked, so a bad archive shows up in the test that reads it.
  struct archive* a = archive_write_new();
  if (tar) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  std::string out;
  // libarchive hands over its output in blocks; the callback appends each one to the string and
  // must return the number of bytes it took.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    if (e.type == entry::dir) {
      archive_entry_set_filetype(ae, AE_IFDIR);
      archive_entry_set_perm(ae, 0755);
    } else if (e.type == entry::link) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.target.c_str());
      archive_entry_set_perm(ae, 0777);
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, e.perm);
      // The size belongs to the header, so it must be known before the header is written.
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, ae);
    // Folders, links and empty files consist of a header alone.
    if (e.type == entry::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes what is still buffered through the callback,
  // so the string is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Returns the status of std::system, which is 0 when the command succeeded.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Captures standard output without its final line ends, so a printed hash can be compared
// directly. The command's exit status is ignored, and a failed one usually yields an empty string.
std::string shOut(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One skills folder and one hook. The hook is what raises plans for this package to high risk.
constexpr std::string_view kToolsManifest =
    R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "tools", "version": "1.0.0", "skills": "skills",
        "hooks": {"tool.before": [{"command": "echo", "args": ["hi"]}]}})";

// Writes the manifest and one skill named lint. Its description "Lints" is used later to recognise
// the first version of the package after an older commit was restored.
void writeToolsPackage(const fs::path& dir, std::string_view manifest = kToolsManifest) {
  put(dir / "quillmot-plugin.json", manifest);
  put(dir / "skills" / "lint" / "SKILL.md", "---\nname: lint\ndescription: Lints\n---\nRun the linter.\n");
}

// A fresh temporary folder for the extractors, so that what they leave is visible.
class PluginSources : public config::testenv::ConfigEnvTest {
 protected:
  // The workspace and the temporary folder both lie in the test's own folder. TMPDIR is what
  // temp_directory_path looks at first, so clones and unpacked archives land in tmpdir_.
  PluginSources() {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    tmpdir_ = dir() / "tmp";
    fs::create_directories(tmpdir_);
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
  }
  ~PluginSources() override {
    // A variable that was unset before must be unset again; setting it to an empty string would be
    // a different state for later tests.
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Counts the entries whose names start with "quillmot-", the prefix shared by clone folders and
  // unpacked archives. Each comparison adds 0 or 1.
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmpdir_)) n += e.path().filename().string().starts_with("quillmot-");
    return n;
  }

  // Writes the archive beside the workspace and the temporary folder, so it does not count as a
  // leftover itself.
  fs::path zip(const std::string& name, const std::vector<entry>& entries) {
    const fs::path p = dir() / name;
    put(p, makeArchive(entries));
    return p;
  }

  fs::path qmHome() const { return home() / ".quillmot"; }

  // Sets the workspace, the home folder, no proxy and the demand for an approved plan, whatever
  // the caller put there; other options, such as hooks and server URLs, are kept.
  tool::ToolPtr make(ToolOptions o = {}) {
    o.Root = ws_.string();
    o.Home = home().string();
    o.Proxy = netclient::ProxySpec{.mode = "off"};
    o.RequireApprovedPlan = true;
    return NewTool(std::move(o));
  }

  // For calls that should return a result, blocked and failed ones included. Tests that expect an
  // error call Execute themselves. The error text is read only when the check fails, because the
  // macro evaluates its message only then.
  json run(const tool::ToolPtr& t, const json& args) {
    auto r = t->Execute(Background(), args.dump());
    EXPECT_TRUE(r) << args.dump() << ": " << r.error().Message();
    return r ? json::parse(*r) : json();
  }

  // Plans, then applies that plan.
  json install(const tool::ToolPtr& t, json args) {
    // Both calls get the same arguments apart from the approval, so a source that has not changed
    // yields the same plan again and its id matches.
    json plan = run(t, args);
    EXPECT_EQ(plan.value("status", ""), "planned") << plan.dump();
    args["apply"] = true;
    args["planId"] = plan.value("planId", "");
    return run(t, args);
  }

  // A state filled in by hand, for calling planning and install methods directly. This skips the
  // plan id check and lets a test alter an action between the two steps. Tests with repositories
  // add the server's URL themselves.
  toolState state() const {
    toolState s;
    s.root = ws_.string();
    s.home = home().string();
    s.quillmotHome = qmHome().string();
    s.proxy = netclient::ProxySpec{.mode = "off"};
    s.createSymlink = makePluginSymlink;
    return s;
  }

  fs::path ws_, tmpdir_;
  // Empty if TMPDIR was not set before the test.
  std::optional<std::string> oldTmp_;
};

// Backslashes count as separators, so "a\b\c.md" becomes "a/b/c.md". A ".." that stays inside is
// folded, "a/../b" to "b", while one that climbs out is refused. The empty name and "." name no
// file and have no result either.
TEST(PluginArchiveNames, EntryNamesMustBeLocal) {
  struct {
    std::string name;
    std::optional<std::string> local;
  } cases[] = {
      {"a/b.txt", "a/b.txt"}, {"a\\b\\c.md", "a/b/c.md"}, {"./a//b", "a/b"}, {"a/../b", "b"},
      {"../evil", std::nullopt}, {"a/../../evil", std::nullopt}, {"/etc/passwd", std::nullopt},
      {"\\share\\x", std::nullopt}, {"C:/evil", std::nullopt}, {"a/b:c", std::nullopt},
      {"NUL", std::nullopt}, {"dir/com1.txt", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localArchivePath(c.name), c.local) << c.name;
}

TEST_F(PluginSources, ZipsUnpackIntoAPrivateFolderAndHostileOnesLeaveNothing) {
  // One top folder is the root; a link entry is never created.
  auto good = unpackPluginZip(zip("good.zip", {{"plugin/quillmot-plugin.json", "{}"},
                                               {"plugin\\skills\\a\\SKILL.md", "x", entry::file, "", 0755},
                                               {"plugin/leak", "", entry::link, "/etc/passwd"}})
                                  .string());
  // The first archive mixes slash and backslash names under one top folder, and both kinds must
  // end up in the same tree.
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(fs::path(good->root).filename(), "plugin");
  EXPECT_EQ(slurp(fs::path(good->root) / "skills" / "a" / "SKILL.md"), "x");
  // The executable bits stored in the archive must survive, or scripts in a package could not be
  // run.
  EXPECT_EQ(fs::status(fs::path(good->root) / "skills" / "a" / "SKILL.md").permissions() & fs::perms::all,
            fs::perms(0755));
  // symlink_status sees the link itself, so even a link with a missing target would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(good->root) / "leak")));
  // The parent of the root is the extraction folder, which other users must not be able to open.
  EXPECT_EQ(fs::status(fs::path(good->root).parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  good->cleanup();
  // With two entries at the top there is no single top folder, so the extraction folder itself is
  // the root.
  auto flat = unpackPluginZip(zip("flat.zip", {{"a.txt", "1"}, {"d/b.txt", "2"}}).string());
  ASSERT_TRUE(flat);
  EXPECT_TRUE(fs::path(flat->root).filename().string().starts_with("quillmot-plugin-zip-"));
  flat->cleanup();
  EXPECT_EQ(leftovers(), 0u);

  std::vector<entry> many;
  // The loop includes the limit, which gives one file more than allowed: 20001 files against
  // 20000.
  for (int i = 0; i <= kMaxArchiveFiles; ++i) many.push_back({"p/f" + std::to_string(i), ""});
  // Each case names the expected text and the kind of error. The first puts a valid file before
  // the hostile one, so something may already be on disk when the refusal comes.
  struct {
    std::string name;
    std::vector<entry> entries;
    std::string error;
    const Error* kind;
  } bad[] = {
      {"dotdot", {{"p/ok", "1"}, {"../evil", "x"}}, "zip entry \"../evil\" escapes the extraction directory",
       &ErrKindMismatch},
      {"drive", {{"C:/evil", "x"}}, "zip entry \"C:/evil\" escapes the extraction directory", &ErrKindMismatch},
      {"rooted", {{"/tmp/evil", "x"}}, "zip entry \"/tmp/evil\" escapes the extraction directory", &ErrKindMismatch},
      {"folders", {{"a/", "", entry::dir}}, "zip is empty", &ErrSourceNotReadable},
      {"count", many, "zip holds more than 20000 files", &ErrSourceNotReadable},
      {"big", {{"p/big.bin", noise(kMaxArchiveFileBytes + 1)}}, "big.bin is larger than 16777216 bytes",
       &ErrSourceNotReadable},
  };
  // The leftover count is checked after each case, so a folder that stays behind is blamed on the
  // archive that caused it.
  for (const auto& c : bad) {
    auto r = unpackPluginZip(zip(c.name + ".zip", c.entries).string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.name;
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir() / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  // Two files of exactly the per-file limit pass.
  auto limit = unpackPluginZip(
      zip("limit.zip", {{"p/a", noise(kMaxArchiveFileBytes)}, {"p/b", noise(kMaxArchiveFileBytes)}}).string());
  ASSERT_TRUE(limit) << limit.error().Message();
  // The limit is inclusive: 16777216 bytes pass, while the "big" case above fails with a single
  // byte more.
  EXPECT_EQ(fs::file_size(fs::path(limit->root) / "b"), static_cast<uintmax_t>(kMaxArchiveFileBytes));
  limit->cleanup();
  // A bomb: far more out than in.
  auto bomb = unpackPluginZip(zip("bomb.zip", {{"p/a", std::string(kMaxArchiveFileBytes, 'a')},
                                               {"p/b", std::string(kMaxArchiveFileBytes, 'a')}})
                                  .string());
  // Both files keep to the per-file limit, so it is the ratio that stops them: 32 MiB of one
  // repeated letter shrink to a tiny fraction, far beyond 200 to 1.
  ASSERT_FALSE(bomb);
  EXPECT_THAT(bomb.error().Message(), HasSubstr("zip expands more than 200 times its compressed size"));
  EXPECT_EQ(leftovers(), 0u);
}

// The top folder of the tarball, "o-r-" and the commit, is dropped from the paths on disk and
// returned by name, so the caller can read the commit from it.
TEST_F(PluginSources, TarballsKeepToTheirRootAndNameTheirCommit) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  const fs::path dest = dir() / "dest";
  fs::create_directories(dest);
  auto root = unpackTarball(makeArchive({{"o-r-" + sha + "/", "", entry::dir},
                                         {"o-r-" + sha + "/plugins/x/a.txt", "a"},
                                         {"o-r-" + sha + "/link", "", entry::link, "/etc"}},
                                        true),
                            dest.string());
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, "o-r-" + sha);
  // The file lies directly under dest, without the top folder.
  EXPECT_EQ(slurp(dest / "plugins" / "x" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link")));

  std::vector<entry> many;
  // As with the zip, one file more than the limit.
  for (int i = 0; i <= kMaxArchiveFiles; ++i) many.push_back({"root/f" + std::to_string(i), ""});
  // "outside" has a second top folder, "climb" leaves the root through "..", "plain" is no gzip
  // data at all, and "empty" is a valid archive without entries.
  struct {
    std::string name, data, error;
  } bad[] = {
      {"count", makeArchive(many, true), "tarball holds more than 20000 files"},
      {"outside", makeArchive({{"root/a", "1"}, {"other/b", "2"}}, true),
       "tarball entry \"other/b\" escapes the archive root \"root\""},
      {"climb", makeArchive({{"root/a", "1"}, {"root/../../b", "2"}}, true), "escapes the archive root"},
      {"plain", "not gzip at all", "tarball is not gzip data"},
      {"empty", makeArchive({}, true), "tarball is empty"},
  };
  for (const auto& c : bad) {
    // A folder of its own for each case, so files from one cannot affect the next.
    const fs::path d = dir() / ("d-" + c.name);
    fs::create_directories(d);
    auto r = unpackTarball(c.data, d.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
  }
  // The "climb" entry "root/../../b", taken literally under d-climb, would land exactly here.
  EXPECT_FALSE(fs::exists(dir() / "b"));
}

// Covers the three outcomes of planning a local folder: high risk with its reasons, medium risk
// for a link, and a refusal for a foreign package without capabilities.
TEST_F(PluginSources, LocalPackagesPlanWithTheirRisk) {
  const fs::path pkg = dir() / "src" / "tools";
  writeToolsPackage(pkg, R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "tools", "skills": "skills",
      "hooks": {"tool.before": [{"command": "echo", "args": ["hi"]}]},
      "runtime": {"command": "${QUILLMOT_PLUGIN_ROOT}/bin/side", "args": ["--fast"], "intercepts": ["tool.before"]}})");
  auto t = make();
  // The name in the request differs from the manifest's "tools", and the target below must follow
  // the request.
  json plan = run(t, {{"source", pkg.string()}, {"name", "renamed"}});
  ASSERT_EQ(plan["status"], "planned") << plan.dump();
  // The plan id starts with the risk level, so the approved id also shows the risk that was
  // approved.
  EXPECT_THAT(plan["planId"].get<std::string>(), ::testing::StartsWith("high:"));
  const json& a = plan["actions"][0];
  EXPECT_EQ(a["action"], "install_plugin_package");
  EXPECT_EQ(a["name"], "renamed");
  EXPECT_EQ(a["target"], (qmHome() / "plugins" / "renamed").string());
  EXPECT_EQ(a["configPath"], (qmHome() / "plugin-packages.json").string());
  EXPECT_EQ(a["skillCount"], 1);
  EXPECT_EQ(a["hookCount"], 1);
  EXPECT_EQ(a["runtime"]["fullTrust"], true);
  // The list is compared as a whole, which fixes the order too: the general reason, then hooks,
  // then the runtime. There is no sentence about MCP servers because the manifest has none.
  EXPECT_EQ(a["riskReasons"],
            json({"installs a plugin package that can add skills, commands, hooks, and MCP servers",
                  "registers shell hooks that execute during Quillmot sessions",
                  "FULL TRUST: declares a runtime process (${QUILLMOT_PLUGIN_ROOT}/bin/side --fast) that runs "
                  "inside Quillmot — it can read the full session and environment, bypass permissions, and "
                  "operate this machine directly"}));

  // Linking a plain package is medium, with the mutable-folder reason.
  const fs::path plain = ws_ / "plain";
  // A native package with nothing in it may still be planned, which sets it apart from the Claude
  // package below.
  put(plain / "quillmot-plugin.json", R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "plain"})");
  json linked = run(t, {{"source", plain.string()}, {"mode", "link"}});
  EXPECT_THAT(linked["planId"].get<std::string>(), ::testing::StartsWith("medium:"));
  // Index 0 holds the general reason, so the one about linking comes second.
  EXPECT_EQ(linked["actions"][0]["riskReasons"][1], "links a plugin package from a mutable local directory");

  // A Claude package that maps nothing is blocked, not planned.
  const fs::path empty = dir() / "claude";
  put(empty / ".claude-plugin" / "plugin.json", R"({"name": "empty"})");
  json blocked = run(t, {{"source", empty.string()}, {"kind", "plugin"}});
  // An incompatible package comes back as a result with a status and not as a tool error, which is
  // why run can be used here.
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["kind"], "plugin");
  EXPECT_THAT(blocked["error"].get<std::string>(),
              HasSubstr("plugin \"empty\" has no Quillmot-compatible capabilities; skipped:"));
  // None of the plans above may have written to the install folder.
  EXPECT_FALSE(fs::exists(qmHome() / "plugins"));
}

// An archive is refused as a skill, refused as a link, and installed as a copy. The first refusal
// comes at planning, the second only when the plan is applied.
TEST_F(PluginSources, ZipPackagesInstallByCopyOnly) {
  const fs::path z = zip("tools.zip", {{"tools/quillmot-plugin.json", std::string(kToolsManifest)},
                                       {"tools/skills/lint/SKILL.md", "---\nname: lint\ndescription: L\n---\nx\n"}});
  auto t = make();
  auto skill = t->Execute(Background(), json({{"source", z.string()}, {"kind", "skill"}}).dump());
  ASSERT_FALSE(skill);
  EXPECT_THAT(skill.error().Message(), HasSubstr("tools.zip is a plugin package archive, not a skill source"));

  // planZipPlugin does not look at link mode, so the plan succeeds; preparePluginZip refuses it
  // during the apply, and the error is stored with the action.
  json linked = install(t, {{"source", z.string()}, {"mode", "link"}});
  EXPECT_EQ(linked["status"], "failed");
  EXPECT_THAT(linked["actions"][0]["error"].get<std::string>(),
              HasSubstr("a .zip cannot be linked; install it without link mode"));

  json done = install(t, {{"source", z.string()}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  // The archive's top folder "tools" is the package root, so it does not appear a second time
  // below the install folder.
  EXPECT_EQ(slurp(qmHome() / "plugins" / "tools" / "skills" / "lint" / "SKILL.md"),
            "---\nname: lint\ndescription: L\n---\nx\n");
  auto st = pluginpkg::LoadState(qmHome().string());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Plugins.size(), 1u);
  // The recorded root is relative to the Quillmot home, and the recorded source is the archive and
  // not the temporary folder it was unpacked to.
  EXPECT_EQ(st->Plugins[0].Root, "plugins/tools");
  EXPECT_EQ(st->Plugins[0].Source, z.string());
  EXPECT_TRUE(st->Plugins[0].Enabled);
  EXPECT_EQ(leftovers(), 0u);
}

// Walks through the ways a replace can fail and checks after each that the first install is still
// there, then ends with a replace that works.
TEST_F(PluginSources, AFailedReplaceLeavesTheOldPackageInPlaceAndEnabled) {
  const fs::path pkg = ws_ / "tools";
  writeToolsPackage(pkg);
  auto t = make();
  ASSERT_EQ(install(t, {{"source", pkg.string()}})["status"], "done");
  const fs::path installed = qmHome() / "plugins" / "tools";
  // The content of the first install; later checks compare against it.
  const std::string before = slurp(installed / "skills" / "lint" / "SKILL.md");

  // Without replace nothing changes.
  json again = install(t, {{"source", pkg.string()}});
  EXPECT_THAT(again["actions"][0]["error"].get<std::string>(),
              HasSubstr("plugin package already exists at " + installed.string() + "; retry with replace=true"));

  // A skill file that is a link: the copy turns it into a file the plan did not count.
  put(pkg / "extra" / "fmt.md", "---\nname: fmt\ndescription: F\n---\nx\n");
  // The parser does not count the linked skill in the source, but the copy holds a real file, so
  // the copy counts 2 skills against 1.
  fs::create_symlink(pkg / "extra" / "fmt.md", pkg / "skills" / "fmt.md");
  // The lint skill changes as well, so a replace that went through by mistake would show in its
  // text.
  put(pkg / "skills" / "lint" / "SKILL.md", "---\nname: lint\ndescription: New\n---\ny\n");
  json replaced = install(t, {{"source", pkg.string()}, {"replace", true}});
  EXPECT_EQ(replaced["status"], "failed");
  EXPECT_THAT(replaced["actions"][0]["error"].get<std::string>(),
              HasSubstr("installed copy resolves to 2 skills / 0 agents / 0 commands / 1 hooks / 0 MCP servers but "
                        "the approved plan counted 1/0/0/1/0"));
  EXPECT_EQ(slurp(installed / "skills" / "lint" / "SKILL.md"), before);
  // Staging folders and old packages would lie here under names starting with ".tools.staging-",
  // so any other name is a leftover.
  for (const auto& e : fs::directory_iterator(qmHome() / "plugins")) EXPECT_EQ(e.path().filename(), "tools");
  auto st = pluginpkg::LoadState(qmHome().string());
  ASSERT_TRUE(st && st->Plugins.size() == 1);
  // The failure came before the state was written, so the row of the first install is unchanged.
  EXPECT_TRUE(st->Plugins[0].Enabled);

  // A link that cannot be made leaves the old copy too.
  fs::remove(pkg / "skills" / "fmt.md");
  toolState s = state();
  // Makes every link creation fail. The old folder has not been moved at that point.
  s.createSymlink = [](const std::string&, const std::string&) -> Result<> { return Fail(Error::New("no links")); };
  // Called directly, so no plan, commit or target check stands before the replacement.
  auto link = s.replaceSymlink(installed.string(), pkg.string(), true);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "no links");
  EXPECT_EQ(slurp(installed / "skills" / "lint" / "SKILL.md"), before);
  // A link that can be made replaces the copied folder.
  ASSERT_TRUE(state().replaceSymlink(installed.string(), pkg.string(), true));
  // is_symlink looks at the path itself; a copied folder with the same content would not pass.
  EXPECT_TRUE(fs::is_symlink(installed));
  EXPECT_EQ(fs::read_symlink(installed), pkg);
}

// Removes a copied package and then a linked one. The copy's folder goes, while the folder behind
// the link belongs to the user and stays.
TEST_F(PluginSources, RemovingDisconnectsServersAndDeletesOnlyCopies) {
  const fs::path pkg = ws_ / "srv";
  // The manifest lists zeta before alpha, while the expected order of disconnects below is alpha
  // first, since the servers are kept sorted by name.
  put(pkg / "quillmot-plugin.json", R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "srv",
      "mcpServers": {"zeta": {"command": "z"}, "alpha": {"command": "a"}}})");
  std::vector<std::string> disconnected;
  ToolOptions o;
  // The hook records each name by reference, so the list is declared before the tool and outlives
  // it.
  o.OnDisconnect = [&](std::string_view n) {
    disconnected.emplace_back(n);
    return true;
  };
  auto t = make(o);
  ASSERT_EQ(install(t, {{"source", pkg.string()}})["status"], "done");
  // No plan and approval here: the removal is done in a single call.
  json removed = run(t, {{"op", "uninstall"}, {"name", "srv"}, {"scope", "global"}});
  ASSERT_EQ(removed["status"], "done") << removed.dump();
  EXPECT_EQ(removed["actions"][0]["action"], "remove_plugin_package");
  EXPECT_EQ(disconnected, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_FALSE(fs::exists(qmHome() / "plugins" / "srv"));
  EXPECT_TRUE(pluginpkg::LoadState(qmHome().string())->Plugins.empty());

  // A linked package keeps its source folder.
  ASSERT_EQ(install(t, {{"source", pkg.string()}, {"mode", "link"}})["status"], "done");
  ASSERT_EQ(run(t, {{"op", "uninstall"}, {"name", "srv"}})["status"], "done");
  // The root of a linked package is its source folder, outside the plugins folder, so the removal
  // does not delete it.
  EXPECT_TRUE(fs::exists(pkg / "quillmot-plugin.json"));
  EXPECT_TRUE(pluginpkg::LoadState(qmHome().string())->Plugins.empty());
}

// Bare repositories under <dir>/git served by git http-backend on loopback.
class PluginRepos : public PluginSources {
 protected:
  // Repositories are looked up below this folder on each request, so they can be created after the
  // server has its handler.
  PluginRepos() {
    server_.SetHandler(qm::testing::GitHTTPBackend((dir() / "git").string()));
  }

  // A work tree for owner/repo whose pushes reach the served bare repository.
  fs::path repo(const std::string& owner, const std::string& name) {
    // The path below the served folder matches the URL, so <server>/o/r.git reaches git/o/r.git.
    const fs::path bare = dir() / "git" / owner / (name + ".git");
    const fs::path work = dir() / "work" / owner / name;
    fs::create_directories(bare);
    fs::create_directories(work);
    // allowAnySHA1InWant lets a client fetch a commit by its hash even if no branch points at it,
    // which restoring an approved commit needs. Pushes over HTTP are switched off, since the tests
    // push by path.
    EXPECT_EQ(sh("git init -q --bare -b main " + bare.string() + " && git -C " + bare.string() +
                 " config uploadpack.allowAnySHA1InWant true && git -C " + bare.string() +
                 " config http.receivepack false"),
              0);
    // The remote is the bare repository's path on disk, so pushing does not involve the server.
    EXPECT_EQ(sh("git init -q -b main " + work.string() + " && git -C " + work.string() + " remote add origin " +
                 bare.string()),
              0);
    return work;
  }
  // Stages all files, commits, pushes to main and returns the full hash. The message goes into the
  // shell unquoted, so it must be a single word. The identity is given on the command line and
  // does not depend on the user's git settings.
  std::string commit(const fs::path& work, const std::string& msg) {
    EXPECT_EQ(sh("cd " + work.string() + " && git add -A && git -c user.name=t -c user.email=t@t commit -q -m " +
                 msg + " && git push -q origin main 2>/dev/null"),
              0);
    return shOut("git -C " + work.string() + " rev-parse HEAD");
  }

  // Points the tool at the loopback server, the one kind of host for which cloneProtocolPairsFor
  // allows plain http. The argument chooses between a clone and a tarball, whether or not git is
  // installed.
  tool::ToolPtr repoTool(bool git = true) {
    ToolOptions o;
    o.GitHubWeb = server_.URL();
    o.GitHubAPI = server_.URL() + "/api";
    o.GitAvailable = [git] { return git; };
    return make(o);
  }

  qm::testing::HTTPTestServer server_;
};

TEST_F(PluginRepos, ARepositoryPackageInstallsPinnedToItsApprovedCommit) {
  const fs::path work = repo("o", "r");
  writeToolsPackage(work / "plugins" / "tools");
  const std::string first = commit(work, "one");
  auto t = repoTool();
  // The URL carries both the ref, main, and the package's folder inside the repository,
  // plugins/tools.
  const std::string source = server_.URL() + "/o/r/tree/main/plugins/tools";
  json plan = run(t, {{"source", source}});
  ASSERT_EQ(plan["status"], "planned") << plan.dump();
  EXPECT_EQ(plan["actions"][0]["commit"], first);
  EXPECT_THAT(plan["planId"].get<std::string>(), ::testing::StartsWith("high:"));

  // A push between plan and apply: the fresh plan has another id.
  put(work / "plugins" / "tools" / "skills" / "lint" / "SKILL.md", "---\nname: lint\ndescription: v2\n---\nz\n");
  // The branch now points at a newer commit than the one in the plan.
  const std::string second = commit(work, "two");
  auto moved = t->Execute(Background(), json({{"source", source}, {"apply", true}, {"planId", plan["planId"]}}).dump());
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().Message(), HasSubstr("planId mismatch"));
  // The mismatch is found before anything is installed.
  EXPECT_FALSE(fs::exists(qmHome() / "plugins"));

  json done = install(t, {{"source", source}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  auto st = pluginpkg::LoadState(qmHome().string());
  ASSERT_TRUE(st && st->Plugins.size() == 1);
  // The second plan was made after the push, so the newer commit is the approved one now.
  EXPECT_EQ(st->Plugins[0].Commit, second);
  EXPECT_EQ(st->Plugins[0].Source, source);
  EXPECT_THAT(slurp(qmHome() / "plugins" / "tools" / "skills" / "lint" / "SKILL.md"), HasSubstr("v2"));
  // Only the package's subfolder is copied, and the repository data lies at the top of the clone.
  EXPECT_FALSE(fs::exists(qmHome() / "plugins" / "tools" / ".git"));

  // An approved older commit is restored from a newer clone.
  toolState s = state();
  s.githubWeb = server_.URL();
  s.gitAvailable = [] { return true; };
  request q;
  q.source = source;
  q.kind = "plugin";
  q.mode = "auto";
  // Planned without apply, so the action holds no kept tree, and the install below has to clone
  // again.
  auto planned = s.planGitHubPluginPackage(Background(), q);
  ASSERT_FALSE(planned.err) << planned.err.Message();
  action a = planned.actions.at(0);
  // Simulates an approval of the older commit: the new clone is at the second commit, so the
  // install must fetch and check out the first.
  a.commit = first;
  request replace;
  replace.replace = true;
  ASSERT_TRUE(s.applyInstallPluginPackage(Background(), a, replace));
  EXPECT_EQ(pluginpkg::LoadState(qmHome().string())->Plugins[0].Commit, first);
  // The text is from the first version of the skill, which proves that the files were moved back
  // and not just the recorded commit.
  EXPECT_THAT(slurp(qmHome() / "plugins" / "tools" / "skills" / "lint" / "SKILL.md"), HasSubstr("Lints"));
  // A commit the repository lacks cannot be restored.
  a.commit = std::string(40, 'e');
  // The fetch of an unknown commit fails, and the install reports a denial instead of installing
  // the newest state.
  auto lost = s.applyInstallPluginPackage(Background(), a, replace);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().Message(), HasSubstr("plugin source changed since the approved plan (approved commit eeee"));
  EXPECT_TRUE(Is(lost.error(), ErrHostDenied));

  // Linking a repository is refused at planning.
  auto link = t->Execute(Background(), json({{"source", source}, {"kind", "plugin"}, {"mode", "link"}}).dump());
  // Unlike the archive, a repository is prepared during planning, so the refusal comes there as an
  // error of the call.
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().Message(), HasSubstr("a GitHub source cannot be linked; install it without link mode"));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PluginRepos, WithoutGitTheRepositoryComesAsATarball) {
  const fs::path work = repo("o", "r");
  writeToolsPackage(work / "plugins" / "tools");
  const std::string head = commit(work, "one");
  const fs::path gz = dir() / "r.tar.gz";
  // The prefix imitates the top folder of a downloaded tarball, whose name ends with the commit.
  ASSERT_EQ(sh("git -C " + work.string() + " archive --format=tar.gz --prefix=o-r-" + head + "/ -o " + gz.string() +
               " HEAD"),
            0);
  const std::string bytes = slurp(gz);
  // By value: the route outlives this body, and the server reads it on its own threads.
  server_.Handle("GET", "/api/repos/o/r/tarball/main", [bytes](const auto&, auto& w) { w.Body(bytes); });
  auto t = repoTool(false);
  json plan = run(t, {{"source", server_.URL() + "/o/r/tree/main/plugins/tools"}});
  ASSERT_EQ(plan["status"], "planned") << plan.dump();
  // There is no repository to ask in this case, so the commit was read from the name of the
  // archive's top folder.
  EXPECT_EQ(plan["actions"][0]["commit"], head);

  // An archive cannot be moved back to an older approved commit.
  toolState s = state();
  s.githubWeb = server_.URL();
  s.githubAPI = server_.URL() + "/api";
  s.gitAvailable = [] { return false; };
  request q;
  q.source = server_.URL() + "/o/r/tree/main/plugins/tools";
  q.kind = "plugin";
  q.mode = "auto";
  auto planned = s.planGitHubPluginPackage(Background(), q);
  ASSERT_FALSE(planned.err) << planned.err.Message();
  action a = planned.actions.at(0);
  // A commit that differs from the one in the archive, so the install tries to move the tree back,
  // which needs a repository it does not have.
  a.commit = std::string(40, 'b');
  auto moved = s.applyInstallPluginPackage(Background(), a, request());
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().Message(),
              HasSubstr("plugin source changed since the approved plan (approved commit " + a.commit + ", found " +
                        head + ")"));
  // The failure comes before the copy, so not even the plugins folder is created.
  EXPECT_FALSE(fs::exists(qmHome() / "plugins"));
  EXPECT_EQ(leftovers(), 0u);
}

// A marketplace lists several packages in one file. Entries inside the repository and one pinned
// in another repository are planned; an entry on another host is skipped with a warning.
TEST_F(PluginRepos, MarketplacesPlanTheirEntriesInsideTheirClones) {
  const fs::path pinned = repo("o", "pinned");
  put(pinned / ".claude-plugin" / "plugin.json", R"({"name": "cpin"})");
  put(pinned / "commands" / "hi.md", "---\ndescription: Hi\n---\nSay hi.\n");
  const std::string pinnedSHA = commit(pinned, "p");

  const fs::path work = repo("o", "market");
  // Created and listed with beta first, while the plan below has alpha first, so the order of the
  // plan is not that of the list.
  for (std::string n : {"beta", "alpha"}) {
    put(work / "plugins" / n / ".claude-plugin" / "plugin.json", json({{"name", n}}).dump());
    put(work / "plugins" / n / "commands" / "go.md", "---\ndescription: Go\n---\nGo.\n");
  }
  // Builds the list with a given commit for the pinned entry, so that the same list can be written
  // later with a commit that does not exist.
  auto catalogue = [&](const std::string& sha) {
    return json({{"name", "m"},
                 {"plugins",
                  {{{"name", "beta"}, {"source", "./plugins/beta"}},
                   {{"name", "alpha"}, {"source", "plugins/alpha"}},
                   {{"name", "cpin"},
                    {"source", {{"source", "url"}, {"url", server_.URL() + "/o/pinned"}, {"sha", sha}}}},
                   {{"name", "far"}, {"source", "https://example.com/x.git"}}}}})
        .dump();
  };
  put(work / ".claude-plugin" / "marketplace.json", catalogue(pinnedSHA));
  commit(work, "m");
  auto t = repoTool();
  const std::string source = server_.URL() + "/o/market";
  json plan = run(t, {{"source", source}});
  ASSERT_EQ(plan["status"], "planned") << plan.dump();
  // Four entries are listed and three planned; "far" shows up in the warnings instead.
  ASSERT_EQ(plan["actions"].size(), 3u);
  EXPECT_EQ(plan["actions"][0]["name"], "alpha");
  // The source URL named no branch, yet the action's own source spells out main and the subfolder,
  // so it can be fetched on its own.
  EXPECT_EQ(plan["actions"][0]["source"], server_.URL() + "/o/market/tree/main/plugins/alpha");
  EXPECT_EQ(plan["actions"][1]["name"], "beta");
  EXPECT_EQ(plan["actions"][2]["name"], "cpin");
  EXPECT_EQ(plan["actions"][2]["commit"], pinnedSHA);
  EXPECT_THAT(plan["warnings"].dump(), HasSubstr("skipped Claude marketplace plugin \\\"far\\\""));
  // All three actions are applied under one plan, and the shared clone has to last until the final
  // one is done.
  json done = install(t, {{"source", source}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_TRUE(fs::exists(qmHome() / "plugins" / "cpin" / "commands" / "hi.md"));
  EXPECT_EQ(pluginpkg::LoadState(qmHome().string())->Plugins.size(), 3u);
  // Neither the marketplace clone nor the pinned one may stay behind after the apply.
  EXPECT_EQ(leftovers(), 0u);

  // A pinned commit the repository lacks fails the plan.
  put(work / ".claude-plugin" / "marketplace.json", catalogue(std::string(40, 'a')));
  commit(work, "lost");
  auto lost = t->Execute(Background(), json({{"source", source}, {"kind", "plugin"}}).dump());
  ASSERT_FALSE(lost);
  // The text after the entry's name is the one checkoutPluginCommit gives when its fetch fails.
  EXPECT_THAT(lost.error().Message(), HasSubstr("marketplace plugin \"cpin\": fetch approved commit aaaa"));

  // An entry whose folder is a link out of the clone fails the plan.
  put(work / ".claude-plugin" / "marketplace.json",
      json({{"name", "m"}, {"plugins", {{{"name", "alpha"}, {"source", "plugins/out"}}}}}).dump());
  // The link leads to a real plugin folder outside the clone, so it is the check for escapes that
  // must refuse it and not a missing folder.
  fs::create_symlink(dir() / "work" / "o" / "pinned", work / "plugins" / "out");
  commit(work, "link");
  auto out = t->Execute(Background(), json({{"source", source}, {"kind", "plugin"}}).dump());
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(),
              HasSubstr("plugin \"alpha\": source \"plugins/out\" escapes or does not identify a plugin subdirectory"));
  EXPECT_EQ(leftovers(), 0u);
}

// The root is put before the source, so "plugins" and "a" give "plugins/a". A leading slash is
// read as the repository's root, while "C:/x", a path that climbs out, the root itself and a blank
// source are errors.
TEST(PluginMarketplacePaths, RelativePathsStayInside) {
  struct {
    std::string root, source;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"", "./plugins/a", "plugins/a", true},
      {"plugins", "a", "plugins/a", true},
      {"", "/a", "a", true},
      {".", "../x", "source \"../x\" escapes or does not identify a plugin subdirectory", false},
      {"", ".", "source \".\" escapes or does not identify a plugin subdirectory", false},
      {"", "C:/x", "source \"C:/x\" must be a relative path inside the marketplace repository", false},
      {"", "  ", "source is empty", false},
  };
  // The field want holds the path for a case that succeeds and the full error text for one that
  // fails.
  for (const auto& c : cases) {
    auto r = claudeMarketplaceRelativePath(c.root, c.source);
    if (c.ok) {
      ASSERT_TRUE(r) << c.source << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.source;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The spaces around the address show that it is trimmed before it is classified.
  EXPECT_TRUE(marketplaceSourceIsExternal(" git@github.com:o/r "));
  EXPECT_FALSE(marketplaceSourceIsExternal("plugins/a"));
}

}  // namespace
}  // namespace qm::installsource
