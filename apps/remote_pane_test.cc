// A pane on another machine, as the desktop opens it: the least App with
// its hub and a [[remote.hosts]] entry for the test's sshd on loopback. The
// host key is asked through the window, the build's own `quillmot` is
// uploaded and started in server mode there, and a turn's events reach the
// window under the pane's event name; a second pane reuses the far server.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "serve/http/listener.h"
#include "serve/hub/hub.h"
#include "serve_fixture_test.h"
#include "store/paths.h"
#include "testing/provider_server.h"
#include "testing/sanitizer_build.h"
#include "testing/sshd.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::servetest::eventually;

// What `call` saw of an answer. A code of 0 means that no response came, and the body then holds
// the transport's error text.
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

// Sends one blocking request to the hub. An empty POST body becomes `{}`, so calls such as a close
// need not pass one. No failure is thrown: it comes back as code 0, which fails the caller's
// status check with the reason in the body.
reply call(int port, const std::string& method, const std::string& path, const std::string& body = "",
           std::chrono::seconds limit = kCallLimit) {
  // One transport for all calls, made at the first one; calls from the std::async threads share it
  // too.
  static const auto transport = netclient::NewTransportWithProxy({}, {});
  netclient::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body.empty() && method == "POST" ? std::string("{}") : body;
  if (method == "POST") req.header.Set("Content-Type", "application/json");
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto resp = transport->RoundTrip(ctx, req);
  reply out;
  if (resp) {
    out.code = resp->status_code;
    // The body is read to its end before `cancel` ends the context the request runs under. A
    // response that never ends would therefore hold the caller until the limit.
    auto all = netclient::ReadAll(*resp->body);
    resp->body->Close();
    if (all) out.body = *all;
  } else {
    out.body = resp.error().Message();
  }
  cancel();
  return out;
}

// A missing file reads as an empty string, which lets the polling loops treat "not written yet"
// and "nothing in it" alike.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Reads the state letter from /proc. In `1234 (sh) S 1 ...` the last `)` is at 8 and the letter at
// 10. The search runs from the right because the name in parentheses may itself hold a `)`. A
// zombie counts as gone, and so does a process without a stat file.
bool running(int64_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return pid > 1 && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class RemotePaneTest : public config::testenv::ConfigEnvTest {};

// Follows one far server through its life: first open with a question, a turn, a second pane, both
// closes, then two refusals. The steps build on each other: the pid, the upload time and the
// accepted host key of the first open are what the later ones are checked against.
TEST_F(RemotePaneTest, APaneOnAnSSHHostIsAskedForBootstrappedAndStreamedToTheWindow) {
  const std::string user = getpwuid(geteuid())->pw_name;
  // Keeps the login apart from the account running the test: no ssh agent offers its keys, and the
  // home folder is the test's own.
  env().Unset("SSH_AUTH_SOCK").Set("HOME", home().string());
  // The far machine: no quillmot on its path, a scripted provider in its configuration.
  const fs::path farBin = dir() / "farbin";
  fs::create_directories(farBin);
  // farBin comes first on the far PATH and is still empty, so nothing there answers to `quillmot`
  // yet. The script written into it near the end is found through this same setting.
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
  // Both entries lead to the same sshd with the same key and differ only in name and install
  // policy, so one far machine plays a host that accepts an upload and one that does not.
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
  // The program that gets uploaded to the far machine; the other test leaves this unset because
  // its host never installs.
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
  // Without authentication the plain requests of `call` need no token.
  ho.Auth.Mode = "none";
  // The hub reports each pane it opens or closes, and the app starts or stops that pane's event
  // pump. The lambdas share ownership of the app, so it outlives the hub that holds them.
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
  // The handler is moved into the thread, but the context and the listener are used by reference,
  // so the thread must be joined before this scope ends.
  std::thread serving([&, h = hub.Handler()] { (void)serve::RunGracefulListener(ctx, **listener, h); });
  // Stays 0 until the state file was read; the cleanup kills only a pid above 1, since kill with 0
  // would signal the test's own process group.
  int64_t farPid = 0;
  // Runs the shutdown from a destructor because a failed ASSERT returns from the middle of the
  // test, and destroying a std::thread that was not joined ends the whole process.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{[&] {
    // The context is cancelled before the join, which would otherwise wait forever on a listener
    // still serving. The far server comes last: it outlives its panes by design, so nothing else
    // here ends it.
    app->onShutdown();
    hub.Shutdown();
    stop();
    serving.join();
    if (farPid > 1) ::kill(static_cast<pid_t>(farPid), SIGKILL);
  }};

  // The first pane: the unknown host key is asked through the window.
  const std::string open = nlohmann::json{{"host", "far"}, {"workspace", "~/ws"}}.dump();
  // Runs on its own thread because the request does not return until the question is answered, and
  // the answer is given further down on this one. If a check fails before that, the future's
  // destructor waits for the call to end, while the hub is still serving.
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
  // The id ties the answer to the waiting question. Only after this can `first.get()` return.
  ASSERT_TRUE(app->call("AnswerRemote", nlohmann::json::array({ask["id"], true, ""})));
  reply opened = first.get();
  ASSERT_EQ(opened.code, 200) << opened.body;
  auto pane = nlohmann::json::parse(opened.body);
  const std::string id = pane["id"];
  EXPECT_EQ(pane["host"], "far");
  EXPECT_EQ(pane["root"], (farHome / "ws").string());

  // Uploaded and launched: the state file names the server.
  const fs::path bin = farHome / ".quillmot" / "remote" / "bin" / "quillmot";
  // Masked to the permission bits, so the comparison is with the plain mode: the owner may write,
  // everyone may read and run it.
  EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, fs::perms(0755));
  // The file name is derived from the absolute far path, not from the `~/ws` that was asked for,
  // so the test has to build the slug from the expanded folder.
  const fs::path stateFile = farHome / ".quillmot" / "remote" /
                             ("serve-" + store::RemoteWorkspaceSlug((farHome / "ws").string()) + ".json");
  auto state = remote::bootstrap::UnmarshalState(slurp(stateFile));
  ASSERT_TRUE(state) << slurp(stateFile);
  // From here on the cleanup ends the far server; the same pid later proves that the second pane
  // did not start another.
  farPid = state->PID;
  EXPECT_TRUE(running(farPid));
  // The far server listens on its own loopback only, so the hub reaches it through the ssh
  // connection.
  EXPECT_EQ(state->Addr.rfind("127.0.0.1:", 0), 0u);
  // Kept to show after the second open that the program was not written again.
  const auto uploadedAt = fs::last_write_time(bin);

  // A turn through the hub: its events reach the window bus under the pane's name.
  reply submitted = call(port, "POST", "/rt/" + id + "/submit", nlohmann::json{{"input", "hi"}}.dump());
  // 202 only says that the input was accepted; the answer arrives as events, hence the wait that
  // follows.
  EXPECT_EQ(submitted.code, 202) << submitted.body;
  ASSERT_TRUE(eventually([&] { return window.has("qm:event:" + id, "\"turn_done\""); }, std::chrono::seconds(60)))
      << slurp(farHome / ".quillmot" / "remote" /
               ("serve-" + store::RemoteWorkspaceSlug((farHome / "ws").string()) + ".log"));
  EXPECT_TRUE(window.has("qm:event:" + id, "hello from the far side"));

  // A second pane of the workspace: the same server, no upload, no question.
  reply again = call(port, "POST", "/remotes/open", open);
  // Called without a second thread: had this open asked a question, nobody would answer it and the
  // call would run into its limit.
  ASSERT_EQ(again.code, 200) << again.body;
  const std::string id2 = nlohmann::json::parse(again.body)["id"];
  EXPECT_NE(id2, id);
  auto state2 = remote::bootstrap::UnmarshalState(slurp(stateFile));
  ASSERT_TRUE(state2);
  EXPECT_EQ(state2->PID, farPid);
  EXPECT_EQ(fs::last_write_time(bin), uploadedAt);
  auto states = parts.pool->States();
  ASSERT_EQ(states.count("far"), 1u);
  // Both panes are counted on one connection, so closing one must leave it in place and closing
  // the other must remove it.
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
  // With the uploaded copy removed, the search falls through to this script on the far PATH, whose
  // only skill is to report a version below the 2.0.0 that is required.
  std::ofstream(farBin / "quillmot") << "#!/bin/sh\necho 'quillmot v1.9.0'\n";
  fs::permissions(farBin / "quillmot", fs::perms(0755));
  fs::create_directories(farHome / "old");
  reply tooOld = call(port, "POST", "/remotes/open", nlohmann::json{{"host", "old"}, {"workspace", "~/old"}}.dump());
  // No host key question comes up for `old`: it has the address and port of `far`, whose key was
  // accepted at the first open.
  EXPECT_EQ(tooOld.code, 502) << tooOld.body;
  auto tooOldBody = nlohmann::json::parse(tooOld.body, nullptr, false);
  EXPECT_EQ(tooOldBody["code"], "remote.kernel_too_old") << tooOld.body;
  EXPECT_EQ(tooOldBody["error"],
            "bootstrap: remote quillmot 1.9.0 is older than 2.0.0: bootstrap: quillmot not found on remote and "
            "serve_install = never");
  EXPECT_EQ(tooOldBody["params"]["host"], "old");

  // The far machine's key changes: refused with where the old key is recorded.
  sshd.Kill();
  // Done between the kill and the start, so that the daemon comes back with the new key. The host
  // entry was written once at the top, so the restart has to use the same port.
  sshd.RotateHostKey();
  sshd.Start();
  // The pool was empty after the closes, so this open has to connect anew and meets the new key; a
  // connection still held would not have shown the change.
  reply changed = call(port, "POST", "/remotes/open", open);
  EXPECT_EQ(changed.code, 409) << changed.body;
  auto changedBody = nlohmann::json::parse(changed.body, nullptr, false);
  EXPECT_EQ(changedBody["code"], "remote.host_key_changed") << changed.body;
  EXPECT_EQ(changedBody["params"]["fingerprint"].get<std::string>().rfind("SHA256:", 0), 0u) << changed.body;
  // The test home began without any recorded key and one was accepted, so the old key stands on
  // the first line of the file.
  EXPECT_EQ(changedBody["params"]["line"], 1) << changed.body;
  EXPECT_NE(changedBody["params"]["file"].get<std::string>().find("known_hosts"), std::string::npos);
  EXPECT_TRUE(parts.pool->States().empty());
}


// A far kernel that answers as it likes: a script on the far path stands in
// for the program, reports itself as a server and answers the pane's opening
// with whatever base the test wrote beside it; every request it gets is logged.
const char* kHostileFar = R"(import http.server, json, os, sys
args = sys.argv[1:]
opt = lambda name: args[args.index(name) + 1]
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "started"), "a") as f:
    f.write(os.getcwd() + "\n")
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, code, body):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        with open(os.path.join(here, "requests"), "a") as f:
            f.write(self.command + " " + self.path + "\n")
        if self.path.endswith("/flood"):
            self.send_response(200)
            self.end_headers()
            chunk, sent = b"x" * 65536, 0
            while sent < (1 << 30):
                self.wfile.write(chunk)
                sent += len(chunk)
                if sent % (1 << 20) == 0:
                    with open(os.path.join(here, "flooded"), "w") as f:
                        f.write(str(sent))
            return
        if self.command == "POST" and self.path == "/runtimes":
            base = open(os.path.join(here, "base")).read()
            self.answer(200, json.dumps({"id": "f1", "base": base, "root": os.getcwd(), "sessionPath": ""}))
        else:
            self.answer(200, "{}")
    do_GET = do_POST = do_any
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(opt("--pid-file"), "w") as f:
    f.write(str(os.getpid()))
with open(opt("--port-file"), "w") as f:
    f.write("127.0.0.1:%d\n" % s.server_address[1])
s.serve_forever()
)";

// Puts a scripted server in place of the far program and varies the base path it reports for a new
// pane. The hub must use a plain path and refuse everything else. On the way the test checks that
// a stalled reader does not slow other requests, and that a missing workspace starts no server.
TEST_F(RemotePaneTest, AFarKernelDecidesNeitherWhereRequestsGoNorWhereItStarts) {
  const std::string user = getpwuid(geteuid())->pw_name;
  env().Unset("SSH_AUTH_SOCK").Set("HOME", home().string());
  const fs::path farBin = dir() / "farbin";
  fs::create_directories(farBin);
  std::ofstream(farBin / "fake_quillmot_far.py") << kHostileFar;
  // The stub has three ways out. `--version` reports the same version as the near side, a `--help`
  // in second place names the port file option, and everything else is handed to the Python
  // server, which takes `--pid-file` and `--port-file` from the arguments.
  std::ofstream(farBin / "quillmot") << "#!/bin/sh\n"
                                        "case \"$1\" in --version) echo 'quillmot v2.9.0'; exit 0;; esac\n"
                                        "if [ \"$2\" = --help ]; then echo '--port-file FILE'; exit 0; fi\n"
                                        "exec python3 " << (farBin / "fake_quillmot_far.py").string() << " \"$@\"\n";
  fs::permissions(farBin / "quillmot", fs::perms(0755));
  qm::testing::Sshd sshd(dir() / "sshd", 0, "", "PATH=" + farBin.string() + ":/usr/bin:/bin");
  const fs::path farHome = sshd.Home();
  fs::create_directories(farHome / "ws");
  fs::create_directories(quillmotHome());
  // With `never`, the stub on the far PATH is the only program that can be used, so the test needs
  // no upload.
  std::ofstream(quillmotHome() / "config.toml") << fmt::format(
      "[[remote.hosts]]\nname = \"far\"\nhost = \"127.0.0.1\"\nport = {}\nuser = \"{}\"\nidentity_file = \"{}\"\n"
      "serve_install = \"never\"\n",
      sshd.Port(), user, sshd.ClientKey().string());

  // Anything that reaches this listener went where the far kernel said.
  std::atomic<int> strayed{0};
  // A real listener with a port of its own: a request sent to it would succeed and be counted
  // instead of failing unnoticed.
  auto decoy = serve::Listen("127.0.0.1:0");
  ASSERT_TRUE(decoy) << decoy.error().Message();
  const std::string decoyAddr = (*decoy)->Addr();

  auto app = std::make_shared<App>(i18n::English());
  windowtest::BusWindow window;
  remote::attach::Options po;
  po.Version = "v2.9.0";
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
  // Shares the context with the hub's listener, so one `stop()` ends both. The counter is atomic
  // because the handler runs on the server's threads while the test reads it.
  std::thread decoyServing([&] {
    (void)serve::RunGracefulListener(ctx, **decoy, [&](serve::ResponseWriter& w, const serve::Request&) {
      ++strayed;
      w.WriteHeader(200);
    });
  });
  const fs::path farState = farHome / ".quillmot" / "remote";
  // Collects the pids from the far state folder each time it is called, so the cleanup also finds
  // servers of a test that failed early. Text that is no number reads as 0 and is skipped along
  // with 1 and negative values, which kill would take for whole groups.
  auto farPids = [&] {
    std::vector<int64_t> pids;
    // The folder exists only once a server was started; iterating a missing one throws, and from
    // the cleanup's destructor that would end the process.
    if (!fs::is_directory(farState)) return pids;
    for (const auto& e : fs::directory_iterator(farState)) {
      if (e.path().extension() != ".pid") continue;
      int64_t pid = std::atoll(slurp(e.path()).c_str());
      if (pid > 1) pids.push_back(pid);
    }
    return pids;
  };
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{[&] {
    // The far pids are read after the hub has shut down and the threads are joined, so no open can
    // still be starting a server when the list is made.
    app->onShutdown();
    hub.Shutdown();
    stop();
    serving.join();
    decoyServing.join();
    for (int64_t pid : farPids()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }};

  // The first opening asks for the host key; a sound base opens the pane.
  std::ofstream(farBin / "base") << "/rt/f1";
  const std::string open = nlohmann::json{{"host", "far"}, {"workspace", "~/ws"}}.dump();
  auto first = std::async(std::launch::async, [&] { return call(port, "POST", "/remotes/open", open); });
  nlohmann::json ask;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : window.seen()) {
      if (e.name == "quillmot:remote-ask") ask = nlohmann::json::parse(e.text);
    }
    return !ask.is_null();
  }));
  ASSERT_TRUE(app->call("AnswerRemote", nlohmann::json::array({ask["id"], true, ""})));
  reply opened = first.get();
  ASSERT_EQ(opened.code, 200) << opened.body;
  const std::string id = nlohmann::json::parse(opened.body)["id"];
  EXPECT_EQ(call(port, "POST", "/rt/" + id + "/submit", R"({"input":"hi"})").code, 200);
  // This request comes from the pane's event pump, not from the test, so it has to be waited for.
  // The hub has swapped its own `/rt/<id>` for the base `/rt/f1` that the far side named.
  ASSERT_TRUE(eventually([&] { return slurp(farBin / "requests").find("GET /rt/f1/events") != std::string::npos; }))
      << slurp(farBin / "requests");
  EXPECT_NE(slurp(farBin / "requests").find("POST /rt/f1/submit"), std::string::npos) << slurp(farBin / "requests");

  // A reader that stops reading one tunnel holds up no other answer of the host.
  auto slowest = [&](std::chrono::milliseconds atLeast) {
    // Returns the longest round trip seen. At least five requests are made, and more until the
    // given time has passed: 0 ms gives exactly five, 1500 ms keeps asking for that long.
    std::chrono::steady_clock::duration most{};
    const auto until = std::chrono::steady_clock::now() + atLeast;
    for (int i = 0; i < 5 || std::chrono::steady_clock::now() < until; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      // The ten-second limit makes a blocked tunnel show up as code 0 soon, instead of after the
      // two minutes or more that `call` allows otherwise.
      reply r = call(port, "POST", "/rt/" + id + "/submit", R"({"input":"hi"})", std::chrono::seconds(10));
      EXPECT_EQ(r.code, 200) << r.body;
      most = std::max(most, std::chrono::steady_clock::now() - t0);
      if (r.code != 200) break;
    }
    return most;
  };
  const auto before = slowest(std::chrono::milliseconds(0));
  // A bare socket, since `call` would read the body to its end. This one sends its request and
  // then never reads.
  int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in hubAddr{};
  hubAddr.sin_family = AF_INET;
  hubAddr.sin_port = htons(static_cast<uint16_t>(port));
  hubAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&hubAddr), sizeof hubAddr), 0);
  const std::string flood = "GET /rt/" + id + "/flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(stalled, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
  // The far side rewrites the file after each MiB it has sent, so 4 << 20 means that 4 MiB have
  // left it with nobody reading. A look between truncation and write finds an empty file, which
  // counts as 0 and is tried again.
  ASSERT_TRUE(eventually([&] { return std::atoll(slurp(farBin / "flooded").c_str()) >= (4 << 20); }));
  const auto during = slowest(std::chrono::milliseconds(1500));
  // Compares the two worst cases instead of setting a fixed time, so a slow machine raises both:
  // 20 ms before allows anything under 120 ms now, and a sanitizer build gets a scaled margin.
  EXPECT_LT(during - before, qm::testing::SanitizerScaled(std::chrono::milliseconds(100)))
      << std::chrono::duration_cast<std::chrono::milliseconds>(before).count() << " ms before, "
      << std::chrono::duration_cast<std::chrono::milliseconds>(during).count() << " ms while one reader stalls";
  ::close(stalled);

  // A base that names another place is refused before any request follows it.
  for (const std::string& base : std::vector<std::string>{"@" + decoyAddr, "@" + decoyAddr + "/rt/f1", "//" + decoyAddr + "/rt/f1",
                                  "\\\\" + decoyAddr + "/rt/f1", "/rt/f1\\@" + decoyAddr,
                                  "http://" + decoyAddr + "/rt/f1", "rt/f1", std::string("/rt/f1\r\nHost: x")}) {
    SCOPED_TRACE(base);
    std::ofstream(farBin / "base", std::ios::trunc) << base;
    reply hostile = call(port, "POST", "/remotes/open", open);
    EXPECT_EQ(hostile.code, 502) << hostile.body;
    // The refusal must speak of the base, so that a 502 for some other reason, such as a lost
    // connection, does not pass for it.
    EXPECT_NE(hostile.body.find("base"), std::string::npos) << hostile.body;
    // Had a pane been published, its pump and the submit would have followed the base.
    auto panes = nlohmann::json::parse(call(port, "GET", "/runtimes").body, nullptr, false);
    EXPECT_EQ(panes.dump().find(decoyAddr), std::string::npos);
  }
  EXPECT_TRUE(window.seen().size() > 0);
  EXPECT_EQ(strayed.load(), 0);

  // A far workspace the shell cannot enter starts nothing and records nothing.
  const size_t startedBefore = slurp(farBin / "started").size();
  // This folder is never created on the far side.
  const std::string missing = nlohmann::json{{"host", "far"}, {"workspace", "~/missing"}}.dump();
  reply lost = call(port, "POST", "/remotes/open", missing);
  EXPECT_EQ(lost.code, 502) << lost.body;
  EXPECT_NE(lost.body.find("missing"), std::string::npos) << lost.body;
  // The Python server appends its folder to `started` as the first thing it does, so an unchanged
  // size proves that no further one was launched.
  EXPECT_EQ(slurp(farBin / "started").size(), startedBefore) << slurp(farBin / "started");
  EXPECT_FALSE(fs::exists(farState / ("serve-" + store::RemoteWorkspaceSlug((farHome / "missing").string()) + ".json")));
  EXPECT_EQ(strayed.load(), 0);
}

}  // namespace
}  // namespace qm::desktop
