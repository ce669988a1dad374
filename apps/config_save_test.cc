// The program keeps a user's configuration files as written: `quillmot
// serve` started in a workspace strips a retired key and nothing else, and a
// model change over HTTP keeps the keys the program does not know, each
// where it stood; a save that fails is told.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "config/decode.h"
#include "config/render/render.h"
#include "config/render/toml_tree_test.h"
#include "serve_fixture_test.h"
#include "testing/http_server.h"
#include "testing/provider_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// The program with the given variables over this environment, quiet.
pid_t spawnServe(const fs::path& cwd, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args) {
  return qm::testing::SpawnWithEnv(args, cwd, env);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// One HTTP request over a plain socket; the status line and body, or "".
std::string post(const std::string& addr, const std::string& path, const std::string& token, const std::string& body) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nCookie: quillmot_token=" + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp;
}

bool waitFor(const fs::path& p, std::chrono::seconds limit) {
  const auto deadline = steady::now() + limit;
  std::error_code ec;
  while (steady::now() < deadline) {
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// `quillmot serve` started in ws with its own home; stopped when this ends.
struct servedHome {
  pid_t pid = -1;
  std::string addr, token;
  servedHome(const fs::path& tmp, const fs::path& home, const fs::path& ws) {
    const fs::path port = tmp / "port", tokenFile = tmp / "token";
    fs::remove(port);
    fs::remove(tokenFile);
    pid = spawnServe(ws, {{"QUILLMOT_HOME", home.string()}, {"QUILLMOT_STATE_HOME", home.string()}, {"HOME", home.string()}},
                     {QM_QUILLMOT_BIN, "serve", "--port-file", port.string(), "--token-file", tokenFile.string()});
    if (pid <= 0 || !waitFor(port, std::chrono::seconds(60)) || !waitFor(tokenFile, std::chrono::seconds(10))) return;
    addr = trimmed(qm::testing::ReadFile(port));
    token = trimmed(qm::testing::ReadFile(tokenFile));
  }
  ~servedHome() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// `quillmot serve --auth none` started in ws with env; stopped when this
// ends. port is 0 when it never listened.
struct servedOpen {
  pid_t pid = -1;
  int port = 0;
  servedOpen(const fs::path& tmp, const fs::path& ws, const std::map<std::string, std::string>& env) {
    const fs::path portFile = tmp / "port";
    fs::remove(portFile);
    pid = spawnServe(ws, env, {QM_QUILLMOT_BIN, "serve", "--auth", "none", "--port-file", portFile.string()});
    if (pid <= 0 || !waitFor(portFile, std::chrono::seconds(60))) return;
    const std::string addr = trimmed(qm::testing::ReadFile(portFile));
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~servedOpen() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ServeConfigFiles, StartStripsRetiredLinesAndModelChangeKeepsUnknownKeys) {
  qm::testing::TempDir tmp;
  const fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  qm::testing::HTTPTestServer provider;  // named, never asked here
  const std::string user = "default_model = \"scripted/one\"\n"
                           "\n"
                           "[experimental]\n"
                           "flag = true\n"
                           "\n"
                           "[agent]\n"
                           "house_style = \"x\"\n"
                           "\n"
                           "[[providers]]\n"
                           "name = \"scripted\"\n"
                           "kind = \"openai\"\n"
                           "base_url = \"" +
                           provider.URL() +
                           "/v1\"\n"
                           "models = [\"one\", \"two\"]\n";
  qm::testing::WriteFile(home / "config.toml", user, 0600);
  const std::string project = "# the team's settings\n"
                              "[team]\n"
                              "owner = \"ops\"   # who to ask\n"
                              "\n"
                              "[agent]\n"
                              "# compaction\n"
                              "context_editing = [\n"
                              "  \"clear_tool_uses\",\n"
                              "]\n"
                              "compact_ratio = 0.8 # ours\n";
  qm::testing::WriteFile(ws / "quillmot.toml", project);

  const servedHome served(tmp.Path(), home, ws);
  ASSERT_FALSE(served.addr.empty()) << "no port file";

  // The port file is written once the server listens; a request is answered once
  // start-up, its migrations included, is done.
  const std::string resp = post(served.addr, "/model", served.token, R"({"ref":"scripted/two"})");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 204")) << resp;

  std::string want = project;
  want.erase(want.find("context_editing"), std::string("context_editing = [\n  \"clear_tool_uses\",\n]\n").size());
  EXPECT_EQ(qm::testing::ReadFile(ws / "quillmot.toml"), want);
  const std::string after = qm::testing::ReadFile(home / "config.toml");
  EXPECT_NE(after.find("default_model = \"scripted/two\""), std::string::npos) << after;
  EXPECT_NE(after.find("[experimental]\nflag = true\n"), std::string::npos) << after;
  EXPECT_NE(after.find("house_style = \"x\"\n"), std::string::npos) << after;
}

// A settings change in a fresh home writes the program's own commented file;
// over an existing one it adds its own line and leaves every other byte.
TEST(ServeConfigFiles, ApprovalModeChangeWritesTheCommentedFileFreshAndOneLineOverAnExistingOne) {
  qm::testing::TempDir tmp;
  const fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  {
    const servedHome served(tmp.Path(), home, ws);
    ASSERT_FALSE(served.addr.empty()) << "no port file";
    const std::string resp = post(served.addr, "/tool-approval-mode", served.token, R"({"mode":"yolo"})");
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 204")) << resp;
  }
  const std::string fresh = qm::testing::ReadFile(home / "config.toml");
  EXPECT_TRUE(fresh.starts_with("# Quillmot configuration.\n"
                                "# Resolution order: flag > ./quillmot.toml > ~/config.toml > built-in defaults.\n"
                                "# Fields marked user/global only are not overridden by ./quillmot.toml.\n"
                                "# Secrets are named via api_key_env and stored in Quillmot's global .env; never put "
                                "keys here.\n\n"
                                "config_version = 6   # schema marker for diagnostics; old versions may ignore it\n"))
      << fresh;
  EXPECT_NE(fresh.find("\ndefault_tool_approval_mode = \"yolo\"   # desktop:"), std::string::npos) << fresh;
  EXPECT_EQ(qm::testing::FileMode(home / "config.toml"), 0600u);
  // It loads back to the same settings: rendering what it loads gives it again.
  qm::config::Config back = qm::config::Default();
  ASSERT_TRUE(qm::config::decodeTOMLBytes(fresh, back).has_value());
  EXPECT_EQ(back.Desktop.DefaultToolApprovalMode, "yolo");
  const std::string again = qm::config::RenderTOMLForScope(back, "user");
  EXPECT_EQ(again.substr(again.find("config_version")), fresh.substr(fresh.find("config_version")));

  qm::testing::HTTPTestServer provider;  // named, never asked here
  const std::string head = "default_model = \"gw/one\"\n"
                           "[serve]\nbehind_proxy = true\n"
                           "[desktop]\nmax_panes = 12\n";
  const std::string tail = "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"" + provider.URL() +
                           "/v1\"\nmodels = [\"one\"]\nprices = { one = { input = 1, output = 2, currency = \"USDT\" } }\n";
  qm::testing::WriteFile(home / "config.toml", head + tail, 0600);
  {
    const servedHome served(tmp.Path(), home, ws);
    ASSERT_FALSE(served.addr.empty()) << "no port file";
    const std::string resp = post(served.addr, "/tool-approval-mode", served.token, R"({"mode":"ask"})");
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 204")) << resp;
  }
  const std::string kept = qm::testing::ReadFile(home / "config.toml");
  EXPECT_EQ(kept, head + "default_tool_approval_mode = \"ask\"   # desktop: Ask/Auto/YOLO default for newly-created sessions\n" + tail);
  EXPECT_NE(kept.find("\n[serve]\nbehind_proxy = true\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\nmax_panes = 12\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("currency = \"USDT\""), std::string::npos) << kept;
}

// The notice texts of the pane's replay.
std::vector<std::string> noticeTexts(int port) {
  auto r = qm::servetest::call(port, "GET", "/events/replay");
  std::vector<std::string> out;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      if (v.value("kind", "") == "notice") out.push_back(v.value("text", ""));
      for (const auto& [k, child] : v.items()) walk(child);
    } else if (v.is_array()) {
      for (const auto& child : v) walk(child);
    }
  };
  walk(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

// A user of an older release: no QUILLMOT_HOME, an OS home holding the
// legacy config.json, and a new home whose sessions/ already has a newer
// file. The first start imports the settings once; a later settings save
// keeps everything imported.
TEST(ServeConfigFiles, LegacyConfigurationIsMigratedAtStartAndKeptByTheNextSave) {
  qm::testing::TempDir tmp;
  const fs::path osHome = tmp.Path() / "os-home", ws = tmp.Path() / "ws";
  const fs::path home = osHome / ".quillmot";
  fs::create_directories(ws);
  qm::testing::ScriptedProviderServer provider;  // named, never asked here
  const std::string legacy = nlohmann::json{
      {"apiKey", "sk-legacy-0123"},
      {"baseUrl", provider.OpenAIBaseURL()},
      {"mcp", {"files=npx files-server"}},
      {"mcpDisabled", {"files"}},
      {"mcpServers", {{"remote", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"disabled", true}}}}},
  }.dump(2);
  qm::testing::WriteFile(home / "config.json", legacy, 0600);
  const std::string newer = "{\"role\":\"user\",\"content\":\"newer than any import\"}\n";
  qm::testing::WriteFile(home / "sessions" / "newer.jsonl", newer, 0600);

  const servedOpen served(tmp.Path(), ws,
                          {{"QUILLMOT_HOME", ""},
                           {"QUILLMOT_STATE_HOME", ""},
                           {"QUILLMOT_CACHE_HOME", ""},
                           {"QUILLMOT_CREDENTIALS_STORE", ""},
                           {"HOME", osHome.string()},
                           {"XDG_CONFIG_HOME", (tmp.Path() / "xdg-config").string()},
                           {"XDG_CACHE_HOME", (tmp.Path() / "xdg-cache").string()},
                           {"XDG_STATE_HOME", (tmp.Path() / "xdg-state").string()}});
  ASSERT_NE(served.port, 0) << "no port file";
  const int port = served.port;

  const std::string want = "migrated your previous configuration: " + (home / "config.json").string() + " → " +
                           (home / "config.toml").string() +
                           " (2 MCP server(s)); API key saved to quillmot's credentials store. The old files were "
                           "left untouched.";
  std::vector<std::string> texts;
  ASSERT_TRUE(qm::servetest::eventually([&] {
    texts = noticeTexts(port);
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(want); });
  })) << (texts.empty() ? "no notices" : texts.front());
  // The port file comes before the runtime is built; a served request comes after.
  ASSERT_TRUE(fs::exists(home / "config.toml"));
  ASSERT_TRUE(fs::exists(home / ".env"));
  EXPECT_NE(qm::testing::ReadFile(home / ".env").find("DEEPSEEK_API_KEY=sk-legacy-0123"), std::string::npos);
  EXPECT_EQ(qm::testing::ReadFile(home / "sessions" / "newer.jsonl"), newer);
  EXPECT_EQ(qm::testing::ReadFile(home / "config.json"), legacy);

  const auto approval = qm::servetest::call(port, "POST", "/tool-approval-mode", R"({"mode":"yolo"})");
  EXPECT_EQ(approval.status, 204) << approval.body;
  const std::string saved = qm::testing::ReadFile(home / "config.toml");
  qm::config::Config back = qm::config::Default();
  ASSERT_TRUE(qm::config::decodeTOMLBytes(saved, back).has_value()) << saved;
  EXPECT_EQ(back.Desktop.DefaultToolApprovalMode, "yolo");
  const size_t desktop = saved.find("\n[desktop]\n");
  ASSERT_NE(desktop, std::string::npos) << saved;
  const size_t next = saved.find("\n[", desktop + 1);
  EXPECT_NE(saved.substr(desktop, next - desktop).find("\ndefault_tool_approval_mode = \"yolo\""), std::string::npos)
      << saved;
  ASSERT_EQ(back.Plugins.size(), 2u) << saved;
  EXPECT_EQ(back.Plugins[0].Name, "files");
  EXPECT_EQ(back.Plugins[1].Name, "remote");
  bool pointed = false;
  for (const auto& p : back.Providers) pointed = pointed || p.BaseURL == provider.OpenAIBaseURL();
  EXPECT_TRUE(pointed) << "the legacy base URL stays on the providers: " << saved;
  EXPECT_NE(qm::testing::ReadFile(home / ".env").find("DEEPSEEK_API_KEY=sk-legacy-0123"), std::string::npos);
  EXPECT_EQ(qm::testing::ReadFile(home / "sessions" / "newer.jsonl"), newer);
  EXPECT_EQ(qm::testing::ReadFile(home / "config.json"), legacy);
}

// Holds a file immutable (chattr +i) while it lives: even root's rename over
// it fails, as a save over a read-only file does for a user.
struct immutableFile {
  fs::path path;
  bool held = false;
  explicit immutableFile(fs::path p) : path(std::move(p)) {
    held = std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~immutableFile() {
    if (held) (void)!std::system(("chattr -i '" + path.string() + "'").c_str());
  }
};

// A user file with settings the program does not read: two settings saved
// over HTTP reach the file, every unknown piece stays in the table or entry
// it stood in, and the file says everything it said. A save that fails is
// told to the pane.
TEST(ServeConfigFiles, SettingsSavesKeepEveryUnknownPieceInPlaceAndAFailedSaveIsTold) {
  qm::testing::TempDir tmp;
  const fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  qm::testing::HTTPTestServer provider;  // named, never asked here
  const std::string entry = "kind = \"openai\"\nbase_url = \"" + provider.URL() + "/v1\"\n";
  const std::string user = "default_model = \"scripted/one\"\n"
                           "team_notes = \"\"\"\n"
                           "ask ops first\n"
                           "[not_a_table]\n"
                           "\"\"\"\n"
                           "network = { proxy_mode = \"off\", house_net = \"lan\" }\n"
                           "\n"
                           "[[providers]]\n"
                           "name = \"scripted\"\n" + entry +
                           "models = [\"one\", \"two\"]\n"
                           "[providers.labels]\n"
                           "team = \"core\"\n"
                           "\n"
                           "[[providers]]\n"
                           "name = \"spare\"\n" + entry +
                           "models = [\"three\"]\n"
                           "\n"
                           "[lsp.servers.\"my.server\"]\n"
                           "command = \"my-lsp\"\n"
                           "house_flag = true\n"
                           "\n"
                           "[[remote.hosts]]\n"
                           "name = \"box\"\n"
                           "host = \"127.0.0.1\"\n"
                           "\n"
                           "[[remote.hosts.forwards]]\n"
                           "type = \"local\"\n"
                           "bind = \"127.0.0.1:18080\"\n"
                           "target = \"127.0.0.1:80\"\n"
                           "house_note = \"web\"\n";
  const fs::path file = home / "config.toml";
  qm::testing::WriteFile(file, user, 0600);
  const servedOpen served(tmp.Path(), ws,
                          {{"QUILLMOT_HOME", home.string()}, {"QUILLMOT_STATE_HOME", home.string()}, {"HOME", home.string()}});
  ASSERT_NE(served.port, 0) << "no port file";
  const int port = served.port;

  auto r = qm::servetest::call(port, "POST", "/tool-approval-mode", R"({"mode":"yolo"})");
  EXPECT_EQ(r.status, 204) << r.body;
  r = qm::servetest::call(port, "POST", "/model", R"({"ref":"scripted/two"})");
  EXPECT_EQ(r.status, 204) << r.body;
  const std::string after = qm::testing::ReadFile(file);
  qm::config::Config back = qm::config::Default();
  ASSERT_TRUE(qm::config::decodeTOMLBytes(after, back).has_value()) << after;
  EXPECT_EQ(back.DefaultModel, "scripted/two");
  EXPECT_EQ(back.Desktop.DefaultToolApprovalMode, "yolo");
  EXPECT_TRUE(qm::config::testtree::SaysEverything(user, after, {"default_model"}));
  // The carried lines as written, each inside its own table or entry.
  auto between = [&](const std::string& from, const std::string& to) {
    const size_t a = after.find(from);
    if (a == std::string::npos) return std::string();
    return after.substr(a, after.find(to, a + from.size()) - a);
  };
  EXPECT_NE(after.find("team_notes = \"\"\"\nask ops first\n[not_a_table]\n\"\"\"\n"), std::string::npos) << after;
  EXPECT_NE(between("\"scripted\"\n", "[[providers]]").find("[providers.labels]\nteam = \"core\"\n"),
            std::string::npos)
      << after;
  EXPECT_NE(between("[lsp.servers.\"my.server\"]", "\n[").find("house_flag = true\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nnetwork = { proxy_mode = \"off\", house_net = \"lan\" }\n"), std::string::npos) << after;
  EXPECT_NE(between("[[remote.hosts.forwards]]", "\n[").find("house_note = \"web\"\n"), std::string::npos) << after;

  // A file the save cannot replace: the route answers why, and the file
  // keeps its bytes.
  immutableFile locked(file);
  if (!locked.held) GTEST_SKIP() << "chattr +i is not available here";
  r = qm::servetest::call(port, "POST", "/tool-approval-mode", R"({"mode":"ask"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("config.toml is not writable: permission denied"), std::string::npos) << r.body;
  // A model change is kept in the same file: refused before the pane
  // changes, with the file's reason.
  r = qm::servetest::call(port, "POST", "/model", R"({"ref":"scripted/one"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("config.toml is not writable: permission denied"), std::string::npos) << r.body;
  EXPECT_EQ(nlohmann::json::parse(qm::servetest::call(port, "GET", "/status").body, nullptr, false)
                .value("modelRef", ""),
            "scripted/two");
  EXPECT_EQ(qm::testing::ReadFile(file), after);
}

// A hand-written file (a byte-order mark, CRLF ends, comments, an inline
// table, literal strings, the user's own order) through a save of each
// settings route `quillmot serve` offers: the changed setting's line is the
// only one that changes; a value the route does not know is refused before
// anything is written; a file that does not parse is not saved into.
TEST(ServeConfigFiles, EachSettingsSaveChangesOnlyItsOwnLineOfAHandWrittenFile) {
  qm::testing::TempDir tmp;
  const fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  qm::testing::HTTPTestServer provider;  // named, never asked here
  const std::string lines[] = {
      "\xEF\xBB\xBF# my settings, by hand\r\n",
      "default_model = 'scripted/one'   # the usual\r\n",
      "network = { proxy_mode = 'off', no_proxy = 'localhost' }\r\n",
      "\r\n",
      "[[providers]]\r\n",
      "name = 'scripted'\r\n",
      "kind = \"openai\"\r\n",
      "base_url = \"" + provider.URL() + "/v1\"\r\n",
      "models = [ 'one', 'two' ]   # both\r\n",
      "prices = { one = { input = 1, output = 2, currency = 'CNY' } }\r\n",
      "price = { input = 3, output = 4, currency = \"CNY\" }\r\n",
      "billing_mode = 'payg'\r\n",
      "\r\n",
      "[ui]\r\n",
      "close_behavior = \"quit\"   # the old key\r\n",
      "[agent]\r\n",
      "recovery_temperature = 0.75\r\n",
      "task_time_budget_minutes = -1.5\r\n",
      "\r\n",
      "# the window\r\n",
      "[desktop]\r\n",
      "default_tool_approval_mode = \"ask\"  # careful\r\n",
      "theme = 'dark'\r\n",
  };
  std::string original;
  for (const std::string& l : lines) original += l;
  const fs::path file = home / "config.toml";
  qm::testing::WriteFile(file, original, 0600);
  const servedOpen served(tmp.Path(), ws,
                          {{"QUILLMOT_HOME", home.string()}, {"QUILLMOT_STATE_HOME", home.string()}, {"HOME", home.string()}});
  ASSERT_NE(served.port, 0) << "no port file";
  const int port = served.port;
  ASSERT_EQ(qm::servetest::call(port, "GET", "/status").status, 200);
  ASSERT_EQ(qm::testing::ReadFile(file), original) << "start-up leaves the file alone";

  std::string want = original;
  auto replaced = [&](const std::string& from, const std::string& to) {
    const size_t at = want.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) want.replace(at, from.size(), to);
  };
  const struct {
    const char* route;
    std::string body;
    int status;
    std::string from, to;
  } saves[] = {
      {"/tool-approval-mode", R"({"mode":"yolo"})", 204, "default_tool_approval_mode = \"ask\"  # careful\r\n",
       "default_tool_approval_mode = \"yolo\"  # careful\r\n"},
      {"/model", R"({"ref":"scripted/two"})", 204, "default_model = 'scripted/one'   # the usual\r\n",
       "default_model = \"scripted/two\"   # the usual\r\n"},
      {"/network", R"({"mode":"off","noProxy":"localhost,127.0.0.1"})", 200, "no_proxy = 'localhost' }",
       "no_proxy = \"localhost,127.0.0.1\" }"},
      {"/welcome", "", 204, "theme = 'dark'\r\n", "theme = 'dark'\r\nwelcomed = true   # the opening sequence has played on this machine\r\n"},
  };
  for (const auto& s : saves) {
    SCOPED_TRACE(s.route);
    const auto r = qm::servetest::call(port, "POST", s.route, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    replaced(s.from, s.to);
    EXPECT_EQ(qm::testing::ReadFile(file), want);
  }

  // Values a route does not know: refused with what it takes, nothing written.
  const struct {
    const char* route;
    const char* body;
    const char* allowed;
  } refused[] = {
      {"/network", R"({"mode":"bogus"})", "must be auto|env|custom|off"},
      {"/network", R"({"mode":"manual"})", "must be auto|env|custom|off"},
      {"/network", R"({"mode":"custom","type":"http","server":"127.0.0.1","port":99999})", "must be 1-65535"},
      {"/tool-approval-mode", R"({"mode":"sometimes"})", "ask, auto, dontAsk, yolo"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto r = qm::servetest::call(port, "POST", c.route, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.allowed), std::string::npos) << r.body;
    EXPECT_EQ(qm::testing::ReadFile(file), want);
  }

  // A file that no longer parses is not saved into: the route answers the
  // failure and the pane hears which file and which line.
  const std::string broken = want + "[desktop\r\n";
  const std::string line = std::to_string(std::count(broken.begin(), broken.end(), '\n'));
  qm::testing::WriteFile(file, broken, 0600);
  const auto failed = qm::servetest::call(port, "POST", "/tool-approval-mode", R"({"mode":"ask"})");
  EXPECT_EQ(failed.status, 409) << failed.body;
  EXPECT_NE(failed.body.find(file.string() + ": line " + line), std::string::npos) << failed.body;
  std::vector<std::string> texts;
  EXPECT_TRUE(qm::servetest::eventually([&] {
    texts = noticeTexts(port);
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find("not saved") != std::string::npos && t.find(file.string() + ": line " + line) != std::string::npos;
    });
  })) << (texts.empty() ? "no notices" : texts.back());
  EXPECT_EQ(qm::testing::ReadFile(file), broken);
}

}  // namespace
