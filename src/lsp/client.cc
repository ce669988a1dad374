/*
 * Talks to a language server over byte streams, usually the pipes of a child process. A connection
 * numbers requests and parks each caller on a one-slot channel, while a reader task decodes
 * frames, wakes the caller whose id matches and passes server messages to callbacks. On top of it
 * a client starts the server, performs the handshake, sends file contents and keeps the
 * diagnostics that come back. The handshake must finish before other traffic, and a file should be
 * synced before it is queried, so the server sees its current text.
 */
#include "lsp/client.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/executor.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "platform/host.h"
#include "platform/pathstat.h"
#include "platform/process.h"
#include "proc/proc.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::lsp {

// ---- records ----

namespace {

// A missing or null field succeeds and leaves out as it was, so the caller's default stands. False
// means the field is there but unusable.
bool readInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    // Stops a value past the signed range, such as 9223372036854775808, from turning negative in
    // the cast.
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  // Floating-point numbers are refused here, even whole ones like 1.0.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Null and missing fields give default values; a field of the wrong type rejects the position, and
// with it the enclosing range.
std::optional<Position> decodePosition(const nlohmann::json& j) {
  if (j.is_null()) return Position{};
  if (!j.is_object()) return std::nullopt;
  Position p;
  if (!readInt(j, "line", p.line) || !readInt(j, "character", p.character)) return std::nullopt;
  return p;
}

}  // namespace

std::optional<Range> decodeRange(const nlohmann::json& j) {
  if (j.is_null()) return Range{};
  if (!j.is_object()) return std::nullopt;
  Range r;
  if (auto it = j.find("start"); it != j.end()) {
    auto p = decodePosition(*it);
    if (!p) return std::nullopt;
    r.start = *p;
  }
  if (auto it = j.find("end"); it != j.end()) {
    auto p = decodePosition(*it);
    if (!p) return std::nullopt;
    r.end = *p;
  }
  return r;
}

std::optional<Location> decodeLocation(const nlohmann::json& j) {
  // Null is refused here, unlike in decodeRange, where it stands for a default range.
  if (!j.is_object()) return std::nullopt;
  Location l;
  if (!readString(j, "uri", l.uri)) return std::nullopt;
  if (auto it = j.find("range"); it != j.end()) {
    auto r = decodeRange(*it);
    if (!r) return std::nullopt;
    l.range = *r;
  }
  return l;
}

std::optional<Diagnostic> decodeDiagnostic(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Diagnostic d;
  if (!readInt(j, "severity", d.severity) || !readString(j, "message", d.message) ||
      !readString(j, "source", d.source)) {
    return std::nullopt;
  }
  if (auto it = j.find("range"); it != j.end()) {
    auto r = decodeRange(*it);
    if (!r) return std::nullopt;
    d.range = *r;
  }
  return d;
}

// ---- conn ----

struct conn::State {
  WriteFunc w;
  std::mutex writeMu;  // keeps one frame together

  // Guards nextID, pending and err. It is separate from writeMu so that a write that blocks
  // doesn't keep the reader from delivering responses.
  mutable std::mutex mu;
  int64_t nextID = 0;
  // Requests still waiting, by id. The pointer is shared because the reader may still hold a slot
  // after its call has given up and erased the entry.
  std::map<int64_t, std::shared_ptr<Channel<inMsg>>> pending;
  Error err;

  NotifyFunc onNotify;
  RequestFunc onRequest;

  // Raised once, at the first frame error.
  Context closed;
  CancelFunc raise;
  std::once_flag closeOnce;

  void fail(const Error& e) {
    std::call_once(closeOnce, [&] {
      {
        std::lock_guard lock(mu);
        // Stored before raise, because a caller woken by closed goes on to read it through
        // failure.
        err = e;
      }
      raise();
    });
  }
};

namespace {

// Runs until readFrame fails. Callbacks run on this task, so one that waited for a response
// through call would block the very reader that has to deliver it.
void readLoop(const std::shared_ptr<conn::State>& s, ReadFunc read) {
  FrameReader frames(std::move(read));
  for (;;) {
    auto body = frames.readFrame();
    if (!body) {
      s->fail(body.error());
      return;
    }
    auto msg = decodeInMsg(*body);
    // A body that can't be decoded is skipped; the frame was read whole, so the next one can still
    // be read.
    if (!msg) continue;
    // A method marks a message the server began: with an id it is a request, without one a
    // notification. Anything else is a response.
    if (!msg->method.empty()) {
      if (msg->id) {
        if (s->onRequest) s->onRequest(*msg->id, msg->method, msg->params);
      } else if (s->onNotify) {
        s->onNotify(msg->method, msg->params);
      }
      continue;
    }
    if (!msg->id) continue;
    std::shared_ptr<Channel<inMsg>> waiter;
    {
      std::lock_guard lock(s->mu);
      // An id no longer pending belongs to a call that was cancelled or timed out, and its late
      // response is dropped.
      if (auto it = s->pending.find(*msg->id); it != s->pending.end()) waiter = it->second;
    }
    // One slot per request, so delivery never waits.
    if (waiter) (void)waiter->TrySend(std::move(*msg));
  }
}

}  // namespace

// The reader shares State rather than the conn itself, so the conn can be released while a read is
// still blocked.
std::shared_ptr<conn> conn::newConn(WriteFunc w, ReadFunc r, NotifyFunc onNotify, RequestFunc onRequest) {
  auto s = std::make_shared<State>();
  s->w = std::move(w);
  s->onNotify = std::move(onNotify);
  s->onRequest = std::move(onRequest);
  auto [closed, raise] = WithCancel(Background());
  s->closed = closed;
  s->raise = raise;
  // The reader ends when the server's output does, which may be after the
  // connection is let go: the shared executor owns it.
  Executor::Shared().Go([s, r = std::move(r)](const Context&) mutable { readLoop(s, std::move(r)); });
  return std::shared_ptr<conn>(new conn(s));
}

Error conn::writeMsg(std::string_view body) {
  // Encoded before the lock is taken, so writeMu covers only the write itself.
  const std::string frame = encodeFrame(body);
  std::lock_guard lock(s_->writeMu);
  return s_->w(frame);
}

Error conn::failure() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Result<std::string> conn::call(const Context& ctx, std::string_view method, std::optional<std::string_view> params) {
  auto slot = std::make_shared<Channel<inMsg>>(1);
  int64_t id;
  {
    std::lock_guard lock(s_->mu);
    id = ++s_->nextID;
    // Registered before the request is written; otherwise a quick response could arrive and find
    // no slot.
    s_->pending[id] = slot;
  }
  // Removes the entry on every way out, including a failed write, so pending holds only calls in
  // progress.
  struct unregister {
    State* s;
    int64_t id;
    ~unregister() {
      std::lock_guard lock(s->mu);
      s->pending.erase(id);
    }
  } done{s_.get(), id};

  if (Error e = writeMsg(encodeRequest(id, method, params)); e) return Fail(e);
  // A context of its own lets either the caller's ctx or a closed connection end the wait.
  auto [wait, stop] = WithCancel(ctx);
  const uint64_t hook = s_->closed.OnDone([stop] { stop(); });
  auto got = slot->Receive(wait);
  // The connection outlives this call, so without this its hooks would pile up with each request.
  s_->closed.RemoveOnDone(hook);
  stop();
  // Checked before ctx, so a response that did arrive is returned even if the caller was cancelled
  // meanwhile.
  if (got) {
    if (got.value->error) return Fail(got.value->error->ToError());
    return got.value->result.value_or("");
  }
  // If ctx is still live, only the closed connection can have ended the wait, and its stored error
  // is the reason.
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(failure());
}

// ---- client ----

namespace {

constexpr auto kInitTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(2);
constexpr auto kDiagnosticsPoll = std::chrono::milliseconds(40);
// Counts the first attempt too, so at most five waits lie between calls.
constexpr int kMaxCalls = 6;

// Go's JSON text of a parameter table.
Result<std::string> encode(const nlohmann::json& v) { return json::Encode(v); }

nlohmann::json positionParams(const std::string& uri, Position pos) {
  return {{"textDocument", {{"uri", uri}}}, {"position", {{"line", pos.line}, {"character", pos.character}}}};
}

}  // namespace

void client::attach(WriteFunc w, ReadFunc r) {
  // The reader keeps the callbacks alive through the connection's state. A strong pointer there
  // would keep the client alive as long as the reader runs.
  std::weak_ptr<client> weak = weak_from_this();
  conn_ = conn::newConn(
      std::move(w), std::move(r),
      [weak](const std::string& method, const std::string& params) {
        if (auto c = weak.lock()) c->handleNotify(method, params);
      },
      [weak](int64_t id, const std::string& method, const std::string& params) {
        if (auto c = weak.lock()) c->handleRequest(id, method, params);
      });
}

std::shared_ptr<client> client::overStreams(WriteFunc w, ReadFunc r, StopFunc stop, std::string langID,
                                            std::string root) {
  // The shared_ptr has to exist before attach, which calls weak_from_this.
  std::shared_ptr<client> c(new client(std::move(langID), std::move(root)));
  c->stop_ = std::move(stop);
  c->attach(std::move(w), std::move(r));
  return c;
}

Result<std::shared_ptr<client>> client::startClient(const Context& ctx, const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env, std::string langID,
                                                    std::string root) {
  auto cmd = platform::Command::Create(ctx, command, args);
  cmd->Dir = root;
  // A child sees the first of two same-named entries, so the configured ones
  // replace the inherited ones rather than follow them.
  std::vector<std::string> childEnv = secrets::ProcessEnv();
  for (const auto& [name, value] : env) {
    // The '=' must follow the name directly, so setting PATH removes "PATH=..." but leaves
    // "PATHEXT=..." alone. The size test keeps the index within the entry.
    std::erase_if(childEnv, [&](const std::string& e) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    childEnv.push_back(name + "=" + value);
  }
  cmd->Env = std::move(childEnv);
  proc::HideWindow(*cmd);
  cmd->CreationFlags |= platform::kCreateNoWindow;
  QM_ASSIGN_OR_RETURN(auto in, cmd->StdinPipe());
  QM_ASSIGN_OR_RETURN(auto out, cmd->StdoutPipe());
  // Kept for the error when the server dies: why it did is usually there.
  auto tail = std::make_shared<outputTail>();
  cmd->Stderr = [tail](std::string_view s) {
    constexpr size_t kKeep = 2048;
    std::lock_guard lock(tail->mu);
    tail->text.append(s);
    // Trimmed only past 4096 bytes, so not on every write: 4200 bytes lose the first 2152 and keep
    // the last 2048.
    if (tail->text.size() > 2 * kKeep) tail->text.erase(0, tail->text.size() - kKeep);
  };
  QM_TRY(cmd->Start());

  // The lambdas hold the process and pipes by shared ownership, so these last as long as the
  // client or the reader needs them. Stopping kills and waits for the process before the pipe ends
  // are closed.
  auto c = overStreams([in](std::string_view frame) { return in->Write(frame); },
                       [out](char* buf, size_t n) { return out->Read(buf, n); },
                       [cmd, in, out] {
                         (void)cmd->Kill();
                         (void)cmd->Wait();
                         in->Close();
                         out->Close();
                       },
                       std::move(langID), std::move(root));
  // Set before the handshake, since stderrTail reads through it when that fails.
  c->stderr_ = tail;
  auto [ictx, cancel] = WithTimeout(ctx, kInitTimeout);
  Error err = c->initialize(ictx);
  cancel();
  if (err) {
    // Closing comes before reading the tail, so output the server writes on its way down can still
    // be included.
    c->close();
    const std::string said = c->stderrTail();
    if (!said.empty()) return Fail(Error::WithCause(err.Message() + "; the server's last output: " + said, err));
    return Fail(err);
  }
  return c;
}

std::string client::stderrTail() const {
  std::lock_guard lock(stderr_->mu);
  std::string_view t = text::TrimSpace(stderr_->text);
  // Whole lines, at most the last few.
  constexpr size_t kShown = 600;
  if (t.size() > kShown) {
    t.remove_prefix(t.size() - kShown);
    // The cut at 600 bytes usually lands inside a line, so the rest of that line is dropped.
    // Without a newline the cut text is kept as it is.
    if (auto nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  }
  return std::string(t);
}

Error client::initialize(const Context& ctx) {
  const nlohmann::json params = {
      {"processId", platform::ProcessID()},
      {"rootUri", pathToURI(root_, platform::HostPathStyle() == path::PathStyle::Windows)},
      {"capabilities",
       {{"general", {{"positionEncodings", {"utf-8", "utf-16"}}}},
        {"textDocument",
         {{"publishDiagnostics", {{"versionSupport", true}}},
          {"hover", {{"contentFormat", {"plaintext", "markdown"}}}}}}}},
  };
  auto body = encode(params);
  if (!body) return body.error();
  auto result = conn_->call(ctx, "initialize", *body);
  if (!result) return result.error();
  // A reply that can't be parsed or names no encoding is not an error; posEnc_ simply keeps its
  // earlier value.
  if (auto doc = json::Decode(*result); doc && doc->is_object()) {
    auto caps = doc->find("capabilities");
    if (caps != doc->end() && caps->is_object()) {
      auto enc = caps->find("positionEncoding");
      if (enc != caps->end() && enc->is_string() && !enc->get<std::string>().empty()) {
        posEnc_ = enc->get<std::string>();
      }
    }
  }
  // Goes out only after the initialize response has arrived, as the protocol demands.
  return conn_->writeMsg(encodeNotification("initialized", "{}"));
}

void client::handleRequest(int64_t id, const std::string& method, const std::string& params) {
  (void)conn_->writeMsg(answerServerRequest(id, method, params));
}

// Runs on the reader task. The message is decoded in full before anything is stored, so one
// malformed part drops it and the earlier diagnostics stay.
void client::handleNotify(const std::string& method, const std::string& params) {
  if (method != "textDocument/publishDiagnostics") return;
  auto doc = json::Decode(params);
  if (!doc || !doc->is_object()) return;
  std::string uri;
  if (!readString(*doc, "uri", uri)) return;
  // Kept optional because a missing version is handled differently from version 0 below.
  std::optional<int64_t> version;
  if (auto it = doc->find("version"); it != doc->end() && !it->is_null()) {
    int64_t v = 0;
    if (!readInt(*doc, "version", v)) return;
    version = v;
  }
  // Stays empty when the field is missing or null, which clears what was known for the file.
  std::vector<Diagnostic> list;
  if (auto it = doc->find("diagnostics"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return;
    for (const auto& d : *it) {
      auto one = decodeDiagnostic(d);
      if (!one) return;
      list.push_back(std::move(*one));
    }
  }
  std::lock_guard lock(mu_);
  // List and version change under one lock, so waitDiagnostics can't pair a new version with an
  // old list.
  diags_[uri] = std::move(list);
  if (version) {
    diagVer_[uri] = *version;
  } else if (auto it = docs_.find(uri); it != docs_.end()) {
    // Without a version the diagnostics are taken to be for the text last recorded as sent, so a
    // wait for that version can end.
    diagVer_[uri] = it->second.version;
  }
}

Error client::ensureSynced(const std::string& uri, const std::string& path) {
  // Held throughout, so two callers can't send the same file with the same version. The lock on
  // mu_ is brief because the reader needs it for notifications.
  std::lock_guard sync(syncMu_);
  auto st = platform::StatPath(path);
  if (!st) return st.error();
  if (st->isDir) return text::GoErrorf("read %s: is a directory", path);
  const int64_t size = st->size;
  const int64_t mod = st->modTimeNs;
  std::optional<int64_t> sent;
  {
    std::lock_guard lock(mu_);
    if (auto it = docs_.find(uri); it != docs_.end()) {
      // Same size and modification time count as unchanged, which saves reading and resending the
      // file.
      if (it->second.size == size && it->second.mod == mod) return Error();
      sent = it->second.version;
    }
  }
  // Read after the stat: if the file changes in between, the older stamp is recorded and the next
  // call sends it again.
  auto text = fileutil::osfile::ReadFile(path);
  if (!text) return text.error();
  // The first send opens the document as version 1; later ones carry 2, 3 and so on, each with the
  // full text.
  const int64_t version = sent ? *sent + 1 : 1;
  nlohmann::json params;
  const char* method;
  if (sent) {
    method = "textDocument/didChange";
    params = {{"textDocument", {{"uri", uri}, {"version", version}}},
              {"contentChanges", nlohmann::json::array({{{"text", *text}}})}};
  } else {
    method = "textDocument/didOpen";
    params = {{"textDocument", {{"uri", uri}, {"languageId", langID_}, {"version", 1}, {"text", *text}}}};
  }
  auto body = encode(params);
  if (!body) return body.error();
  Error err = conn_->writeMsg(encodeNotification(method, *body));
  std::lock_guard lock(mu_);
  docs_[uri] = docState{version, size, mod};
  return err;
}

int64_t client::docVersion(const std::string& uri) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(uri);
  // Zero means the file was never sent, as real versions start at 1.
  return it == docs_.end() ? 0 : it->second.version;
}

// Polls until diagnostics for minVersion or newer are in. When time runs out or ctx ends it
// returns what it has, which may be empty or older: waiting for 2 with only 1 published yields the
// list for 1.
std::vector<Diagnostic> client::waitDiagnostics(const Context& ctx, const std::string& uri, int64_t minVersion,
                                                Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<Diagnostic> list;
    int64_t version = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = diagVer_.find(uri); it != diagVer_.end()) version = it->second;
      if (auto it = diags_.find(uri); it != diags_.end()) list = it->second;
    }
    if (version >= minVersion || std::chrono::steady_clock::now() >= deadline) return list;
    if (!Sleep(ctx, kDiagnosticsPoll)) return list;
  }
}

Result<std::string> client::callRetry(const Context& ctx, std::string_view method, std::string_view params) {
  for (int calls = 1;; ++calls) {
    auto r = conn_->call(ctx, method, params);
    // Only a "content modified" error is worth repeating; success, other errors and the sixth
    // failure go straight back to the caller.
    if (r || calls == kMaxCalls || rpcErrorCode(r.error()) != kContentModified) return r;
    if (!Sleep(ctx, retryWait)) return Fail(ctx.Err());
  }
}

Result<std::string> client::query(const Context& ctx, std::string_view method, const std::string& uri, Position pos) {
  QM_ASSIGN_OR_RETURN(auto body, encode(positionParams(uri, pos)));
  return callRetry(ctx, method, body);
}

Result<std::string> client::references(const Context& ctx, const std::string& uri, Position pos) {
  nlohmann::json params = positionParams(uri, pos);
  // Makes the server list the symbol's declaration along with its uses.
  params["context"] = {{"includeDeclaration", true}};
  QM_ASSIGN_OR_RETURN(auto body, encode(params));
  return callRetry(ctx, "textDocument/references", body);
}

void client::close() {
  std::call_once(closeOnce_, [&] {
    // Both the timeout hook and the end of close may stop the process. The flag lets one do it
    // while the other waits for it to finish, and sharing it keeps it valid inside the hook.
    auto stop = std::make_shared<std::once_flag>();
    auto stopNow = [this, stop] {
      std::call_once(*stop, [&] {
        if (stop_) stop_();
      });
    };
    if (conn_) {
      auto [ctx, cancel] = WithTimeout(Background(), kShutdownTimeout);
      // A server that stopped reading would hold the request's write: at the
      // time limit the process ends, which frees it.
      const uint64_t hook = ctx.OnDone([done = ctx, stopNow] {
        // The context also ends through cancel below, and that must not count as a timeout.
        if (Is(done.Err(), kDeadlineExceeded)) stopNow();
      });
      (void)conn_->call(ctx, "shutdown");
      ctx.RemoveOnDone(hook);
      cancel();
      (void)conn_->writeMsg(encodeNotification("exit", std::nullopt));
    }
    // Ends the process when shutdown was answered in time or there was no connection; after a
    // timeout the flag makes it do nothing.
    stopNow();
  });
}

}  // namespace qm::lsp
