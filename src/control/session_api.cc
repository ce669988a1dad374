#include "control/session_api.h"

#include <unistd.h>

#include <array>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/ascii.h"
#include "hash/hash.h"
#include "log/log.h"
#include "platform/random.h"
#include "store/layout.h"

namespace qm::control {

namespace {

// Input that starts no turn: blank, a "#" note, "/remember", "!" or "/".
bool startsNoTurn(std::string_view raw) {
  std::string_view t = ascii::TrimSpace(raw);
  return t.empty() || t.front() == '#' || t.front() == '!' || t.front() == '/';
}

class controllerSessionAPI : public SessionAPI,
                             public SessionPathEnsurer,
                             public SessionAuthorityHost,
                             public std::enable_shared_from_this<controllerSessionAPI> {
 public:
  controllerSessionAPI(ControllerPtr c, SessionAPIOptions o) : c_(std::move(c)), o_(std::move(o)) {}
  ~controllerSessionAPI() override { Close(); }

  bool Running() const override {
    std::lock_guard lock(mu_);
    return starting_ || c_->TurnRunning();
  }

  control::RuntimeStatus RuntimeStatus() const override {
    control::RuntimeStatus s;
    s.Running = Running();
    s.PendingPrompt = c_->approval().hasPending();
    s.Cancellable = s.Running;
    std::lock_guard lock(mu_);
    s.CancelRequested = cancelRequested_;
    return s;
  }

  std::string SessionPath() const override { return c_->SessionPath(); }
  std::string SessionDir() const override { return o_.SessionDir; }
  std::string WorkspaceRoot() const override { return c_->workspaceRoot(); }
  std::string ModelRef() const override { return c_->modelRef(); }

  void SubmitHTTPFormat(std::string_view raw, std::string_view format) override {
    if (o_.Submit) {
      o_.Submit(raw, format);
      return;
    }
    std::string_view t = ascii::TrimSpace(raw);
    if (startsNoTurn(raw)) {
      if (!t.empty() && t.front() == '!') {
        notice("shell commands are unavailable from this frontend");
      } else if (!t.empty()) {
        notice(fmt::format("{} is not available in this build yet", t.substr(0, t.find(' '))));
      }
      return;
    }
    startTurn(std::string(raw));
  }

  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      if (starting_ || c_->TurnRunning()) cancelRequested_ = true;
    }
    c_->approval().clearAll();
    c_->Cancel();
  }

  void Approve(std::string_view id, bool allow, bool session, bool persist) override {
    c_->Approve(id, allow, session, persist);
  }
  void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) override {
    c_->AnswerQuestion(id, answers);
  }
  bool PlanMode() const override { return c_->PlanMode(); }
  void SetPlanMode(bool on) override { c_->SetPlanMode(on); }
  std::string Goal() const override { return c_->Goal(); }
  std::string GoalStatus() const override { return c_->GoalStatus(); }
  void SetGoal(std::string_view text) override { c_->SetGoal(text); }
  void ClearGoal() override { c_->ClearGoal(); }

  Error Compact(const Context&, std::string_view) override {
    if (Running()) return Errorf("cannot compact while a turn is running");
    return Errorf("compaction is not available in this build yet");
  }
  Error SummarizeFrom(const Context&, int64_t) override { return Errorf("summaries are not available in this build yet"); }
  Error SummarizeUpTo(const Context&, int64_t) override { return Errorf("summaries are not available in this build yet"); }
  Error Rewind(int64_t, RewindScope) override {
    if (Running()) return Errorf("cannot rewind while a turn is running");
    return Errorf("checkpoints unavailable");
  }
  Error ForgetMemory(std::string_view) override { return Errorf("memory is not available in this build yet"); }

  Error Snapshot() override {
    std::string path = c_->SessionPath();
    if (!o_.Save || path.empty() || !o_.Session) return Error();
    return o_.Save(o_.Session, path);
  }

  Error NewSession() override {
    if (Running()) return Errorf("cannot start a new session while a turn is running");
    if (Error err = Snapshot()) return err;
    event::Event end;
    end.Kind = event::Kind::kPhase;
    end.Text = "session.end";
    c_->emit(std::move(end));
    if (o_.Session) o_.Session->Replace({});
    std::string path = o_.SessionDir.empty() ? std::string() : NewSessionPathIn(o_.SessionDir);
    setPath(path);
    return Error();
  }

  std::vector<provider::Message> History() const override {
    if (c_->executor() && c_->executor()->Session()) return c_->executor()->Session()->Snapshot();
    if (o_.Session) return o_.Session->Snapshot();
    return c_->History();
  }

  void EnableInteractiveApproval() override { c_->EnableInteractiveApproval(); }
  void ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& subscribe) override {
    c_->ReplayPendingPromptsWith(subscribe);
  }

  void Close() override {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      t = std::move(turn_);
    }
    c_->Cancel();
    if (t.joinable()) t.join();
  }

  // ---- SessionPathEnsurer ----
  void EnsureSessionPath() override {
    if (!c_->SessionPath().empty() || o_.SessionDir.empty()) return;
    setPath(NewSessionPathIn(o_.SessionDir));
  }

  // ---- SessionAuthorityHost ----
  void SetOnSessionPathChanged(std::function<void(const std::string&)> fn) override {
    std::lock_guard lock(mu_);
    onPath_ = std::move(fn);
  }
  void BindWriteAuthority(store::SessionWriteAuthorityPtr authority) override {
    // A resume replaces the executor's session: bind the one it holds now.
    agent::SessionPtr session = c_->executor() ? c_->executor()->Session() : nullptr;
    if (!session) session = o_.Session;
    if (!session) return;
    if (authority) {
      session->BindWriteAuthority(std::move(authority));
    } else {
      session->ClearWriteAuthority();
    }
  }

 private:
  void notice(std::string text) {
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Text = std::move(text);
    c_->emit(std::move(e));
  }

  void setPath(const std::string& path) {
    c_->SetSessionPath(path);
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onPath_;
    }
    if (fn && !path.empty()) fn(path);
  }

  void startTurn(std::string input) {
    std::thread previous;
    {
      std::lock_guard lock(mu_);
      if (closed_ || starting_ || c_->TurnRunning()) return;
      starting_ = true;
      cancelRequested_ = false;
      previous = std::move(turn_);
    }
    if (previous.joinable()) previous.join();
    // The agent announces the turn itself; the end is announced here once saved.
    Context ctx = c_->BeginTurn(Background());
    {
      std::lock_guard lock(mu_);
      starting_ = false;
    }
    auto self = shared_from_this();
    std::lock_guard lock(mu_);
    turn_ = std::thread([self, ctx, input = std::move(input)] { self->runTurn(ctx, input); });
  }

  void runTurn(const Context& ctx, const std::string& input) {
    Error err;
    if (auto runner = c_->runner()) {
      err = runner->Run(ctx, input);
    } else {
      err = Errorf("no agent is configured for this runtime");
    }
    if (Error save = Snapshot()) log::Warn("controller: save after turn", {{"err", save}});
    bool cancelled = ctx.Done();
    c_->FinishTurn();
    event::Event done;
    done.Kind = event::Kind::kTurnDone;
    done.Cancelled = cancelled;
    if (err && !cancelled) done.Err = err;
    c_->emit(std::move(done));
  }

  const ControllerPtr c_;
  const SessionAPIOptions o_;
  mutable std::mutex mu_;
  std::thread turn_;
  bool starting_ = false;
  bool cancelRequested_ = false;
  bool closed_ = false;
  std::function<void(const std::string&)> onPath_;
};

}  // namespace

SessionAPIPtr NewControllerSessionAPI(ControllerPtr controller, SessionAPIOptions options) {
  return std::make_shared<controllerSessionAPI>(std::move(controller), std::move(options));
}

std::string NewSessionPathIn(std::string_view folder) {
  std::array<uint8_t, 4> rnd{};
  (void)platform::CryptoRandom(rnd);
  auto now = std::chrono::system_clock::now();
  std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(now));
  std::string dir(folder);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + stamp + "-" + hash::HexEncode(rnd) + ".jsonl";
}

PaneLeaseKeeper::~PaneLeaseKeeper() { Release(); }

Error PaneLeaseKeeper::Rebind(std::string_view path) {
  std::string trimmed(ascii::TrimSpace(path));
  if (trimmed.empty()) {
    Release();
    return Error();
  }
  std::string canonical = store::CanonicalSessionPath(trimmed);
  std::lock_guard lock(mu_);
  if (lease_ && !lease_->Released() && lease_->Path() == canonical) return Error();
  auto next = store::TryAcquireSessionLease(trimmed);
  if (!next && store::SessionLeaseHeldByCurrentRuntime(trimmed)) {
    next = store::TryReclaimCurrentProcessSessionLease(trimmed);
  }
  if (!next) return next.error();
  if (lease_) lease_->Release();
  if (auto old = bound_.lock()) old->BindWriteAuthority(nullptr);
  bound_.reset();
  lease_ = std::move(*next);
  return Error();
}

Error PaneLeaseKeeper::BindControllerAuthority(const std::shared_ptr<SessionAuthorityHost>& controller) {
  if (!controller) return Error();
  std::lock_guard lock(mu_);
  bound_ = controller;
  if (!lease_) return Error();
  auto auth = lease_->IssueWriteAuthority(++generation_);
  if (!auth) return auth.error();
  controller->BindWriteAuthority(std::move(*auth));
  return Error();
}

void PaneLeaseKeeper::Release() {
  std::lock_guard lock(mu_);
  if (auto old = bound_.lock()) old->BindWriteAuthority(nullptr);
  bound_.reset();
  if (lease_) lease_->Release();
  lease_.reset();
}

std::string PaneLeaseKeeper::Path() const {
  std::lock_guard lock(mu_);
  return lease_ ? lease_->Path() : std::string();
}

}  // namespace qm::control
