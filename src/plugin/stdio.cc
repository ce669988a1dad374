/*
 * Runs a server as a child process and exchanges JSON lines with it through pipes. Starting
 * prepares the environment and command, launches the child and gives its state to a core shared by
 * the transport and three threads, which wait for exit, read output and write queued replies. A
 * call registers a slot under its id, writes its request and sleeps until the reader fills the
 * slot, the connection fails or its context ends. The first connection error is kept, and later
 * calls fail with it. Closing ends the input first, then kills what remains.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "plugin/codegraph.h"
#include "plugin/rpc_internal.h"
#include "plugin/stdio_internal.h"
#include "proc/proc.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::plugin {

void tailBuffer::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  buf_.append(chunk);
  // Cuts from the front so the newest bytes stay: with a limit of 16384, 16000 bytes plus 1000
  // drop the oldest 616. A limit of zero or less means no cut.
  if (limit_ > 0 && buf_.size() > static_cast<size_t>(limit_)) buf_.erase(0, buf_.size() - limit_);
}

std::string tailBuffer::text() const {
  std::lock_guard lock(mu_);
  return std::string(text::TrimSpace(buf_));
}

namespace {

constexpr size_t kStderrLinePiece = 16 * 1024;

// One lock for the whole process, because writers of several servers may share a stream; each
// writer's own mutex guards only its partial line.
std::mutex& sharedWriterMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void redactingLineWriter::write(std::string_view chunk) {
  if (!out_) return;
  std::lock_guard lock(mu_);
  // A chunk may end in mid-line: "ab\ncd" emits "ab" and keeps "cd" until its newline arrives.
  partial_.append(chunk);
  size_t start = 0;
  for (;;) {
    size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    emit(std::string_view(partial_).substr(start, nl - start));
    start = nl + 1;
  }
  partial_.erase(0, start);
  // Bounds the memory held for output without newlines: a rest of 40000 bytes goes out as two
  // pieces of 16384, and 7232 stay.
  while (partial_.size() >= kStderrLinePiece) {
    emit(std::string_view(partial_).substr(0, kStderrLinePiece));
    partial_.erase(0, kStderrLinePiece);
  }
}

void redactingLineWriter::flush() {
  if (!out_) return;
  std::lock_guard lock(mu_);
  // Without this, a last line that has no newline would be lost when the server exits.
  if (!partial_.empty()) emit(partial_);
  partial_.clear();
}

void redactingLineWriter::emit(std::string_view line) {
  // Masked before the shared lock is taken, so one server's long line does not hold up the others.
  const std::string masked = secrets::RedactCredentials(line);
  std::lock_guard w(sharedWriterMu());
  *out_ << masked << '\n';
  out_->flush();
}

namespace {

// Where one call waits for its outcome: an answer, a closed connection or an ended context. The
// caller, the reader and the context hook share ownership, so a late signal still finds it alive.
// All fields are guarded by mu.
struct answerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<rpcResponse> answer;
  bool closed = false;
  bool ctxDone = false;
};

// Shared by the transport and its threads; the threads never own the transport.
struct stdioCore {
  std::string name;
  std::vector<mcpRoot> roots;
  std::shared_ptr<platform::Command> cmd;
  platform::JobHandle job = 0;
  std::shared_ptr<platform::InputPipe> stdin_;
  std::shared_ptr<platform::OutputPipe> stdout_;
  std::shared_ptr<tailBuffer> tail;
  std::shared_ptr<redactingLineWriter> stderrOut;
  progressRouter progress;

  // One writer at a time, waited for in steps so a cancelled caller leaves.
  // (Not std::timed_mutex: the thread sanitizer of this toolchain cannot see
  // its timed lock and reports every unlock.)
  std::mutex writeGateMu;
  std::condition_variable writeGateCv;
  bool writing = false;

  // Guards nextID, pending and readErr together, so a call is either registered before the
  // connection ends or sees the error.
  std::mutex mu;
  int64_t nextID = 0;
  std::map<int64_t, std::shared_ptr<answerSlot>> pending;
  // The first reason the connection ended; later ones do not replace it. Once set, no new call is
  // registered.
  Error readErr;

  // Guards the reply queue, which lets the reader answer the server without blocking on its input.
  std::mutex replyMu;
  std::condition_variable replyCv;
  std::deque<std::string> replies;
  bool repliesClosed = false;

  std::mutex exitMu;
  std::condition_variable exitCv;
  bool exited = false;

  std::once_flag killOnce;
  slotRelease codeGraphSlot;  // set for a code-graph server

  ~stdioCore() {
    if (codeGraphSlot) codeGraphSlot();
  }

  // One whole line while holding the write lock, bounded by ctx.
  Error writeLine(const Context& ctx, const std::string& line) {
    {
      std::unique_lock gate(writeGateMu);
      while (!writeGateCv.wait_for(gate, std::chrono::milliseconds(50), [&] { return !writing; })) {
        if (ctx.Done()) return ctx.Err();
      }
      // A flag rather than a held mutex marks the writer, so others can wait with a time limit
      // while the pipe write blocks.
      writing = true;
    }
    bool held = true;
    auto release = [&] {
      // The failure path releases early and the guard releases again at the end; only the first
      // one may clear the flag, since by then another writer may own it.
      if (!std::exchange(held, false)) return;
      {
        std::lock_guard gate(writeGateMu);
        writing = false;
      }
      writeGateCv.notify_one();
    };
    struct releaser {
      decltype(release)& fn;
      ~releaser() { fn(); }
    } releaseAtEnd{release};
    std::string data = line;
    data.push_back('\n');
    Error err = stdin_->WriteContext(ctx, data);
    // Only a write cut short by its context ends the connection here; other write errors are just
    // returned.
    if (err && ctx.Done() && (Is(err, kDeadlineExceeded) || Is(err, kCanceled))) {
      // The server stopped reading: a part of a line may be in the pipe, so
      // the connection cannot go on.
      release();
      // Comes before the kill, so this reason is recorded rather than the end of output that the
      // kill brings about.
      failAll(text::GoErrorf("server stopped reading its input: %w", err));
      kill();
    }
    return err;
  }

  void failAll(Error err) {
    std::map<int64_t, std::shared_ptr<answerSlot>> taken;
    {
      std::lock_guard lock(mu);
      if (!readErr) readErr = err;
      // Taken out under mu and signalled after it is released, so mu and a slot's mutex are not
      // held together. A second call finds nothing left to close.
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) {
      std::lock_guard l(slot->mu);
      slot->closed = true;
      slot->cv.notify_all();
    }
  }

  void kill() {
    std::call_once(killOnce, [this] {
      // Done once at most, since close, a stalled write, an overlong line and the end of the
      // connection's life can each ask for it.
      proc::KillTracked(cmd.get(), job);
      job = 0;
    });
  }

  bool waitExited(Duration d) {
    std::unique_lock lock(exitMu);
    // False means the time ran out. The flag is set only after the remaining stderr has been
    // flushed.
    return exitCv.wait_for(lock, d, [&] { return exited; });
  }

  Error withStderr(Error err) {
    if (!tail) return err;
    // Gives a dying server time to finish its stderr, so the message shows its last words. If the
    // server stays alive, the error is delayed by the full 5 s.
    waitExited(std::chrono::seconds(5));
    const std::string t = secrets::RedactCredentials(tail->text());
    if (t.empty()) return err;
    return Error::WithCause(err.Message() + "; last stderr: " + t, err);
  }

  void queueReply(std::string line) {
    std::lock_guard lock(replyMu);
    // Further replies are dropped at 16 waiting, so a server that sends requests without reading
    // cannot grow the queue without bound.
    if (repliesClosed || replies.size() >= 16) return;
    replies.push_back(std::move(line));
    replyCv.notify_one();
  }

  void handleInboundLine(std::string_view line) {
    auto msg = decodeInboundMessage(line);
    if (!msg) return;
    // A method marks a message from the server: with an id it is a request and gets a reply,
    // without one only progress is acted on. Anything without a method is tried as an answer.
    if (!msg->Method.empty()) {
      if (!isNotificationID(msg->ID)) {
        queueReply(serverRequestReply(msg->ID, msg->Method, roots));
      } else if (msg->Method == "notifications/progress") {
        (void)progress.dispatchProgress(msg->Params);
      }
      return;
    }
    auto resp = decodeResponse(line);
    if (!resp) return;
    std::shared_ptr<answerSlot> slot;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(resp->ID);
      // The call may have been cancelled and dropped its id; such a late answer is ignored.
      if (it == pending.end()) return;
      slot = it->second;
      // Removed while mu is held, so a repeated answer with the same id finds no slot.
      pending.erase(it);
    }
    std::lock_guard l(slot->mu);
    slot->answer = std::move(*resp);
    slot->cv.notify_all();
  }

  void readLoop() {
    std::string buf(4096, '\0');
    lineFramer framer;
    auto onLine = [this](std::string_view line) { handleInboundLine(line); };
    Error err;
    for (;;) {
      auto n = stdout_->Read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) {
        err = Error::New("EOF");
        break;
      }
      // An overlong line ends the connection; reading does not resume at the next newline.
      if (Error tooLong = framer.feed(std::string_view(buf.data(), *n), onLine)) {
        err = tooLong;
        failAll(err);
        kill();
        break;
      }
    }
    {
      // Ended before the last unterminated line is handed on, so a call made
      // once that answer is in finds the connection gone and starts afresh.
      std::lock_guard lock(mu);
      if (!readErr) readErr = err;
    }
    framer.finish(onLine);
    // Follows finish, so a call answered by the unterminated last line gets that answer, and only
    // the rest are closed.
    failAll(err);
    std::lock_guard lock(replyMu);
    // Lets the reply thread empty its queue and end; without it, joining that thread would hang.
    repliesClosed = true;
    replyCv.notify_all();
  }

  void replyLoop() {
    bool failed = false;
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(replyMu);
        replyCv.wait(lock, [&] { return repliesClosed || !replies.empty(); });
        if (replies.empty()) return;
        line = std::move(replies.front());
        replies.pop_front();
      }
      // After a failed write the rest are taken off and discarded, so the loop still reaches its
      // end.
      if (failed) continue;
      // No caller waits for these writes, so they need a time limit of their own.
      auto [c, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
      if (writeLine(c, line)) failed = true;
      cancel();
    }
  }
};

class stdioTransport final : public Transport, public ProgressTransport, public StartupDiagnosticTransport {
 public:
  stdioTransport(std::shared_ptr<stdioCore> core, stdioStartOptions options)
      : core_(std::move(core)), options_(std::move(options)) {}

  void startThreads() {
    auto c = core_;
    waiter_ = std::jthread([c] {
      (void)c->cmd->Wait();
      // Flushed before exited is set, so whoever waits for the exit finds the last stderr line
      // already passed on.
      if (c->stderrOut) c->stderrOut->flush();
      std::lock_guard lock(c->exitMu);
      c->exited = true;
      c->exitCv.notify_all();
    });
    reader_ = std::jthread([c] { c->readLoop(); });
    replier_ = std::jthread([c] { c->replyLoop(); });
  }

  ~stdioTransport() override {
    // Must come before the members are destroyed: the jthreads join then, and they end only once
    // the child and its pipes are finished.
    close();
    // The read loop ends once our end of the output is closed.
    core_->stdout_->Close();
  }

  Result<std::string> call(const Context& ctx, std::string_view method, const nlohmann::json* params) override {
    auto& c = *core_;
    auto slot = std::make_shared<answerSlot>();
    int64_t id;
    {
      std::lock_guard lock(c.mu);
      if (c.readErr) {
        Error e = text::GoErrorf("plugin %q: read: %w", c.name, c.readErr);
        return Fail(markGone(c.withStderr(e)));
      }
      id = ++c.nextID;
      // Registered before the write, because the answer can arrive before writeLine returns.
      c.pending[id] = slot;
    }
    auto drop = [&] {
      std::lock_guard lock(c.mu);
      c.pending.erase(id);
    };
    auto line = encodeRequest(id, method, params);
    if (!line) {
      drop();
      return Fail(text::GoErrorf("plugin %q: write %s: %w", c.name, method, line.error()));
    }
    if (Error err = c.writeLine(ctx, *line)) {
      drop();
      // withStderr may wait 5 s, which a cancelled caller should not have to sit through.
      if (!ctx.Done()) err = c.withStderr(err);
      return Fail(text::GoErrorf("plugin %q: write %s: %w", c.name, method, err));
    }
    // The context cannot wake the slot's condition variable by itself, so this hook sets ctxDone
    // under the slot's mutex and signals.
    const uint64_t hook = ctx.OnDone([slot] {
      std::lock_guard l(slot->mu);
      slot->ctxDone = true;
      slot->cv.notify_all();
    });
    std::unique_lock l(slot->mu);
    slot->cv.wait(l, [&] { return slot->answer || slot->closed || slot->ctxDone; });
    // Several outcomes may hold on waking; an answer wins over a closed connection, and that over
    // a cancelled context.
    const bool answered = slot->answer.has_value(), closed = slot->closed;
    std::optional<rpcResponse> answer = std::move(slot->answer);
    l.unlock();
    // The hook locks the slot's mutex, so it is removed only after that is unlocked.
    ctx.RemoveOnDone(hook);
    if (answered) {
      if (answer->Err) return Fail(text::GoErrorf("plugin %q: %w", c.name, rpcErrorValue(*answer->Err)));
      return std::move(answer->Result);
    }
    if (closed) {
      Error readErr;
      {
        std::lock_guard lock(c.mu);
        readErr = c.readErr;
      }
      return Fail(c.withStderr(text::GoErrorf(
          "plugin %q: server exited while handling %s; the next call starts a fresh one: %w", c.name, method, readErr)));
    }
    drop();
    // Sent through the reply queue, because this call's context has ended and can no longer bound
    // a write.
    if (auto notice = cancelNotice(method, id, ctx.Err())) c.queueReply(std::move(*notice));
    return Fail(ctx.Err());
  }

  Error notify(const Context& ctx, std::string_view method, const nlohmann::json* params) override {
    // Id 0 goes with a notification; call ids start at 1, and no slot is registered because no
    // answer is awaited.
    auto line = encodeRequest(0, method, params);
    if (!line) return line.error();
    // A notification is bounded by the caller's deadline when it has one, else by 5 s.
    Context bound = ctx;
    CancelFunc cancel;
    if (!ctx.Deadline()) std::tie(bound, cancel) = WithTimeout(ctx, std::chrono::seconds(5));
    Error err = core_->writeLine(bound, *line);
    cancel();
    return err ? core_->withStderr(err) : err;
  }

  void close() override {
    std::call_once(closeOnce_, [this] {
      auto& c = *core_;
      // The end of its input lets a well-behaved server exit by itself within closeGrace, 750 ms
      // by default, before it is killed.
      c.stdin_->Close();
      c.waitExited(options_.closeGrace);
      // Whatever the server started goes with it.
      c.kill();
      c.waitExited(options_.killWait);
      if (c.codeGraphSlot) c.codeGraphSlot();
    });
  }

  std::function<void()> registerProgress(std::string token, tool::ProgressFunc sink) override {
    return core_->progress.registerProgress(std::move(token), std::move(sink));
  }

  std::string startupStderr() override {
    // The tail holds raw output, so credentials are masked when it is read.
    return core_->tail ? secrets::RedactCredentials(core_->tail->text()) : std::string();
  }

 private:
  std::shared_ptr<stdioCore> core_;
  stdioStartOptions options_;
  std::once_flag closeOnce_;
  std::jthread waiter_, reader_, replier_;
};

}  // namespace

Result<TransportPtr> newStdioTransport(const Context& life, const Spec& spec, const stdioStartOptions& options) {
  if (text::TrimSpace(spec.Command).empty()) {
    return Fail(Error::New(text::Sprintf("stdio plugin %q: command is required", spec.Name)));
  }
  slotRelease slot;
  if (isCodeGraphSpecName(spec.Name)) {
    QM_ASSIGN_OR_RETURN(slot, acquireCodeGraphSlot());
  }
  // Given back on every failed step below; the transport keeps it otherwise.
  struct slotGuard {
    // A reference, so setting slot to null once the core has taken it over disarms this guard.
    slotRelease& s;
    ~slotGuard() {
      if (s) s();
    }
  } guard{slot};
  const osProfile& os = options.os;
  envList env = mergeEnv(secrets::ProcessEnv(), spec.Env, os);
  QM_ASSIGN_OR_RETURN(resolvedCommand resolved,
                      resolveStdioExecutable(life, std::move(env), spec, os, options.shellPATH, hostFileProbe(),
                                             hostDirProbe()));
  // Continues from the environment that resolving the executable handed back, not from the merged
  // one, so changes made there are kept.
  QM_ASSIGN_OR_RETURN(envList finalEnv, prepareMCPPrivateState(std::move(resolved.env), spec, os));

  std::string program = resolved.path;
  std::vector<std::string> args = effectiveLaunchArgs(spec);
  // A confined server starts inside the sandbox or not at all.
  if (spec.ResolvedProcessMode() == kProcessModeConfined) {
    // The sandbox takes the whole command line with the program first and returns one of the same
    // form, which is split again below.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::Spec confinement = spec.Sandbox;
    // Overrides whatever mode the spec carries.
    confinement.Mode = "enforce";
    sandbox::PreparedLaunch launch = sandbox::PrepareArgs(std::move(argv), "", confinement);
    if (!launch.Confined) {
      return Fail(Error::New(text::Sprintf("stdio plugin %q: confined launch unavailable: %s", spec.Name,
                                           sandbox::UnavailableMessage())));
    }
    program = launch.Argv.front();
    args.assign(launch.Argv.begin() + 1, launch.Argv.end());
  }
  auto core = std::make_shared<stdioCore>();
  core->name = spec.Name;
  core->cmd = platform::Command::Create(life, program, std::move(args));
  auto& cmd = *core->cmd;
  cmd.Path = program;
  cmd.Env = std::move(finalEnv);
  cmd.Dir = stdioWorkingDir(spec);
  proc::HideWindow(cmd);
  if (spec.LowPriority) proc::LowPriority(cmd);
  cmd.WaitDelay = std::chrono::seconds(1);
  // The core owns the command and the command owns this callback; a strong pointer would form a
  // cycle and keep both alive.
  std::weak_ptr<stdioCore> weak = core;
  // The end of the connection's life ends the server and all it started.
  cmd.Cancel = [weak]() -> Error {
    if (auto c = weak.lock()) c->kill();
    return Error();
  };
  core->tail = std::make_shared<tailBuffer>(16384);
  if (spec.Stderr) core->stderrOut = std::make_shared<redactingLineWriter>(spec.Stderr);
  // Captures the two sinks and not the core, to avoid the same cycle. The tail gets the raw bytes,
  // the writer masks by line.
  cmd.Stderr = [tail = core->tail, out = core->stderrOut](std::string_view chunk) {
    tail->write(chunk);
    if (out) out->write(chunk);
  };
  QM_ASSIGN_OR_RETURN(core->stdin_, cmd.StdinPipe());
  QM_ASSIGN_OR_RETURN(core->stdout_, cmd.StdoutPipe());
  QM_ASSIGN_OR_RETURN(core->job, proc::StartTracked(cmd));
  core->roots = mcpRoots(spec.WorkspaceRoot);
  core->codeGraphSlot = std::exchange(slot, nullptr);
  auto t = std::make_shared<stdioTransport>(core, options);
  // Comes last, because the threads read fields such as roots without a lock.
  t->startThreads();
  return TransportPtr(t);
}

}  // namespace qm::plugin
