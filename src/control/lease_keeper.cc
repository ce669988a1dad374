/*
 * Words a lease refusal for the user and keeps one session lease at a time, guarded by a mutex. A
 * replacement lease is taken before the current one is given up, so a refusal changes nothing that
 * is held. Both ways of taking a lease fall back to reclaiming one recorded for this same process
 * and writer. After a recovery the old lease is released on a task of its own, and a signal per
 * retired lease lets Release and the destructor wait for it.
 */
#include "control/lease_keeper.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "fmt/format.h"
#include "log/log.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "store/identity.h"
#include "store/layout.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::control {

namespace {

// "HH:MM" of t in this machine's local time.
std::string localHourMinute(Time t) {
  // Flooring to whole seconds first fixes the result, since to_time_t may round or truncate:
  // 09:07:59.9 stays 09:07.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

}  // namespace

std::string SessionInUseMessage(const Error& err) {
  const auto* le = As<store::SessionLeaseError>(err);
  // Without holder info, or with a pid of zero or less, the text falls through to the general
  // wording at the end.
  if (le && le->Info && le->Info->PID > 0) {
    const auto& info = *le->Info;
    const bool hasTime = info.AcquiredAt != text::kZeroTime;
    if (info.PID == platform::ProcessID()) {
      std::string out = "this session is already open elsewhere in this Quillmot";
      if (hasTime) out += " (since " + localHourMinute(info.AcquiredAt) + ")";
      return out;
    }
    std::string out = fmt::format("this session is in use by another Quillmot process (pid {}", info.PID);
    auto host = text::TrimSpace(info.Hostname);
    if (!host.empty()) out += " on " + std::string(host);
    if (hasTime) out += ", since " + localHourMinute(info.AcquiredAt);
    return out + ")";
  }
  return "this session is in use by another Quillmot window or process";
}

std::string SessionRefusalMessage(const Error& err) {
  const platform::WriteBlock block = platform::WriteBlockOf(err);
  // A held lease takes precedence: an error that carries both a write block and the held sentinel
  // gets the in-use text.
  if (block != platform::WriteBlock::None && !Is(err, store::ErrSessionLeaseHeld)) {
    const auto* os = As<platform::OSError>(err);
    // For "/a/b/s.jsonl" this gives "/a/b"; a bare file name has an empty parent and ends up with
    // the generic words below.
    std::string folder = os && !os->path.empty() ? std::filesystem::path(os->path).parent_path().string() : "";
    if (folder.empty()) folder = "the session folder";
    return block == platform::WriteBlock::Full
               ? folder + " is full: this session cannot be saved there until space is freed"
               : folder + " is read-only: this session cannot be saved there";
  }
  return SessionInUseMessage(err) + "; close the other Quillmot window or process first";
}

Result<store::SessionLeasePtr> reclaimOwnSessionLease(std::string_view path, const Error& err) {
  if (!Is(err, store::ErrSessionLeaseHeld)) return Fail(err);
  const auto* le = As<store::SessionLeaseError>(err);
  // Info naming another pid or writer returns the original error. A held error with no info still
  // goes on to the reclaim call, which then decides.
  if (le && le->Info && (le->Info->PID != platform::ProcessID() || le->Info->WriterID != store::SessionWriterID())) {
    return Fail(err);
  }
  return store::TryReclaimCurrentProcessSessionLease(path);
}

// ---- The keeper ----

void SessionLeaseKeeper::signal::fire() {
  // Setting done under the mutex keeps a waiter from missing the wake-up between its check and its
  // sleep.
  std::lock_guard lock(mu);
  done = true;
  cv.notify_all();
}

void SessionLeaseKeeper::signal::wait() {
  std::unique_lock lock(mu);
  // The predicate makes a wait that begins after fire() return at once, and absorbs spurious
  // wake-ups.
  cv.wait(lock, [&] { return done; });
}

SessionLeaseKeeper::~SessionLeaseKeeper() { WaitForRetiredLeases(); }

// Needs mu_ held. It also takes the write authority from the bound controller and forgets it, so
// after a switch to another lease BindControllerAuthority must be called again.
void SessionLeaseKeeper::releaseLocked() {
  if (lease_) {
    lease_->Release();
    lease_.reset();
  }
  if (controller_) {
    (void)controller_->Lifecycle().saves().BindSessionWriteAuthority(nullptr);
    controller_.reset();
  }
}

Error SessionLeaseKeeper::Rebind(std::string_view path) {
  std::lock_guard lock(mu_);
  if (text::TrimSpace(path).empty()) {
    releaseLocked();
    return Error();
  }
  if (lease_ && lease_->Path() == store::CanonicalSessionPath(path)) return Error();
  auto taken = store::TryAcquireSessionLease(path);
  if (!taken) {
    // If the reclaim fails too, the caller gets the first error, which describes the holder, not
    // the reclaim's own.
    auto reclaimed = reclaimOwnSessionLease(path, taken.error());
    if (!reclaimed) return taken.error();
    taken = std::move(reclaimed);
  }
  // Only now, with the new lease in hand, is the old one let go.
  releaseLocked();
  lease_ = *taken;
  return Error();
}

Error SessionLeaseKeeper::BindControllerAuthority(const SessionAPIPtr& controller) {
  if (!controller) return Error();
  std::lock_guard lock(mu_);
  if (Error e = controller->Lifecycle().saves().BindSessionWriteAuthority(lease_)) return e;
  // Remembered only after the bind succeeded, so that releaseLocked and a recovery act on a
  // controller that accepted the lease.
  controller_ = controller;
  return Error();
}

Error SessionLeaseKeeper::HandleSessionRecovered(const SessionRecoveryInfo& info) {
  if (text::TrimSpace(info.RecoveryPath).empty()) return Error();
  std::unique_lock lock(mu_);
  if (lease_ && lease_->Path() == store::CanonicalSessionPath(info.RecoveryPath)) return Error();
  auto taken = store::TryAcquireSessionLease(info.RecoveryPath);
  if (!taken) {
    auto reclaimed = reclaimOwnSessionLease(info.RecoveryPath, taken.error());
    if (reclaimed) taken = std::move(reclaimed);
  }
  Error err = taken ? Error() : taken.error();
  // The controller moves to the new lease before lease_ changes. If it refuses, the new lease is
  // released below and lease_ still holds the old one.
  if (!err && controller_) err = controller_->Lifecycle().saves().BindSessionWriteAuthority(*taken);
  if (err) {
    if (taken && *taken) (*taken)->Release();
    lock.unlock();
    if (Is(err, store::ErrSessionLeaseHeld)) {
      return Errorf("bind recovery session: {}; close the other Quillmot window or process first",
                    SessionInUseMessage(err));
    }
    log::Error("control: bind recovery session lease", {{"err", err}});
    return Error::New("bind recovery session: unable to secure recovered transcript");
  }
  auto previous = std::exchange(lease_, *taken);
  if (!previous) return Error();
  auto done = std::make_shared<signal>();
  // Registered while mu_ is still held, so a Release that follows finds the signal and waits for
  // it.
  retired_.push_back(done);
  lock.unlock();
  auto release = [previous, done] {
    previous->Release();
    done->fire();
  };
  // When the task group takes no more work the release runs right here; otherwise the signal would
  // stay unfired and its waiters would hang.
  if (!releases_.Go([release](const Context&) { release(); })) release();
  return Error();
}

void SessionLeaseKeeper::Release() {
  std::vector<std::shared_ptr<signal>> waits;
  {
    std::lock_guard lock(mu_);
    releaseLocked();
    waits = retired_;
  }
  // Waits on a copy of the list with mu_ free, so other calls on the keeper aren't blocked
  // meanwhile.
  for (auto& s : waits) s->wait();
}

void SessionLeaseKeeper::WaitForRetiredLeases() {
  std::vector<std::shared_ptr<signal>> waits;
  {
    std::lock_guard lock(mu_);
    waits = retired_;
  }
  for (auto& s : waits) s->wait();
}

std::string SessionLeaseKeeper::HeldPath() const {
  std::lock_guard lock(mu_);
  return lease_ ? lease_->Path() : std::string();
}

store::SessionLeasePtr SessionLeaseKeeper::Lease() const {
  std::lock_guard lock(mu_);
  return lease_;
}

}  // namespace qm::control
