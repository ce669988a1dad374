/*
 * Runs one child process and reports its end as a ForegroundResult. Each chunk of output goes
 * first to a boundedBuffer, which keeps the head and the newest bytes, and then to an optional
 * progressWriter, which forwards a capped, filtered stream to the caller. The deadline and the
 * caller's cancellation both act through one derived context, whose cause later tells them apart.
 * Once the run returns, the failure tail must be read before the output is moved out, and the
 * outcome is then tested in a fixed order: time-out, cancellation, exit status, other error,
 * success.
 */
#include "shellrun/foreground.h"

#include "platform/host.h"
#include "proc/proc.h"
#include "shellrun/foreground_internal.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::shellrun {

// Serves as the cancel cause when the deadline fires, so that Is() can tell a time-out from a
// cancellation by the caller.
const Error ErrForegroundTimeout = Error::Sentinel("shell foreground timeout");

// ---- writers ----

void recentBytes::append(std::string_view data) {
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    return;
  }
  // The buffer may grow to eight limits before it is cut back to one, so at least seven limits of
  // new data pay for each erase.
  buf_.append(data);
  // Trim in bulk so that many small writes stay linear.
  if (buf_.size() > 8 * limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string recentBytes::str() const { return last(limit_); }

std::string recentBytes::last(size_t n) const {
  // Between trims the buffer can hold more than the limit. Capping n keeps the answer independent
  // of when the last trim happened.
  n = std::min(n, limit_);
  if (buf_.size() <= n) return buf_;
  return buf_.substr(buf_.size() - n);
}

size_t boundedBuffer::Write(std::string_view data) {
  if (data.empty()) return 0;
  std::lock_guard lock(*mu_);
  // Late bytes are reported as written, so the producer sees no short write.
  if (taken_) return data.size();
  // A limit of 0 means unbounded. Output of exactly the limit still counts as whole; one byte more
  // starts the cut.
  if (!truncated_ && (limit_ == 0 || buf_.size() + data.size() <= limit_)) {
    // The whole limit at once: pages are touched only as output arrives, the
    // head is never copied to grow, and a full head costs its size and no more.
    if (limit_ != 0 && buf_.capacity() < limit_) buf_.reserve(limit_);
    buf_.append(data);
    return data.size();
  }
  if (!truncated_) {
    truncated_ = true;
    // The tail is seeded from the end of the head before the head is shortened, otherwise bytes
    // next to the cut would be lost when the following writes are small.
    tail_.assign(std::string_view(buf_).substr(buf_.size() > tailLimit_ ? buf_.size() - tailLimit_ : 0));
    // Signed arithmetic, because a limit smaller than tail plus marker would wrap around. With
    // limit 100, tail 10 and a 3-byte marker, keep is 87; a head of 20 bytes stays at 20, as
    // resize would otherwise pad it with zero bytes.
    long keep = static_cast<long>(limit_) - static_cast<long>(tailLimit_) - static_cast<long>(marker_.size());
    buf_.resize(keep > 0 ? std::min(buf_.size(), static_cast<size_t>(keep)) : 0);
  }
  // The overflowing write goes to the tail as a whole, even the part that the head had room for.
  tail_.append(data);
  return data.size();
}

std::string boundedBuffer::stringLocked() const {
  if (!truncated_) return buf_;
  std::string tail = tail_.str();
  std::string out;
  out.reserve(buf_.size() + marker_.size() + tail.size());
  out += buf_;
  out += marker_;
  out += tail;
  return out;
}

std::string boundedBuffer::String() const {
  std::lock_guard lock(*mu_);
  return stringLocked();
}

std::string boundedBuffer::Take() {
  std::lock_guard lock(*mu_);
  taken_ = true;
  // The cut head, the marker and the tail add up to the limit, so they fit
  // in the head's own storage without a copy of the whole.
  if (truncated_) {
    buf_ += marker_;
    buf_ += tail_.str();
  }
  return std::move(buf_);
}

std::string boundedBuffer::Last(size_t n) const {
  std::lock_guard lock(*mu_);
  // After the cut buf_ ends at the marker's place, so the newest bytes are in tail_ alone.
  if (truncated_) return tail_.last(n);
  return buf_.size() <= n ? buf_ : buf_.substr(buf_.size() - n);
}

std::string progressWriter::withoutSuppressed(std::string_view chunk) {
  std::string data = std::move(held_);
  held_.clear();
  data.append(chunk);
  // Hold back an end that could be the start of the suppressed text.
  size_t maxK = std::min(suppress_.size() - 1, data.size());
  // The longest match is tried first. For "SECRET", a chunk ending in "SEC" holds back those three
  // bytes, and the next call puts them in front of its own chunk.
  for (size_t k = maxK; k > 0; --k) {
    if (std::string_view(data).substr(data.size() - k) == std::string_view(suppress_).substr(0, k)) {
      held_ = data.substr(data.size() - k);
      data.resize(data.size() - k);
      break;
    }
  }
  if (data.find(suppress_) == std::string::npos) return data;
  std::string out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string::npos ? data.size() : nl + 1;
    std::string_view piece = std::string_view(data).substr(start, end - start);
    if (piece.find(suppress_) == std::string_view::npos) out.append(piece);
    start = end;
  }
  return out;
}

size_t progressWriter::Write(std::string_view data) {
  size_t n = data.size();
  if (n == 0) return 0;
  std::lock_guard lock(mu_);
  if (!emit_ || truncated_) return n;
  std::string filtered;
  std::string_view chunk = data;
  if (!suppress_.empty()) {
    filtered = withoutSuppressed(data);
    if (filtered.empty()) return n;
    chunk = filtered;
  }
  // forwarded_ never exceeds limit_, so this cannot wrap. After 60000 of 65536 bytes, a chunk of
  // 10000 sends 5536 and then the marker, which is not counted against the limit.
  size_t room = limit_ - forwarded_;
  size_t send = std::min(room, chunk.size());
  if (send > 0) {
    // The callback runs with mu_ held, so it must not write to this same writer.
    emit_(chunk.substr(0, send));
    forwarded_ += send;
  }
  if (send < chunk.size()) {
    truncated_ = true;
    if (!marker_.empty()) emit_(marker_);
  }
  return n;
}

// ---- shell description ----

bool isGitBashPath(std::string_view path) {
  if (path.empty()) return false;
  std::string p = text::ToLowerASCII(path);
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  // Both slashes around "git" are required, so the directory itself must have that name;
  // backslashes were turned into slashes above for this test.
  return p.find("/git/") != std::string::npos && p.find("bash") != std::string::npos;
}

std::pair<std::string, std::string> classifyShell(sandbox::ShellKind kind, std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string name = text::ToLowerASCII(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (kind == sandbox::ShellKind::PowerShell) {
    sandbox::Shell shell{kind, std::string(path)};
    if (name == "pwsh" || shell.SupportsChaining()) return {"pwsh", "7+"};
    return {"powershell", "5.1"};
  }
  if (isGitBashPath(path)) return {"git-bash", ""};
  return {"bash", ""};
}

tool::ShellExecution DescriptorFromShell(sandbox::ShellKind kind, std::string_view path) {
  tool::ShellExecution x;
  x.Kind = "shell";
  x.Platform = std::string(platform::TargetOS());
  x.SupportsAndAnd = sandbox::Shell{kind, std::string(path)}.SupportsChaining();
  auto [name, version] = classifyShell(kind, path);
  x.Shell = name;
  x.ShellVersion = version;
  return x;
}

std::optional<int> exitCodeFromErr(const Error& err) {
  // Success is 0, while an error without an exit status gives no value, so the two stay distinct.
  if (!err) return 0;
  if (const auto* exit = As<platform::ExitError>(err)) return exit->code;
  return std::nullopt;
}

// ---- the run ----

ForegroundResult RunForeground(const Context& ctx, ForegroundRequest req) {
  ForegroundResult res;
  if (req.Argv.empty()) {
    res.State = "failed";
    res.FailurePhase = "launch";
    res.Err = Error::New("empty argv");
    return res;
  }
  auto [runCtx, cancel] = WithCancel(ctx);
  std::shared_ptr<Timer> deadline;
  if (req.Timeout > Duration::zero()) {
    CancelFunc c = cancel;
    deadline = SystemClock().AfterFunc(req.Timeout, [c] { c(ErrForegroundTimeout); });
  }
  // Stops the timer and releases the context on each return path below.
  struct Finish {
    CancelFunc cancel;
    std::shared_ptr<Timer> timer;
    ~Finish() {
      if (timer) timer->Stop();
      cancel();
    }
  } finish{cancel, deadline};

  const Duration waitDelay = req.WaitDelay > Duration::zero() ? req.WaitDelay : Duration(5s);
  std::vector<std::string> args(req.Argv.begin() + 1, req.Argv.end());
  auto cmd = platform::Command::Create(runCtx, req.Argv[0], std::move(args));
  cmd->Dir = req.Dir;
  if (!req.Env.empty()) cmd->Env = req.Env;
  cmd->WaitDelay = waitDelay;

  // Shared ownership keeps the buffers alive for as long as the output callback exists, which may
  // be longer than this call because the result carries the command.
  auto collector = std::make_shared<outputCollector>();
  std::shared_ptr<progressWriter> progress;
  if (req.OnProgress) {
    progress = std::make_shared<progressWriter>(req.OnProgress, kProgressLimit, kProgressMarker, req.SuppressProgress);
  }
  cmd->CombinedOutput = true;
  cmd->Stdout = [collector, progress](std::string_view chunk) {
    collector->combined.Write(chunk);
    if (progress) progress->Write(chunk);
  };

  proc::RunOptions opts;
  opts.Track = req.Track;
  // One second more than the command's own delay: the default 5 s gives 6 s.
  opts.CancelGrace = waitDelay + Duration(1s);
  opts.Source = req.Source.empty() ? "shellrun" : req.Source;
  opts.ShellKind = req.ShellKind;
  opts.ShellPath = req.ShellPath;
  opts.CommandPreview = req.CommandPreview;
  opts.Owner = req.Owner;
  RunFunc run = req.Run ? req.Run : RunFunc(proc::RunCommand);
  auto [tracker, err] = run(runCtx, cmd, opts);

  // This has to come before Take, which moves an uncut buffer away and would leave Last nothing
  // reliable to read.
  std::string tail = collector->tailString();
  res.Output = collector->combined.Take();
  res.Started = cmd->Started() || As<platform::ExitError>(err) != nullptr;
  res.Tracker = tracker;
  res.Cmd = cmd;

  // Forgives only output still held open by processes left behind. A nonzero exit arrives as
  // ExitError and is not cleared.
  if (req.PreserveBackground && !runCtx.Done() && Is(err, platform::ErrWaitDelay)) err = Error();

  // Tested first because the deadline also cancels runCtx, and the next check would report it as
  // "cancelled".
  if (Is(runCtx.Cause(), ErrForegroundTimeout)) {
    res.State = "timed_out";
    res.FailurePhase = "timeout";
    res.ExitCode = exitCodeFromErr(err);
    std::string note = text::TrimSpace(res.Output).empty() ? "; it produced no output before the deadline" : "";
    res.Err = Error::WithCause(text::Sprintf("command timed out (> %s)%s", text::FormatDuration(req.Timeout), note),
                               ErrForegroundTimeout);
    res.OutputTail = std::move(tail);
    return res;
  }
  // Tested before ExitError, since a child killed by the cancellation can also come back with an
  // exit status.
  bool canceledWait = (err && (Is(err, kCanceled) || Is(err, kDeadlineExceeded))) || runCtx.Done() ||
                      As<proc::CanceledWaitError>(err) != nullptr;
  if (canceledWait) {
    res.State = "cancelled";
    res.FailurePhase = "cancellation";
    res.ExitCode = exitCodeFromErr(err);
    Error cause = runCtx.Done() ? runCtx.Cause() : Error();
    res.Err = cause ? cause : err;
    res.OutputTail = std::move(tail);
    return res;
  }
  if (const auto* exit = As<platform::ExitError>(err)) {
    res.State = "failed";
    res.FailurePhase = "execution";
    res.Started = true;
    res.ExitCode = exit->code;
    res.Err = text::GoErrorf("command exited: %w", err);
    res.OutputTail = std::move(tail);
    return res;
  }
  if (err) {
    res.State = "failed";
    // What is left here has neither an exit status nor a cancellation, such as a program that was
    // not found (launch) or an expired wait delay (execution).
    res.FailurePhase = res.Started ? "execution" : "launch";
    res.Err = err;
    res.OutputTail = std::move(tail);
    return res;
  }
  res.State = "completed";
  res.ExitCode = 0;
  return res;
}

}  // namespace qm::shellrun
