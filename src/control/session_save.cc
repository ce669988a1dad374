// The controller's one door to the session store's save and load. Every
// save and load of the controller goes through these two functions, so the
// store's own pipeline replaces the plain writer here in one place.
#include "control/session_save.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/session_listing.h"
#include "store/display_index.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/lease.h"
#include "store/meta.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::control {

namespace {

// The session file lock, retried every 25 ms for at most 5 s.
Result<store::sessionLockFile> takeSaveFileLock(const std::string& lock_path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto lock = store::tryTakeSessionLockFile(lock_path);
    if (lock || !Is(lock.error(), store::ErrSessionFileLockHeld)) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::mutex& pathSaveMutex(const std::string& key) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(tableMu);
  auto& m = table[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

Error saveSessionToStore(store::Session& session, std::string_view path, bool rewrite) {
  const std::string target(text::TrimSpace(path));
  if (target.empty()) return Error::New("empty session path");
  auto finish = store::requireWriteAuthorityForSave(&session, target);
  if (!finish) return finish.error();
  struct finisher {
    std::function<void()> fn;
    ~finisher() {
      if (fn) fn();
    }
  } done{*finish};
  if (!rewrite && session.snapshotUpToDate(target)) return Error();

  std::lock_guard pathLock(pathSaveMutex(store::canonicalSessionSavePath(target)));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
  if (ec) return Errorf("create session dir: {}", ec.message());
  auto fileLock = takeSaveFileLock(store::SessionFileLock(target));
  if (!fileLock) return Wrap(fileLock.error(), "lock session file");

  auto snap = session.snapshotWithVersion();
  auto digest = store::digestAndSizeSessionMessages(snap.messages);
  if (!digest) return digest.error();
  if (auto w = store::writeSessionMessages(target, snap.messages); !w) return w.error();
  const auto base = session.persistState(target);
  auto revision = store::recordSessionContentRevision(target, base.revision, digest->digest);
  if (!revision) return Wrap(revision.error(), "record session revision");
  session.setPersistedBaseline(target, snap.version, *revision, true, true, snap.rewrite_version, digest->digest);
  fileLock->Unlock();
  return Error();
}

Result<agent::SessionPtr> loadSessionFromStore(std::string_view path) {
  const std::string target(text::TrimSpace(path));
  std::error_code ec;
  if (target.empty() || !std::filesystem::exists(target, ec)) return agent::SessionPtr();
  QM_ASSIGN_OR_RETURN(agent::SessionPtr s, agent::LoadSession(target));
  if (!s) return s;
  auto snap = s->snapshotWithVersion();
  auto identity = store::SessionContentIdentity(target);
  auto digest = store::digestAndSizeSessionMessages(snap.messages);
  if (identity && identity->second && digest && identity->first.Digest == digest->digest) {
    s->setPersistedBaseline(target, snap.version, identity->first.Revision, true, true, snap.rewrite_version,
                            digest->digest);
  }
  return s;
}

std::string newSessionPath(std::string_view folder, std::string_view label, Time now) {
  std::string name(label);
  for (char& c : name) {
    if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) c = '-';
  }
  if (name.empty()) name = "session";
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = (now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%09lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return (std::filesystem::path(std::string(folder)) / (std::string(stamp) + "-" + name + ".jsonl")).string();
}

}  // namespace qm::control
