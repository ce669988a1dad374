// Remote panes (a reverse proxy to a pane of a far kernel, reached through
// the host's tunnel) and the book of remote hosts in the user configuration.
#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "config/edit/remote_credentials.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "json/decode.h"
#include "log/log.h"
#include "netclient/http.h"
#include "serve/hub.h"
#include "serve/pane_view_internal.h"
#include "serve/reply.h"
#include "text/quote.h"
#include "url/url.h"

namespace qm::serve {

namespace {

// A far kernel's error text goes into the message and the params of a refusal, so only this many
// bytes of it are read.
constexpr size_t kMostFarRefusal = 2048;
constexpr auto kRetireTimeout = std::chrono::seconds(10);

// Far requests go straight to the tunnel's local end, never through a configured proxy.
netclient::RoundTripper& transport() {
  // Built on the first call and then shared by farRequest and remoteProxy; a function-local static
  // is initialised once even when threads race for it.
  static const std::shared_ptr<netclient::RoundTripper> t =
      netclient::NewTransportWithProxy(netclient::TransportOptions{}, netclient::ProxyFunction{});
  return *t;
}

std::string trimmed(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

void notAvailable(ResponseWriter& w) {
  refuse(w, 501, "remote.not_available", "this kernel does not open panes on other machines");
}

// Hop-by-hop fields and the ones the proxy sets itself.
bool dropRequestField(std::string_view name) {
  // Cookie is among them because remoteProxy sets its own with the far kernel's token, so the
  // cookies the browser holds for this kernel stay here.
  for (std::string_view f :
       {"Cookie", "Host", "Origin", "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Te",
        "Trailer", "Upgrade", "Content-Length", "Accept-Encoding", "Proxy-Authorization",
        // the local page's own token, never the far kernel's business
        "Authorization"}) {
    if (ascii::EqualFold(name, f)) return true;
  }
  return false;
}

// These describe the connection to the far kernel, not the one to the client. The far
// Content-Length in particular may not fit a body that the transport has already decompressed.
bool dropResponseField(std::string_view name) {
  for (std::string_view f : {"Connection", "Keep-Alive", "Transfer-Encoding", "Trailer", "Upgrade", "Content-Length"}) {
    if (ascii::EqualFold(name, f)) return true;
  }
  return false;
}

// Exactly one slash ends up between the two parts: "/a/" and "/b" give "/a/b", and so do "/a" and
// "b". An empty base leaves the path alone, and an empty path after "/a" gives "/a/".
std::string joinBelow(std::string_view base, std::string_view path) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (path.empty() || path.front() != '/') return b + "/" + std::string(path);
  return b + std::string(path);
}

// 404 gives "404 Not Found"; a code without a known text gives the bare number.
std::string statusLine(int code) {
  std::string_view text = netclient::StatusText(code);
  return text.empty() ? std::to_string(code) : fmt::format("{} {}", code, text);
}

// The far kernel names its pane's base, and the base is pasted behind the
// tunnel's address: it may only be a plain absolute path, never user
// information, another authority, a scheme or a query that moves the request.
bool farBaseIsPath(std::string_view base) {
  // An empty base fails here, which is why validate tests for it first. A double slash is refused
  // anywhere in the base, not just at its start.
  if (base.empty() || base.front() != '/' || base.find("//") != std::string_view::npos) return false;
  for (unsigned char c : base) {
    // The two range tests shut out control characters, the space, DEL and every non-ASCII byte.
    if (c <= ' ' || c >= 0x7f || c == '@' || c == '\\' || c == ':' || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

// OpenRemote runs this before it makes a runtime. Base may be empty, since joinBelow then uses the
// request's path alone. Token and RemoteID are not checked; closeFarRuntime does nothing when
// RemoteID is empty.
Error RemoteEndpoint::validate() const {
  if (trimmed(Host).empty()) return Errorf("remote endpoint needs a host name");
  if (trimmed(Addr).empty()) return Errorf("remote endpoint needs a local address");
  if (trimmed(Workspace).empty()) return Errorf("remote endpoint needs a workspace path");
  if (!Base.empty() && !farBaseIsPath(Base)) return Errorf("remote endpoint base {} is not a path", text::Quote(Base));
  return Error();
}

// Both separators count on every platform, because the path belongs to the far machine:
// "/home/me/app/" and "C:\src\app" both give "app". A path of separators alone gives an empty
// name.
std::string remoteBaseName(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  size_t at = p.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

// User "me", host "box" and port 2200 give "me@box:2200"; port 22 and an unset port (0) are left
// out.
std::string remoteTarget(const config::RemoteHostEntry& e) {
  std::string out = e.User.empty() ? e.Host : e.User + "@" + e.Host;
  if (e.Port > 0 && e.Port != 22) out += fmt::format(":{}", e.Port);
  return out;
}

// The client gets 502 whatever the far status was; that status survives only in the text. Path
// "/runtimes", status 500 and body "disk full" read "remote /runtimes: 500 Internal Server Error:
// disk full". A blank body puts the status line in the detail's place. A 405 is taken as a far
// kernel that lacks the route, and its params carry the host alone.
Error farRefusal(std::string_view host, std::string_view path, int status, std::string_view status_text,
                 std::string_view body) {
  std::string detail = trimmed(body);
  if (detail.empty()) detail = std::string(status_text);
  Error cause = Errorf("remote {}: {}: {}", path, status_text, detail);
  if (status == 405) return Refusal(502, "remote.kernel_too_old", cause, {{"host", host}});
  return Refusal(502, "remote.kernel_refused", cause, {{"host", host}, {"detail", detail}});
}

// One call to the far hub's own API. A null body sends none, and a null result means that success
// is enough and the answer is not read. Failures to connect and far statuses from 300 up come back
// as Refusal errors, which writeErr sends with their own status.
Error farRequest(const Context& ctx, const RemoteEndpoint& ep, std::string_view method, std::string_view path,
                 const nlohmann::ordered_json* body, std::string* result) {
  netclient::Request req;
  req.method = std::string(method);
  // The path follows the tunnel's address directly, without ep.Base: these calls speak to the far
  // hub, while remoteProxy speaks to one pane below its base.
  req.url = fmt::format("http://{}{}", ep.Addr, path);
  if (body) req.body = body->dump();
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Cookie", "quillmot_token=" + ep.Token);
  auto resp = transport().RoundTrip(ctx, req);
  if (!resp) return Refusal(502, "remote.unreachable", resp.error(), {{"host", ep.Host}});
  // Closes the body on every return below, a failed read included. It stands after the check of
  // resp because there is no body to close without a response.
  struct closer {
    std::shared_ptr<netclient::Body> b;
    ~closer() { b->Close(); }
  } close_body{resp->body};
  if (resp->status_code < 300) {
    if (!result) return Error();
    auto all = netclient::ReadAll(*resp->body);
    if (!all) return all.error();
    *result = std::move(*all);
    return Error();
  }
  // If the error text cannot be read, an empty string goes on and farRefusal falls back to the
  // status line.
  auto text = netclient::ReadAll(*resp->body, kMostFarRefusal);
  return farRefusal(ep.Host, path, resp->status_code, statusLine(resp->status_code), text ? *text : std::string());
}

// The handler owns its endpoint, so it does not depend on the life of the Runtime the endpoint
// came from.
Handler remoteProxy(RemoteEndpoint ep) {
  return [ep = std::move(ep)](ResponseWriter& w, const Request& r) {
    netclient::Request req;
    req.method = r.Method;
    // The escaped form of the path, as the client sent it.
    std::string raw = r.Target.substr(0, r.Target.find('?'));
    if (raw.empty() || raw.front() != '/') raw = r.Path;
    // With base "/p/7" and target "/tree?x=1" the far path is "/p/7/tree", and the query is put
    // back on the next line.
    req.url = fmt::format("http://{}{}", ep.Addr, joinBelow(ep.Base, raw));
    if (!r.RawQuery.empty()) req.url += "?" + r.RawQuery;
    for (const auto& [name, value] : r.Header.All()) {
      if (!dropRequestField(name)) req.header.Add(name, value);
    }
    req.header.Set("Cookie", "quillmot_token=" + ep.Token);
    req.body = r.Body;
    // The far request runs under the client's request context, so it can end together with that
    // request.
    auto resp = transport().RoundTrip(r.Ctx, req);
    if (!resp) {
      return refuse(w, 502, "remote.unreachable", "the remote kernel is not answering", {{"host", ep.Host}});
    }
    for (const auto& [name, value] : resp->header.Fields()) {
      if (dropResponseField(name)) continue;
      // The transport has already unpacked this body; passing the encoding on would make the
      // browser try to unpack it a second time.
      if (resp->uncompressed && ascii::EqualFold(name, "Content-Encoding")) continue;
      w.Header().Add(name, value);
    }
    // Once the status is out, a later failure can no longer become a refusal. The flush lets the
    // client see status and headers before the first body byte, which a slow or endless stream may
    // hold back for long.
    w.WriteHeader(resp->status_code);
    if (w.CanFlush()) w.Flush();
    char buf[16 * 1024];
    while (true) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      // A failed write means nobody is left to read, so the copy stops and the far body is closed.
      // Each chunk is flushed as it comes, so events do not wait for 16 KiB to gather.
      if (!w.Write(std::string_view(buf, *n))) break;
      if (w.CanFlush()) w.Flush();
    }
    resp->body->Close();
  };
}

// Takes over the release only on success. On an error it has not been called, and the caller must
// still drop its hold, as openRemoteRuntime does. Both checks come before nextID, so a refused
// pane uses up no id.
Result<RuntimePtr> Hub::OpenRemote(std::function<void()> release, RemoteEndpoint endpoint) {
  if (Error err = endpoint.validate()) return std::unexpected(err);
  if (Error err = tooMany()) return std::unexpected(err);
  auto rt = std::make_shared<Runtime>();
  rt->ID = nextID();
  // Read before the next line moves the endpoint away.
  rt->Root = endpoint.Workspace;
  rt->remote = std::move(endpoint);
  rt->release = std::move(release);
  // Published last, so that whoever finds the runtime in the hub sees it complete.
  publish(rt);
  return rt;
}

// Best effort: a failure is logged and not returned. Only rt.remote is read, so a bare Runtime
// that was never published will do, as openRemoteRuntime uses for a far pane it cannot keep.
void Hub::closeFarRuntime(const Runtime& rt) {
  if (!rt.remote || rt.remote->RemoteID.empty()) return;
  // Not tied to a client's request, whose end must not stop the clean-up; the timeout bounds it
  // instead.
  auto [ctx, cancel] = WithTimeout(Background(), kRetireTimeout);
  // The id was chosen by the far kernel. Escaping keeps it one path segment: "a/b" becomes
  // "a%2Fb".
  std::string path = "/runtimes/" + url::PathEscape(rt.remote->RemoteID) + "/close";
  if (Error err = farRequest(ctx, *rt.remote, "POST", path, nullptr, nullptr)) {
    log::Warn("serve: retire remote runtime", {{"host", rt.remote->Host}, {"id", rt.remote->RemoteID}, {"err", err}});
  }
  cancel();
}

// Opens in three steps: Attach gives an endpoint and a hold, the far hub opens a pane, and
// OpenRemote publishes the local runtime that stands for it. When a later step fails, the far pane
// is closed first and the hold dropped after, because the close request still travels through the
// tunnel.
void Hub::openRemoteRuntime(ResponseWriter& w, const Request& r) {
  auto body = decodeLenient(r.Body);
  if (!body || !body->is_object()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  if (!opts_.Remote) return notAvailable(w);
  // A missing key and a value that is not a string both read as empty.
  auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto attached = opts_.Remote->Attach(r.Ctx, text("host"), text("workspace"));
  if (!attached) return writeErr(w, 502, attached.error());
  RemoteEndpoint ep = attached->Endpoint;
  auto release = attached->Release;
  auto dropHold = [&] {
    if (release) release();
  };
  nlohmann::ordered_json open = {{"root", ep.Workspace}, {"sessionPath", trimmed(text("sessionPath"))}};
  std::string answer;
  if (Error err = farRequest(r.Ctx, ep, "POST", "/runtimes", &open, &answer)) {
    dropHold();
    return writeErr(w, 502, err);
  }
  // The far hub's pane, read as this hub writes its own.
  paneView pane;
  auto far = json::Decode(answer);
  auto rec = far && far->is_object() ? json::Record::Root(*far, "paneView", "serve.paneView")
                                     : Result<json::Record>(Fail(Error::New("not an object")));
  if (!rec || !json::FieldReader(*rec).Fill(pane, paneViewFields{})) {
    dropHold();
    return writeErr(w, 502, Errorf("remote /runtimes: the answer could not be read"));
  }
  // From here on ep names the far pane as well as the machine; the calls before this needed only
  // the address and the token.
  ep.Base = std::move(pane.base);
  ep.RemoteID = std::move(pane.id);
  ep.SessionPath = std::move(pane.sessionPath);
  // Stricter than validate, which lets an empty base through: a far pane must name one. Checking
  // here also gives a 502 that blames the far kernel, not the 409 used when OpenRemote fails.
  if (!farBaseIsPath(ep.Base)) {
    Runtime orphan;
    orphan.remote = ep;
    closeFarRuntime(orphan);
    dropHold();
    return writeErr(w, 502,
                    Refusal(502, "remote.kernel_refused",
                            Errorf("remote /runtimes: the far pane's base {} is not a path", text::Quote(ep.Base)),
                            {{"host", ep.Host}}));
  }
  // Passed as copies, since both are still needed to undo the opening if this fails. On success
  // the runtime keeps the release.
  auto rt = OpenRemote(release, ep);
  if (!rt) {
    // The far pane would hold a slot of the far kernel for nothing.
    Runtime orphan;
    orphan.remote = ep;
    closeFarRuntime(orphan);
    dropHold();
    return writeErr(w, 409, rt.error());
  }
  writeJSON(w, (*rt)->view());
}

// The configuration is loaded anew on each call and sets the order of the list; the live states
// are matched to it by name. Most empty or zero fields are left out of the answer.
void Hub::listRemoteHosts(ResponseWriter& w, const Request&) {
  if (!opts_.Remote) return notAvailable(w);
  auto cfg = config::Load();
  if (!cfg) return writeErr(w, 500, cfg.error());
  auto states = opts_.Remote->States();
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : cfg->Remote.Hosts) {
    nlohmann::ordered_json v;
    v["name"] = e.Name;
    v["target"] = remoteTarget(e);
    auto st = states.find(e.Name);
    // A configured host without a state entry counts as idle.
    v["status"] = st != states.end() ? st->second.Status : "idle";
    auto text = [&](const char* key, const std::string& s) {
      if (!s.empty()) v[key] = s;
    };
    text("host", e.Host);
    if (e.Port != 0) v["port"] = e.Port;
    text("user", e.User);
    text("identityFile", e.IdentityFile);
    text("proxyJump", e.ProxyJump);
    text("workspace", e.Workspace);
    if (auto list = e.WorkspaceList(); !list.empty()) v["workspaces"] = list;
    text("serveInstall", e.ServeInstall);
    if (e.UseSSHConfig) v["useSSHConfig"] = true;
    // Only the names of the variables that hold secrets, never a secret.
    text("passphraseEnv", e.PassphraseEnv);
    text("passwordEnv", e.PasswordEnv);
    // Only the number of forwards goes out, not their contents.
    if (!e.Forwards.empty()) v["forwards"] = e.Forwards.size();
    if (st != states.end()) {
      if (st->second.Attempt != 0) v["attempt"] = st->second.Attempt;
      text("step", st->second.Step);
      text("detail", st->second.Detail);
      text("error", st->second.Err);
      if (st->second.Panes != 0) v["panes"] = st->second.Panes;
    }
    out.push_back(std::move(v));
  }
  writeJSON(w, out);
}

namespace {

// One edit of the user configuration under its cross-process edit lock; a
// host's credentials would change with it and go back with a failed save.
Error editUserConfig(const std::function<Error(config::Config&)>& edit) {
  auto done = config::EditUserConfigWithCredentials(
      [&](config::Config& cfg) -> Result<std::vector<config::RemoteCredentialChange>> {
        if (Error err = edit(cfg)) return Fail(std::move(err));
        // An empty list: these edits ask for no change of stored credentials.
        return std::vector<config::RemoteCredentialChange>{};
      });
  return done ? Error() : done.error();
}

}  // namespace

// Checks the whole body before the configuration is touched. The entry is built from the body, so
// a key left out reaches the upsert empty; Forwards are the exception and are carried over below.
void Hub::saveRemoteHost(ResponseWriter& w, const Request& r) {
  if (!opts_.Remote) return notAvailable(w);
  auto body = decodeLenient(r.Body);
  if (!body || !body->is_object()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
  };
  config::RemoteHostEntry e;
  e.Name = text("name");
  if (e.Name.empty()) return refuse(w, 400, "remote.name_required", "give this machine a name");
  e.UseSSHConfig = body->value("useSSHConfig", false);
  e.Host = text("host");
  if (e.Host.empty() && !e.UseSSHConfig) return refuse(w, 400, "remote.host_required", "say which address to dial");
  int64_t port = 0;
  // A null port counts as absent and stays 0. The string "22" and the fraction 22.0 are refused,
  // as neither is a JSON integer.
  if (auto it = body->find("port"); it != body->end() && !it->is_null()) {
    if (!it->is_number_integer()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
    port = it->get<int64_t>();
  }
  if (port < 0 || port > 65535) return refuse(w, 400, "remote.bad_port", "that is not a port number");
  // Reached with an empty host only under useSSHConfig, where the name serves as the host: name
  // "build" without a host is stored with host "build".
  if (e.Host.empty()) e.Host = e.Name;
  e.Port = port;
  e.User = text("user");
  e.IdentityFile = text("identityFile");
  e.ProxyJump = text("proxyJump");
  e.Workspace = text("workspace");
  e.ServeInstall = text("serveInstall");
  e.PassphraseEnv = text("passphraseEnv");
  e.PasswordEnv = text("passwordEnv");
  if (auto it = body->find("workspaces"); it != body->end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s.is_string()) e.Workspaces.push_back(s.get<std::string>());
    }
  }
  Error err = editUserConfig([&](config::Config& cfg) -> Error {
    // The body has no key for forwards, so without this a save would hand the upsert an entry that
    // has lost them. They are read inside the edit, from the same configuration that is then
    // changed.
    if (auto existing = cfg.RemoteHost(e.Name)) e.Forwards = existing->Forwards;
    if (auto up = cfg.UpsertRemoteHost(e); !up) return up.error();
    return Error();
  });
  if (err) return writeErr(w, 400, err);
  w.WriteHeader(204);
}

void Hub::removeRemoteHost(ResponseWriter& w, const Request& r) {
  if (!opts_.Remote) return notAvailable(w);
  auto body = decodeLenient(r.Body);
  if (!body || !body->is_object()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  std::string name;
  if (auto it = body->find("name"); it != body->end() && it->is_string()) name = trimmed(it->get<std::string>());
  // Checked before the edit, so a machine with panes still open keeps its entry.
  if (int n = remotePanes(name); n > 0) {
    return refuse(w, 409, "remote.has_open_panes", "close this machine's panes before removing it", {{"n", n}});
  }
  Error err = editUserConfig([&](config::Config& cfg) -> Error {
    cfg.RemoveRemoteHost(name);
    return Error();
  });
  if (err) return writeErr(w, 400, err);
  w.WriteHeader(204);
}

// If the configuration cannot be loaded, the list of known names stays empty and every candidate
// is offered.
void Hub::remoteCandidates(ResponseWriter& w, const Request&) {
  if (!opts_.Remote) return notAvailable(w);
  std::vector<std::string> configured;
  if (auto cfg = config::Load()) {
    for (const auto& e : cfg->Remote.Hosts) configured.push_back(e.Name);
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& name : opts_.Remote->Candidates()) {
    if (std::find(configured.begin(), configured.end(), name) == configured.end()) out.push_back(name);
  }
  writeJSON(w, out);
}

// Opens no tunnel of its own but borrows the endpoint of a pane already open on the host. Any such
// pane will do, because farRequest uses only its address and token, not its base.
void Hub::remoteTree(ResponseWriter& w, const Request& r) {
  if (!opts_.Remote) return notAvailable(w);
  std::string host = r.PathValue("host");
  auto [ep, ok] = anyRemotePane(host);
  if (!ok) {
    return refuse(w, 409, "remote.not_connected", "open a workspace on this machine first", {{"host", host}});
  }
  std::string tree;
  if (Error err = farRequest(r.Ctx, ep, "GET", "/tree", nullptr, &tree)) return writeErr(w, 502, err);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(tree);
}

// Gives a copy, so the caller can go on using the endpoint after the pane is closed. The bool
// tells an empty endpoint from a found one.
std::pair<RemoteEndpoint, bool> Hub::anyRemotePane(std::string_view host) const {
  for (const auto& rt : Runtimes()) {
    if (rt->remote && rt->remote->Host == host) return {*rt->remote, true};
  }
  return {RemoteEndpoint{}, false};
}

int Hub::remotePanes(std::string_view host) const {
  int n = 0;
  // The comparison adds 1 or 0; a local runtime has no remote and adds 0.
  for (const auto& rt : Runtimes()) n += rt->remote && rt->remote->Host == host;
  return n;
}

}  // namespace qm::serve
