/*
 * Puts one pane's controller behind HTTP: it builds the server object, maps addresses to its
 * methods, wraps them in guards and serves the browser page. A request passes logging, the origin
 * check, authentication and the POST checks before the router picks a method. The controller can
 * be replaced while requests run, so methods take their own copy through ctl() and hold mu_ just
 * for that moment. Servers are made through Server::New, which finishes the wiring that needs a
 * shared pointer to the finished object.
 */
#include "serve/server.h"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "config/config.h"
#include "config/load.h"
#include "log/log.h"
#include "serve/index_page.h"
#include "serve/provider_setup.h"
#include "serve/reply.h"
#include "serve/session_routes.h"
#include "serve/settings.h"
#include "serve/titles.h"
#include "text/duration.h"

namespace qm::serve {

namespace {

constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="132" height="28" viewBox="0 0 132 28">)"
    R"(<path d="M6 22 L18 4 L22 8 L10 24 Z" fill="#4f7cff"/><path d="M6 22 L4 26 L10 24 Z" fill="#9aa4b2"/>)"
    R"(<text x="30" y="20" font-family="system-ui,sans-serif" font-size="17" font-weight="600" fill="#e6e9ee">Quillmot</text>)"
    R"(</svg>)";

}  // namespace

// A null broadcaster or auto-start object is replaced by a new one, so later code uses both
// without checking. A null controller is accepted here too; the title service then gets an empty
// session folder.
Server::Server(control::SessionAPIPtr controller, BroadcasterPtr broadcaster, ServerOptions options)
    : ctrl_(std::move(controller)),
      bc_(broadcaster ? std::move(broadcaster) : std::make_shared<Broadcaster>()),
      auth_(std::make_shared<authGate>(std::move(options.Auth))),
      surface_(std::move(options.Surface)),
      autoStart_(options.AutoStart ? std::move(options.AutoStart) : std::make_shared<PaneAutoStart>()),
      loopbackOnly_(options.LoopbackOnly),
      clock_(options.Clock) {
  setup_ = std::make_shared<providerSetupState>();
  titles_ = std::make_shared<titleService>(ctrl_ ? ctrl_->SessionDir() : std::string());
  wire_ = std::make_shared<wireLog>();
}

std::shared_ptr<Server> Server::New(control::SessionAPIPtr controller, BroadcasterPtr broadcaster,
                                    ServerOptions options) {
  auto s = std::shared_ptr<Server>(new Server(std::move(controller), std::move(broadcaster), std::move(options)));
  // The billing currency wins and the desktop's fills in when it is empty. If the configuration
  // does not load, the broadcaster keeps the currency it had.
  if (auto cfg = config::Load())
    s->bc_->SetDisplayCurrency(cfg->Billing.DisplayCurrency.empty() ? cfg->Desktop.Currency
                                                                    : cfg->Billing.DisplayCurrency);
  s->titles_->initProvider();
  s->attachWireLog();
  {
    // The auto-start object may already be in the hands of a runtime built before this server, as
    // RunServe does it. This assignment links the two, under the object's own lock because the
    // runtime may be using it.
    std::lock_guard lock(s->autoStart_->mu_);
    s->autoStart_->server_ = s;
  }
  return s;
}

// Returned by value so the lock ends here. A handler that needs several answers from one session
// should call this once and keep the result, since a second call may return another controller
// after a switch.
control::SessionAPIPtr Server::ctl() const {
  std::shared_lock lock(mu_);
  return ctrl_;
}

void Server::SetPaneSink(event::SinkPtr sink) {
  if (!sink) return;
  std::unique_lock lock(mu_);
  paneSink_ = std::move(sink);
}

// The sink for a rebuilt runtime: the pane's own if SetPaneSink gave one, else the broadcaster, so
// events keep reaching the same listeners after a workspace switch.
event::SinkPtr Server::rebuildSink() const {
  std::shared_lock lock(mu_);
  return paneSink_ ? paneSink_ : std::static_pointer_cast<event::Sink>(bc_);
}

Router Server::routes() {
  Router rt;
  // Ties a pattern to a member function. The stored handler holds a bare this, so the server must
  // outlive the router.
  auto on = [&](std::string_view pattern, void (Server::*fn)(ResponseWriter&, const Request&)) {
    rt.Handle(pattern, [this, fn](ResponseWriter& w, const Request& r) { (this->*fn)(w, r); });
  };
  on("GET /", &Server::index);
  // A session's own address serves the same page as "/", so it can be opened or reloaded directly.
  on("GET /sessions/{id}", &Server::index);
  on("GET /assets/logo-wordmark.svg", &Server::logoWordmark);
  on("GET /assets/page/{name}", &Server::pageFile);
  on("POST /submit", &Server::submit);
  on("POST /cancel", &Server::cancel);
  on("POST /approve", &Server::approve);
  on("POST /answer", &Server::answer);
  on("POST /plan", &Server::plan);
  on("POST /goal", &Server::goal);
  on("POST /compact", &Server::compact);
  on("POST /summarize", &Server::summarize);
  on("POST /forget", &Server::forget);
  on("POST /new", &Server::newSession);
  on("POST /rewind", &Server::rewind);
  on("GET /events", &Server::events);
  on("GET /events/replay", &Server::eventsReplay);
  on("POST /resume", &Server::resume);
  on("POST /rewind/prepare", &Server::rewindPrepare);
  on("POST /rewind/commit", &Server::rewindCommit);
  on("POST /rewind/undo", &Server::rewindUndo);
  on("POST /rewind/file/prepare", &Server::fileRevertPrepare);
  on("POST /rewind/file/commit", &Server::fileRevertCommit);
  on("GET /workspaces", &Server::workspaces);
  on("POST /workspace", &Server::workspace);
  on("GET /history", &Server::history);
  on("GET /context", &Server::context);
  on("GET /sessions", &Server::sessions);
  on("POST /delete-session", &Server::deleteSession);
  on("GET /todos", &Server::todos);
  on("GET /checkpoints", &Server::checkpoints);
  on("GET /branches", &Server::branches);
  on("GET /models", &Server::models);
  on("POST /extensions/reload", &Server::reloadExtensionsHTTP);
  on("GET /trajectory", &Server::trajectory);
  on("GET /usage", &Server::usage);
  on("POST /preset", &Server::preset);
  on("POST /model", &Server::model);
  on("POST /effort", &Server::effort);
  on("POST /tool-approval-mode", &Server::toolApprovalMode);
  on("POST /defaults", &Server::defaults);
  on("POST /auto-approve-tools", &Server::autoApproveTools);
  on("POST /bypass", &Server::bypass);
  on("GET /status", &Server::status);
  registerGitRoutes(rt);
  registerInboxRoutes(rt);
  registerComposerRoutes(rt);
  registerMemoryRoutes(rt);
  registerSettingsRoutes(*this, rt);
  return rt;
}

serve::Handler Server::handler() {
  // The wrapping goes from the inside out: the last one added sees the request first. Logging is
  // outermost, so refusals by the guards are logged too, and a POST body is not examined until
  // authentication has let the request through. Changing the order changes both.
  auto router = std::make_shared<Router>(routes());
  serve::Handler h = [router](ResponseWriter& w, const Request& r) { router->Serve(w, r); };
  h = csrfGuard(std::move(h), [this](ResponseWriter& w, const Request& r) {
    return refuseUngranted(w, r.Method, r.Path);
  });
  h = auth_->middleware(std::move(h));
  h = originGuard(std::move(h), loopbackOnly_);
  return logMiddleware(std::move(h));
}

void Server::index(ResponseWriter& w, const Request& r) {
  if (auto [setup, enabled] = providerSetupSnapshot(); enabled && setup.Required) {
    // The stored verdict may be out of date, for instance once a key has been added, so it is
    // judged again and read afresh; the setup page appears if a key is still required.
    rejudgeProviderSetup(r.Ctx);
    if (providerSetupSnapshot().first.Required) return providerSetupIndex(w);
  }
  std::string lang = "auto";
  if (auto cfg = config::Load()) lang = cfg->Desktop.Language;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // A nonce of its own for each document: a script the page did not name
  // does not run, wherever it is served from.
  const std::string nonce = GenerateToken();
  w.Header().Set("Content-Security-Policy", IndexPagePolicy(nonce));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(200);
  // The path as the browser sent it (escaped), which its relative addresses go by.
  w.Write(IndexPage(lang, r.Target.starts_with('/') ? r.Target : r.Path, nonce));
}

// The page's styles and modules. Asked again each time a page loads (they
// are small and the server is near), so a page never runs another build's files.
void Server::pageFile(ResponseWriter& w, const Request& r) {
  const std::string name = r.PathValue("name");
  const auto file = PageFileNamed(name);
  if (!file) return refuseNotFound(w, "page file", name);
  w.Header().Set("Content-Type", std::string(file->type));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(file->bytes);
}

void Server::logoWordmark(ResponseWriter& w, const Request&) {
  w.Header().Set("Content-Type", "image/svg+xml; charset=utf-8");
  // Unlike the page files, the logo may be reused for an hour without asking, so a changed logo
  // can take that long to appear.
  w.Header().Set("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  w.Write(kLogo);
}

serve::Handler logMiddleware(serve::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    // The wrapper notes the status that the inner handler sends, which the log line needs
    // afterwards. The line is written when the handler returns, so a long request shows up at its
    // end with its full duration.
    responseWriter rw(w);
    auto start = std::chrono::steady_clock::now();
    next(rw, r);
    if (!log::Enabled(log::Level::Info)) return;
    auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    log::Info(
        "serve: request",
        {{"method", r.Method}, {"path", r.Path}, {"status", rw.status()}, {"duration", text::FormatDuration(elapsed)}});
  };
}

// An HTML form on another site cannot send application/json, and a script there must first pass
// the browser's preflight, so requiring this type keeps such pages from posting here. Methods
// other than POST go straight through, so a route that changes state belongs under POST.
serve::Handler csrfGuard(serve::Handler next, std::function<bool(ResponseWriter&, const Request&)> before_body) {
  return [next = std::move(next), before_body = std::move(before_body)](ResponseWriter& w, const Request& r) {
    if (r.Method == "POST") {
      std::string ct = r.Header.Get("Content-Type");
      // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" passes,
      // while an empty type gets 415.
      if (size_t semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
      if (!ascii::EqualFold(ascii::TrimSpace(ct), "application/json")) {
        return refuse(w, 415, "request.bad_content_type", "the body must be application/json");
      }
      // A true result means the callback has already written the answer, so nothing more may be
      // sent. It runs before the body check, so a refused caller learns nothing about its body.
      if (before_body && before_body(w, r)) return;
      // A body still arriving is checked by its route once whole, so that the
      // route can work on it meanwhile.
      if (!r.Body.Streamed() && refuseMalformedBody(w, r.Body)) return;
    }
    next(w, r);
  };
}

}  // namespace qm::serve
