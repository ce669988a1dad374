// A pane on another machine, as the desktop opens it: the least App with
// its hub and a [[remote.hosts]] entry for the test's sshd on loopback. The
// host key is asked through the window, the build's own `quillmot` is
// uploaded and started in server mode there, and a turn's events reach the
// window under the pane's event name; a second pane reuses the far server.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "config/test_env.h"
#include "desktop/app.h"
#include "desktop/bus_window_test.h"
#include "desktop/remote_attach.h"
#include "netclient/http.h"
#include "remote/bootstrap/records.h"
#include "serve/hub.h"
#include "serve/listener.h"
#include "serve_fixture_test.h"
#include "store/paths.h"
#include "testing/provider_server.h"
#include "testing/sshd.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::servetest::eventually;

struct reply {
  int code = 0;
  std::string body;
};

#ifdef __SANITIZE_ADDRESS__
// The first open uploads the program, which the sanitizer build makes about
// thirty-five times larger.
constexpr auto kCallLimit = std::chrono::seconds(280);
#else
constexpr auto kCallLimit = std::chrono::seconds(120);
#endif

reply call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  static const auto transport = netclient::NewTransportWithProxy({}, {});
  netclient::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body.empty() && method == "POST" ? std::string("{}") : body;
  if (method == "POST") req.header.Set("Content-Type", "application/json");
  auto [ctx, cancel] = WithTimeout(Background(), kCallLimit);
  auto resp = transport->RoundTrip(ctx, req);
  reply out;
  if (resp) {
    out.code = resp->status_code;
    auto all = netclient::ReadAll(*resp->body);
    resp->body->Close();
    if (all) out.body = *all;
  } else {
    out.body = resp.error().Message();
  }
  cancel();
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool running(int64_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return pid > 1 && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class RemotePaneTest : public config::testenv::ConfigEnvTest {};

TEST_F(RemotePaneTest, APaneOnAnSSHHostIsAskedForBootstrappedAndStreamedToTheWindow) {
  const std::string user = getpwuid(geteuid())->pw_name;
  env().Unset("SSH_AUTH_SOCK").Set("HOME", home().string());
  // The far machine: no quillmot on its path, a scripted provider in its configuration.
  const fs::path farBin = dir() / "farbin";
  fs::create_directories(farBin);
  qm::testing::Sshd sshd(dir() / "sshd", 0, "", "PATH=" + farBin.string() + ":/usr/bin:/bin");
  const fs::path farHome = sshd.Home();
  qm::testing::ScriptedProviderServer provider;
  provider.Enqueue(qm::testing::ScriptedTurn().Text("hello from the far side"));
  fs::create_directories(farHome / ".quillmot");
  fs::create_directories(farHome / "ws");
  ASSERT_EQ(std::system(("git init -q " + (farHome / "ws").string()).c_str()), 0);
  std::ofstream(farHome / ".quillmot" / "config.toml") << fmt::format(
      "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
      "base_url = \"{}\"\nmodel = \"scripted-model\"\n",
      provider.OpenAIBaseURL());
  fs::create_directories(quillmotHome());
  auto hostEntry = [&](const std::string& name, const std::string& install) {
    return fmt::format(
        "[[remote.hosts]]\nname = \"{}\"\nhost = \"127.0.0.1\"\nport = {}\nuser = \"{}\"\nidentity_file = \"{}\"\n"
        "serve_install = \"{}\"\n\n",
        name, sshd.Port(), user, sshd.ClientKey().string(), install);
  };
  std::ofstream(quillmotHome() / "config.toml") << hostEntry("far", "upload") << hostEntry("old", "never");

  auto app = std::make_shared<App>(i18n::English());
  windowtest::BusWindow window;
  remote::attach::Options po;
  po.LocalBinary = QM_QUILLMOT_BIN;
  po.Version = "v2.9.0";
  // Held weakly, as the desktop does: the app keeps the broker that keeps this.
  std::weak_ptr<App> windowOf = app;
  RemoteParts parts = NewRemoteParts([windowOf]() -> platform::Window* {
    auto a = windowOf.lock();
    return a ? a->context() : nullptr;
  }, po);
  app->setAsks(parts.asks);
  serve::HubOptions ho;
  ho.Auth.Mode = "none";
  ho.OnOpen = [app](const serve::Runtime& r) { app->startPump(r); };
  ho.OnClose = [app](const serve::Runtime& r) { app->stopPump(r); };
  ho.Remote = parts.link;
  serve::Hub hub(std::move(ho));
  app->setHub(&hub);
  app->onStartup(window);
  auto listener = serve::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string addr = (*listener)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto [ctx, stop] = WithCancel(Background());
  std::thread serving([&, h = hub.Handler()] { (void)serve::RunGracefulListener(ctx, **listener, h); });
  int64_t farPid = 0;
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{[&] {
    app->onShutdown();
    hub.Shutdown();
    stop();
    serving.join();
    if (farPid > 1) ::kill(static_cast<pid_t>(farPid), SIGKILL);
  }};

  // The first pane: the unknown host key is asked through the window.
  const std::string open = nlohmann::json{{"host", "far"}, {"workspace", "~/ws"}}.dump();
  auto first = std::async(std::launch::async, [&] { return call(port, "POST", "/remotes/open", open); });
  nlohmann::json ask;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : window.seen()) {
      if (e.name == "quillmot:remote-ask") ask = nlohmann::json::parse(e.text);
    }
    return !ask.is_null();
  }));
  EXPECT_EQ(ask["id"], "ask1");
  EXPECT_EQ(ask["kind"], "hostkey");
  EXPECT_EQ(ask["keyType"], "ssh-ed25519");
  EXPECT_EQ(ask["fingerprint"].get<std::string>().rfind("SHA256:", 0), 0u);
  ASSERT_TRUE(app->call("AnswerRemote", nlohmann::json::array({ask["id"], true, ""})));
  reply opened = first.get();
  ASSERT_EQ(opened.code, 200) << opened.body;
  auto pane = nlohmann::json::parse(opened.body);
  const std::string id = pane["id"];
  EXPECT_EQ(pane["host"], "far");
  EXPECT_EQ(pane["root"], (farHome / "ws").string());

  // Uploaded and launched: the state file names the server.
  const fs::path bin = farHome / ".quillmot" / "remote" / "bin" / "quillmot";
  EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, fs::perms(0755));
  const fs::path stateFile = farHome / ".quillmot" / "remote" /
                             ("serve-" + store::RemoteWorkspaceSlug((farHome / "ws").string()) + ".json");
  auto state = remote::bootstrap::UnmarshalState(slurp(stateFile));
  ASSERT_TRUE(state) << slurp(stateFile);
  farPid = state->PID;
  EXPECT_TRUE(running(farPid));
  EXPECT_EQ(state->Addr.rfind("127.0.0.1:", 0), 0u);
  const auto uploadedAt = fs::last_write_time(bin);

  // A turn through the hub: its events reach the window bus under the pane's name.
  reply submitted = call(port, "POST", "/rt/" + id + "/submit", nlohmann::json{{"input", "hi"}}.dump());
  EXPECT_EQ(submitted.code, 202) << submitted.body;
  ASSERT_TRUE(eventually([&] { return window.has("qm:event:" + id, "\"turn_done\""); }, std::chrono::seconds(60)))
      << slurp(farHome / ".quillmot" / "remote" /
               ("serve-" + store::RemoteWorkspaceSlug((farHome / "ws").string()) + ".log"));
  EXPECT_TRUE(window.has("qm:event:" + id, "hello from the far side"));

  // A second pane of the workspace: the same server, no upload, no question.
  reply again = call(port, "POST", "/remotes/open", open);
  ASSERT_EQ(again.code, 200) << again.body;
  const std::string id2 = nlohmann::json::parse(again.body)["id"];
  EXPECT_NE(id2, id);
  auto state2 = remote::bootstrap::UnmarshalState(slurp(stateFile));
  ASSERT_TRUE(state2);
  EXPECT_EQ(state2->PID, farPid);
  EXPECT_EQ(fs::last_write_time(bin), uploadedAt);
  auto states = parts.pool->States();
  ASSERT_EQ(states.count("far"), 1u);
  EXPECT_EQ(states["far"].Panes, 2);
  EXPECT_EQ(states["far"].Status, 2);
  reply hosts = call(port, "GET", "/remotes");
  EXPECT_NE(hosts.body.find("\"connected\""), std::string::npos) << hosts.body;

  // Closing both: the tunnel, then the connection, go; the far server stays.
  EXPECT_EQ(call(port, "POST", "/runtimes/" + id + "/close").code, 204);
  EXPECT_EQ(parts.pool->States()["far"].Panes, 1);
  EXPECT_EQ(call(port, "POST", "/runtimes/" + id2 + "/close").code, 204);
  EXPECT_TRUE(parts.pool->States().empty());
  EXPECT_TRUE(running(farPid));

  // Only an old program on a host that may not install: the hub's refusal says so.
  fs::remove(bin);
  std::ofstream(farBin / "quillmot") << "#!/bin/sh\necho 'quillmot v1.9.0'\n";
  fs::permissions(farBin / "quillmot", fs::perms(0755));
  fs::create_directories(farHome / "old");
  reply tooOld = call(port, "POST", "/remotes/open", nlohmann::json{{"host", "old"}, {"workspace", "~/old"}}.dump());
  EXPECT_EQ(tooOld.code, 502) << tooOld.body;
  auto tooOldBody = nlohmann::json::parse(tooOld.body, nullptr, false);
  EXPECT_EQ(tooOldBody["code"], "remote.kernel_too_old") << tooOld.body;
  EXPECT_EQ(tooOldBody["error"],
            "bootstrap: remote quillmot 1.9.0 is older than 2.0.0: bootstrap: quillmot not found on remote and "
            "serve_install = never");
  EXPECT_EQ(tooOldBody["params"]["host"], "old");

  // The far machine's key changes: refused with where the old key is recorded.
  sshd.Kill();
  sshd.RotateHostKey();
  sshd.Start();
  reply changed = call(port, "POST", "/remotes/open", open);
  EXPECT_EQ(changed.code, 409) << changed.body;
  auto changedBody = nlohmann::json::parse(changed.body, nullptr, false);
  EXPECT_EQ(changedBody["code"], "remote.host_key_changed") << changed.body;
  EXPECT_EQ(changedBody["params"]["fingerprint"].get<std::string>().rfind("SHA256:", 0), 0u) << changed.body;
  EXPECT_EQ(changedBody["params"]["line"], 1) << changed.body;
  EXPECT_NE(changedBody["params"]["file"].get<std::string>().find("known_hosts"), std::string::npos);
  EXPECT_TRUE(parts.pool->States().empty());
}

}  // namespace
}  // namespace qm::desktop
