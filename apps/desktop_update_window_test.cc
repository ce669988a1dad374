// The version switch as a user meets it: the desktop's own start-up under an
// Xvfb the test starts, its page (the test's own) listing the versions and
// switching, against a release service on 127.0.0.1 and a minisign key made
// for the test. The page reports what it saw to the same server.
#include <sys/stat.h>

#include <mutex>
#include <set>

#include "desktop/update/testkey_test.h"
#include "hash/hash.h"
#include "serve_fixture_test.h"
#include "testing/http_server.h"
#include "testing/xvfb.h"

namespace qm::servetest {
namespace {

// One script serves every role: SetUp offers it as the installer file and puts its size and
// SHA-256 in the manifest, and sign() signs the same bytes. When run, it writes to the path in
// QM_MARKER, which launch() sets to marker_, so that file's existence proves the installer ran.
constexpr const char* kInstaller = "#!/bin/sh\necho installed > \"$QM_MARKER\"\n";

// The page: Versions, then GoToVersion("v3.0.0"); every answer and every
// "qm:update" event goes to the report URL. It closes its window once the
// test puts close.txt beside it.
std::string page(const std::string& report) {
  // fmt turns each doubled brace into a single one in the page. The lone {} takes the report URL
  // dumped as JSON, which gives a quoted and escaped JavaScript string.
  return fmt::format(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
const report = (what, value) => fetch({} + '?what=' + what, {{ method: 'POST', mode: 'no-cors', body: JSON.stringify(value) }});
// Reports may arrive out of order: each carries every event seen so far.
const seen = [];
qm.on('qm:update', (raw) => {{ seen.push(JSON.parse(raw)); report('update', seen); }});
const closeWhenAsked = async () => {{
  for (;;) {{
    const r = await fetch('/close.txt', {{ cache: 'no-store' }});
    if (r.ok) {{ await qm.call('CloseWindow'); return; }}
    await new Promise((res) => setTimeout(res, 250));
  }}
}};
(async () => {{
  try {{
    await report('versions', await qm.call('Versions'));
    await qm.call('GoToVersion', 'v3.0.0');
    await report('switched', true);
  }} catch (e) {{
    await report('failed', String(e && e.message || e));
  }}
  closeWhenAsked();
}})();
</script></body></html>
)HTML",
                     nlohmann::json(report).dump());
}

// Runs the probe program as a child process against a local server that plays both the release
// service and the collector of the page's reports. SetUp prepares files, display and routes; a
// test then calls sign() and launch(), and judges by the reports, the log, the marker file and the
// exit code.
class DesktopUpdate : public ServeFixture {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body but not TearDown, which therefore has to cope with
    // no child and no display.
    ASSERT_TRUE(key_.ok() && other_.ok()) << "minisign is missing";
    writeHome();
    fs::create_directories(ws_ / "frontend-next" / "dist");
    std::ofstream(ws_ / "frontend-next" / "dist" / "index.html") << page(release_.URL() + "/report");
    std::ofstream(tmp_.Path() / "key.pub") << key_.PublicKey();
    // The mode is set apart from the creation because create_directories follows the umask, while
    // a runtime folder has to be private to its user.
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    xvfb_ = std::make_unique<qm::testing::Xvfb>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";

    const std::string base = release_.URL();
    auto entry = [&](const char* v) {
      return nlohmann::json{{"version", v},
                            {"tag", v},
                            {"channel", "stable"},
                            {"publishedAt", "2026-12-01"},
                            {"manifest", base + "/kestry/" + v + ".json"}};
    };
    // The versions are served out of order (2.8, 3.0, 2.9), so the newest-first rows the test
    // expects cannot come from merely echoing the index.
    const std::string index =
        nlohmann::json{{"schemaVersion", 1}, {"versions", {entry("v2.8.0"), entry("v3.0.0"), entry("v2.9.0")}}}.dump();
    release_.Handle("GET", "/kestry/versions.json", qm::testing::Response::JSON(200, index));
    // Size and hash are right in both tests, so where the wrong key signs, the signature is the
    // only thing that can stop the installer.
    const std::string manifest = nlohmann::json{{"version", "v3.0.0"},
                                                {"download_page", base + "/download"},
                                                {"platforms",
                                                 {{"windows-amd64",
                                                   {{"url", base + "/files/Quillmot-Kestry-Setup.exe"},
                                                    {"sig", base + "/files/Quillmot-Kestry-Setup.exe.minisig"},
                                                    {"size", std::string_view(kInstaller).size()},
                                                    {"sha256", hash::Sha256Hex(kInstaller)}}}}}}
                                     .dump();
    release_.Handle("GET", "/kestry/v3.0.0.json", qm::testing::Response::JSON(200, manifest));
    release_.Handle("GET", "/files/Quillmot-Kestry-Setup.exe", qm::testing::Response::Text(200, kInstaller));
    // The signature is read at each request, not fixed at registration, because a test calls
    // sign() only after SetUp. The handler runs on the server's thread, hence the lock.
    release_.Handle("GET", "/files/Quillmot-Kestry-Setup.exe.minisig",
                    [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
                      std::lock_guard lock(mu_);
                      w.Status(200);
                      w.Body(signature_);
                    });
    release_.Handle("POST", "/v1/ping", qm::testing::Response::JSON(200, "{}"));
    release_.Handle("POST", "/report", qm::testing::Response::Text(200, ""));
  }
  void TearDown() override {
    // Still positive when the child was started but waitExit() never reaped it, as after a timeout
    // or a failed assertion. It is killed before its display goes away.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    xvfb_.reset();
    if (HasFailure()) ADD_FAILURE() << "desktop log:\n" << logText();
  }

  // The child gets the inherited environment less the dropped names, then the test's own values.
  // The ASSERT inside leaves only this method, so a test goes on to its next wait even if the
  // spawn failed.
  void launch() {
    std::map<std::string, std::string> env = {{"QUILLMOT_HOME", home_.string()},
                                              {"QUILLMOT_STATE_HOME", home_.string()},
                                              {"HOME", home_.string()},
                                              {"XDG_CACHE_HOME", (tmp_.Path() / "cache").string()},
                                              {"DISPLAY", xvfb_->Display()},
                                              {"XDG_RUNTIME_DIR", runtime_.string()},
                                              {"GDK_BACKEND", "x11"},
                                              {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"QM_MARKER", marker_.string()},
                                              {"QM_PROBE_INDEX_URL", release_.URL() + "/kestry/versions.json"},
                                              {"QM_PROBE_TELEMETRY_BASE", release_.URL() + "/v1"},
                                              {"QM_PROBE_PUBLIC_KEY_FILE", (tmp_.Path() / "key.pub").string()}};
    // The machine's CI and opt-out variables would switch telemetry off.
    const std::set<std::string> dropped = {
        "QUILLMOT_DEV",      "WAYLAND_DISPLAY",  "CI",        "CONTINUOUS_INTEGRATION",
        "GITHUB_ACTIONS",    "GITLAB_CI",        "BUILDKITE", "CIRCLECI",
        "JENKINS_URL",       "TEAMCITY_VERSION", "TF_BUILD",  "DO_NOT_TRACK",
        "QUILLMOT_TELEMETRY"};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      std::string k = kv.substr(0, kv.find('='));
      // Inherited entries that the test sets itself are left out: with a name present twice, the
      // child could read the old value.
      if (!env.contains(k) && !dropped.contains(k)) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::string bin = QM_DESKTOP_PROBE_BIN;
    std::vector<char*> argv = {bin.data(), nullptr};
    // These pointers aim into the strings of envs, so envs must be complete before this point and
    // must outlive the spawn.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (tmp_.Path() / "desktop.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The folder changes in the child alone; the test process keeps its own.
    posix_spawn_file_actions_addchdir_np(&fa, ws_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // This must follow the open: descriptor 2 copies whatever 1 is at that moment, so the other
    // order would send errors to the test's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Gives the exit code, 128 plus the signal number for a killed process (SIGKILL, 9, gives 137),
  // or -1 on timeout. After a timeout pid_ stays set, so TearDown still ends the child.
  int waitExit(std::chrono::seconds limit) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    // Once reaped, the number may be given to another process, so TearDown must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What the page reported under a name, in order.
  std::vector<nlohmann::json> reports(std::string_view what) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : release_.Requests()) {
      // A body that is not valid JSON becomes a discarded value instead of throwing, so it still
      // counts as a report.
      if (r.path == "/report" && r.query == "what=" + std::string(what))
        out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
  }
  // The events of the fullest report, in the order the page saw them.
  nlohmann::json updates() const {
    // Each report repeats all events so far, so the longest is the most complete: if [a, b]
    // arrives before [a], [a, b] stays. With no report the result is an empty array.
    nlohmann::json best = nlohmann::json::array();
    for (const auto& r : reports("update")) {
      if (r.is_array() && r.size() > best.size()) best = r;
    }
    return best;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& u : updates()) out.push_back(u.value("phase", ""));
    return out;
  }
  std::string logText() const {
    std::ifstream in(tmp_.Path() / "desktop.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Looks under both the cache folder and the home. The error code lets a root that was never
  // created count as empty, which the failing switch relies on.
  std::optional<fs::path> cacheRecord() const {
    std::error_code ec;
    for (const fs::path& root : {tmp_.Path() / "cache", home_}) {
      for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (e.path().filename() == "downloaded.json") return e.path();
      }
    }
    return std::nullopt;
  }
  // Call it before launch(): until then the server hands out an empty signature.
  void sign(const qm::desktop::update::testkey::TestKey& k) {
    std::lock_guard lock(mu_);
    signature_ = k.Sign(kInstaller);
  }

  // The program is given only the public half of key_; other_ makes a well-formed signature that
  // this key must reject.
  qm::desktop::update::testkey::TestKey key_, other_;
  std::mutex mu_;
  std::string signature_;
  // After what it serves, so its threads are joined before that goes.
  qm::testing::HTTPTestServer release_;
  fs::path runtime_ = tmp_.Path() / "run";
  fs::path marker_ = tmp_.Path() / "installer-ran.txt";
  std::unique_ptr<qm::testing::Xvfb> xvfb_;
  pid_t pid_ = -1;
};

TEST_F(DesktopUpdate, TheWindowListsVersionsSwitchesAndHandsOverToTheVerifiedInstaller) {
  sign(key_);
  launch();
  ASSERT_EQ(waitExit(std::chrono::seconds(180)), 0) << "the program did not end after the switch";

  auto versions = reports("versions");
  ASSERT_EQ(versions.size(), 1u);
  const auto& hub = versions[0];
  EXPECT_EQ(hub["current"], "v2.9.0");
  EXPECT_EQ(hub["latest"], "v3.0.0");
  EXPECT_EQ(hub["newer"], true);
  EXPECT_FALSE(hub.contains("err"));
  std::vector<std::string> rows;
  for (const auto& r : hub["versions"]) rows.push_back(r["version"]);
  EXPECT_EQ(rows, (std::vector<std::string>{"v3.0.0", "v2.9.0", "v2.8.0"}));

  // A small installer: one "downloading" event, at the end of the download.
  // "relaunching" is sent just before the program ends, so its report may be
  // cut off with the process; the log line after it says it was reached.
  EXPECT_TRUE(eventually([&] { return phases().size() >= 3; }, std::chrono::seconds(10)));
  auto p = phases();
  // Four phases mean the last report got through; dropping it leaves the same three to compare in
  // either case.
  if (p.size() == 4) {
    EXPECT_EQ(p.back(), "relaunching");
    p.pop_back();
  }
  EXPECT_EQ(p, (std::vector<std::string>{"downloading", "verifying", "downloaded"}));
  // Copied on purpose: a reference would point into the temporary array that updates() returns.
  const auto first = updates()[0];
  EXPECT_EQ(first["received"], std::string_view(kInstaller).size());
  EXPECT_EQ(first["total"], std::string_view(kInstaller).size());

  // The installer ran from the cache, the record names it, the pin was saved first.
  EXPECT_TRUE(eventually([&] { return fs::exists(marker_); }, std::chrono::seconds(10)));
  auto record = cacheRecord();
  ASSERT_TRUE(record.has_value());
  std::ifstream in(*record);
  auto rec = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(rec["version"], "v3.0.0");
  EXPECT_EQ(fs::path(rec["path"].get<std::string>()).filename(), "Quillmot-Kestry-Setup.exe");
  std::ifstream cfg(home_ / "config.toml");
  std::stringstream cfgText;
  cfgText << cfg.rdbuf();
  EXPECT_NE(cfgText.str().find("pinned_version = \"v3.0.0\""), std::string::npos) << cfgText.str();
  // The program then closed as its window's close does, not cut short where the switch ran.
  const std::string text = logText();
  // The search for the closing line starts at this position, so the test checks the order of the
  // two lines and not just their presence.
  const size_t handed = text.find("kestry: update: the installer runs");
  ASSERT_NE(handed, std::string::npos) << text;
  EXPECT_NE(text.find("kestry: closing: every pane saves its session", handed), std::string::npos) << text;
  // The page sends this only after GoToVersion answers, and a successful switch ends the program
  // without that.
  EXPECT_TRUE(reports("switched").empty());

  // Telemetry: one ping for the day to the service this start was given.
  size_t pings = 0;
  for (const auto& r : release_.Requests()) pings += r.path == "/v1/ping";
  EXPECT_EQ(pings, 1u);
}

TEST_F(DesktopUpdate, ASignatureOfAnotherKeyStartsNothingAndKeepsTheWindowOpen) {
  sign(other_);
  launch();
  // Fatal, because the next check reads the first element of this list.
  ASSERT_TRUE(eventually([&] { return !reports("failed").empty(); }, std::chrono::seconds(120)))
      << "the switch did not fail";
  EXPECT_EQ(reports("failed")[0], "update: signature verification failed");
  // The event and the call's answer reach the server in either order.
  EXPECT_TRUE(eventually([&] { return !phases().empty() && phases().back() == "error"; }, std::chrono::seconds(10)));
  const auto p = phases();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), "error");
  EXPECT_EQ(updates().back()["err"], "update: signature verification failed");
  EXPECT_EQ(std::find(p.begin(), p.end(), "downloaded"), p.end());
  EXPECT_FALSE(cacheRecord().has_value()) << "a file was saved";
  EXPECT_FALSE(fs::exists(marker_));
  // Zero from a non-blocking wait means that the child is still running.
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the window closed";

  // The page asks for this file every 250 ms once its switch has failed, and closes the window
  // when it is there. The marker is checked again after the exit, in case closing started the
  // installer.
  std::ofstream(ws_ / "frontend-next" / "dist" / "close.txt") << "close\n";
  EXPECT_EQ(waitExit(std::chrono::seconds(120)), 0);
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace qm::servetest
