/*
 * Connects the page in the window with the program: its asset requests are answered by the hub or
 * from a folder of files, and its method calls go to App::call. While the Bridge is running, spawn
 * gives each request or call a thread of its own and keeps it in a list until it has finished.
 * Stopping cancels the context that asset requests derive from, and the destructor then joins the
 * threads, which use the Bridge until they end.
 */
#include "desktop/bridge.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "desktop/app.h"
#include "desktop/paths.h"
#include "log/log.h"

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

// Writes the reply into the page's response as it comes.
class bridgeWriter final : public serve::ResponseWriter {
 public:
  bridgeWriter(platform::AssetResponderPtr out, CancelFunc cancel) : out_(std::move(out)), cancel_(std::move(cancel)) {}
  // Completes the reply on each way out of a handler, even one that wrote nothing.
  ~bridgeWriter() override { finish(); }

  serve::HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins; later ones are ignored.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    start();
    if (gone_) return false;
    if (!out_->Write(data)) {
      // Remembered so that later writes fail at once, and the cancel tells the handler to stop
      // producing.
      gone_ = true;
      cancel_();  // the page let go of the request
      return false;
    }
    return true;
  }
  bool CanFlush() const override { return true; }
  void Flush() override { start(); }
  // Ends the response with no guard against a second call. The destructor already calls it, so
  // handlers should not.
  void finish() {
    start();
    out_->End();
  }

 private:
  // Sends status and headers once, at the first write, flush or finish. Headers set after that are
  // not sent, and a status that was never set becomes 200.
  void start() {
    if (started_) return;
    started_ = true;
    if (status_ == 0) status_ = 200;
    platform::HeaderList headers;
    for (const auto& [k, v] : header_.All()) headers.emplace_back(k, v);
    out_->Start(status_, headers);
  }

  platform::AssetResponderPtr out_;
  CancelFunc cancel_;
  serve::HeaderMap header_;
  int status_ = 0;
  bool started_ = false;
  bool gone_ = false;
};

std::string contentType(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
  };
  std::string ext = p.extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  // "LOGO.PNG" is thus found as ".png".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  return "application/octet-stream";
}

}  // namespace

Bridge::Bridge(App& app, serve::Handler hub, std::string files)
    : app_(app), hub_(std::move(hub)), files_(std::move(files)) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Bridge::~Bridge() {
  stop();
  std::list<std::unique_ptr<worker>> all;
  {
    std::lock_guard lock(mu_);
    // The list is taken out under the lock and joined outside it, so a thread that needs mu_ can
    // go on while it is waited for. stop() comes first, so no new worker is added afterwards.
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Bridge::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a concurrent spawn either adds its worker before this, and the destructor
    // joins it, or sees the flag.
    stopped_ = true;
  }
  cancel_();
}

void Bridge::reap() {
  // Under mu_: finished workers are joined (they are about to return).
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Bridge::spawn(std::function<void(const Context&)> work) {
  std::lock_guard lock(mu_);
  // Clearing finished workers at each spawn keeps the list from growing with every request.
  reap();
  if (stopped_) {
    work(ctx_);  // ended context: the work answers at once
    return;
  }
  auto w = std::make_unique<worker>();
  // The worker lives on the heap, so this pointer stays valid when its owner is moved into the
  // list.
  worker* raw = w.get();
  Context ctx = ctx_;
  w->thread = std::jthread([raw, ctx, work = std::move(work)] {
    work(ctx);
    // Set last, since reap() joins the thread while holding mu_ once it sees this.
    raw->done.store(true);
  });
  workers_.push_back(std::move(w));
}

platform::AssetHandler Bridge::assets() {
  return [this](platform::AssetRequest in, platform::AssetResponderPtr out) {
    spawn([this, in = std::move(in), out = std::move(out)](const Context& parent) {
      auto [ctx, cancel] = WithCancel(parent);
      serve::Request r;
      r.Method = in.Method;
      r.Target = in.Target;
      for (const auto& [k, v] : in.Headers) r.Header.Add(k, v);
      // Only the page of our own scheme reaches this handler: it speaks for
      // that origin, whatever it claims.
      r.Header.Set("Host", kSchemeHost);
      r.Header.Set("Origin", std::string(kScheme) + "://" + std::string(kSchemeHost));
      r.Host = std::string(kSchemeHost);
      r.RemoteAddr = "window:0";
      r.Body = in.Body;
      r.Ctx = ctx;
      // Its destructor ends the reply, on the early return below as well.
      bridgeWriter w(out, cancel);
      if (!serve::SplitTarget(r)) {
        w.WriteHeader(400);
        w.Write("bad request target\n");
        cancel();
        return;
      }
      serve(w, r);
      cancel();
    });
  };
}

// Splits off the pane part of the path, then chooses: the replay request is answered here, API and
// hub paths go to the hub, and the rest is read from the folder. Without a folder the hub gets
// everything but the replay.
void Bridge::serve(serve::ResponseWriter& w, serve::Request& r) {
  auto [pane, rest] = splitRuntimePath(r.Path);
  if (rest == "/qm-replay") {
    app_.replayPrompts(pane);
    w.WriteHeader(204);
    return;
  }
  if (files_.empty() || isAPIPath(rest) || isHubPath(rest) || isHubPath(r.Path)) {
    hub_(w, r);
    return;
  }
  serveFile(w, r);
}

void Bridge::serveFile(serve::ResponseWriter& w, const serve::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  std::string rel = r.Path;
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  // A folder path gets its index page: "/" becomes "index.html" and "/docs/" becomes
  // "docs/index.html".
  if (rel.empty() || rel.ends_with('/')) rel += "index.html";
  const fs::path root = fs::path(files_).lexically_normal();
  const fs::path want = (root / rel).lexically_normal();
  std::error_code ec;
  // The file must stay inside the folder, links resolved.
  const fs::path realRoot = fs::weakly_canonical(root, ec);
  const fs::path real = fs::weakly_canonical(want, ec);
  // Compares whole path components, not characters: with root /srv/app, the path /srv/app-old/x
  // differs at the second component. The file is inside only if all of the root's components were
  // matched.
  auto [rootEnd, _] = std::mismatch(realRoot.begin(), realRoot.end(), real.begin(), real.end());
  if (ec || rootEnd != realRoot.end() || !fs::is_regular_file(real, ec)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  std::ifstream in(real, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  w.Header().Set("Content-Type", contentType(real));
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // HEAD gets the same status and headers without the body.
  if (r.Method == "GET") w.WriteString(std::move(data));
}

platform::CallHandler Bridge::calls() {
  return [this](std::string name, std::string args, platform::CallReply reply) {
    spawn([this, name = std::move(name), args = std::move(args), reply = std::move(reply)](const Context&) {
      // Parses without exceptions. Malformed arguments become an empty array, so the call still
      // goes through and the page gets an answer.
      auto parsed = nlohmann::json::parse(args, nullptr, false);
      if (parsed.is_discarded()) parsed = nlohmann::json::array();
      auto out = app_.call(name, parsed);
      if (out) {
        reply(true, *out);
      } else {
        reply(false, out.error().Message());
      }
    });
  };
}

}  // namespace qm::desktop
