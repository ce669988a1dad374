// A configuration file written while the server runs: the next turn of an
// idle pane runs on it, through the same rebuild a model switch uses, and
// the pane is told what changed. A file is taken up only when whole: two
// reads a quiet time after its last change agree and it parses (an editor
// may save in place, in pieces); otherwise the running configuration stays.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "boot/build.h"
#include "config/files_stamp.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "jobs/jobs.h"
#include "log/log.h"
#include "serve/routes/server.h"
#include "serve/routes/session_routes.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

// The same files, named alike: a stamp of them can stand for the other.
bool sameFiles(const config::FilesStamp& a, const config::FilesStamp& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

std::string changedNames(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& now) {
  std::vector<std::string> names;
  for (const auto& [path, digest] : now) {
    auto it = before.find(path);
    if (it == before.end() || it->second != digest) names.push_back(path);
  }
  return text::Join(names, " and ");
}

void notice(const event::SinkPtr& sink, event::Level level, std::string text) {
  if (!sink) return;
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = level;
  e.Code = "config.changed";
  e.Text = std::move(text);
  sink->Emit(std::move(e));
}

// The notice for a change that waits for the background jobs to end.
std::string waitingForJobs(const std::string& what, const std::vector<jobs::View>& running, int64_t counted,
                           const std::string& model) {
  const size_t n = std::max<size_t>(running.size(), counted > 0 ? static_cast<size_t>(counted) : 0);
  std::vector<std::string> ids;
  for (const auto& j : running) ids.push_back(j.ID);
  std::string which = n == 1 ? "the background job" : fmt::format("the {} background jobs", n);
  if (!ids.empty()) which += fmt::format(" ({})", text::Join(ids, ", "));
  return fmt::format(
      "{} changed; it is applied at the first turn start after {} {}; until then turns still go to {}. To end {} "
      "sooner, ask the agent to stop {} with kill_shell",
      what, which, n == 1 ? "ends" : "end", model, n == 1 ? "it" : "them", n == 1 ? "it" : "them");
}

// How long a changed file must stay as it is before it counts as whole: more
// than an editor takes between the pieces of one save.
constexpr Duration kConfigQuiet = std::chrono::milliseconds(150);
constexpr int kConfigSettleTries = 8;

// Time since the newest change of the stamped files.
Duration sinceLastChange(const config::FilesStamp& stamp) {
  std::optional<std::filesystem::file_time_type> newest;
  for (const auto& [path, digest] : stamp) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(path, ec);
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  if (!newest) return kConfigQuiet;
  return std::chrono::duration_cast<Duration>(std::filesystem::file_time_type::clock::now() - *newest);
}

// The files' stamp once two reads agree with no change of the files between
// them, the last one a quiet time ago (a save in pieces may give the same
// cut text twice); none while they keep changing.
std::optional<config::FilesStamp> settledConfigFiles(const Context& ctx, const std::string& root,
                                                     config::FilesStamp now) {
  for (int i = 0; i < kConfigSettleTries && !ctx.Done(); ++i) {
    if (const Duration age = sinceLastChange(now); age < kConfigQuiet) {
      Sleep(ctx, kConfigQuiet - age);
      now = config::StampConfigFiles(root);
      continue;
    }
    config::FilesStamp again = config::StampConfigFiles(root);
    if (again == now && sinceLastChange(again) >= kConfigQuiet) return again;
    now = std::move(again);
  }
  return std::nullopt;
}

}  // namespace

void Server::setStampLocked(std::map<std::string, std::string> stamp, uint64_t writes) {
  std::lock_guard lock(stampMu_);
  configStamp_ = std::move(stamp);
  stampedWrites_ = writes;
}

void Server::stampConfigLocked(control::SessionAPI& c, const boot::BuildResult* built) {
  const std::string root = c.Queries().WorkspaceRoot();
  const uint64_t writes = config::ConfigWritesByThisProcess();
  std::map<std::string, std::string> now = config::StampConfigFiles(root);
  // A build's stamp is of the files it read: an edit made since (while the
  // build ran, or before it was adopted) is still a change to take up.
  if (built && built->Config && sameFiles(built->ConfigStamp, now)) {
    setStampLocked(built->ConfigStamp, built->ConfigWrites);
    stampedDefaultModel_ = std::string(text::Trimmed(built->Config->DefaultModel));
    return;
  }
  // The default model from the content stamped: a write landing between the
  // two reads has both read again.
  auto cfg = config::loadForRoot(root.empty() ? "." : root, false);
  for (int tries = 0; tries < 3; ++tries) {
    auto again = config::StampConfigFiles(root);
    if (again == now) break;
    now = std::move(again);
    cfg = config::loadForRoot(root.empty() ? "." : root, false);
  }
  setStampLocked(std::move(now), writes);
  stampedDefaultModel_ = cfg ? std::string(text::Trimmed(cfg->DefaultModel)) : std::string();
}

void Server::restampConfig() {
  std::lock_guard bind(bindMu_);
  if (auto c = ctl()) stampConfigLocked(*c);
}

void Server::pickUpConfigChangeLocked(const Context& ctx) {
  auto c = ctl();
  if (!c || !factory_ || configStamp_.empty()) return;
  // A turn or a question in progress: the change waits for the next start.
  const auto st = c->Turns().RuntimeStatus();
  if (st.Running || st.PendingPrompt) return;
  const std::string root = c->Queries().WorkspaceRoot();
  std::map<std::string, std::string> now = config::StampConfigFiles(root);
  if (now == configStamp_) return;
  if (config::ConfigWritesByThisProcess() != stampedWrites_) {
    // The program wrote the files itself since the stamp (its running
    // runtime already holds what it wrote): the new content is the baseline.
    stampConfigLocked(*c);
    return;
  }
  const std::string what = changedNames(configStamp_, now);
  if (controllerHasActiveRuntimeWork(c)) {
    // Background jobs live in the running runtime: a rebuild would strand
    // them, so the change waits for them, and the user is told once per change.
    if (now == jobsToldStamp_) return;
    jobsToldStamp_ = now;
    notice(rebuildSink(), event::Level::kWarn,
           waitingForJobs(what, c->Queries().Jobs(), st.BackgroundJobs, currentModelRef(*c)));
    return;
  }
  const std::string loadRoot = root.empty() ? "." : root;
  auto settled = settledConfigFiles(ctx, root, now);
  // The build below takes up exactly what is read and checked here.
  config::LoadReuse reuse;
  Result<config::Config> cfg = Fail(Error::New("it is still being written"));
  if (settled) {
    cfg = config::loadForRoot(loadRoot, false);
    if (cfg) (void)config::loadForRoot(loadRoot, true);
    // Written again while it was read: not whole yet either.
    if (config::StampConfigFiles(root) != *settled) settled.reset();
  }
  if (!settled) {
    // Asked again at the next turn start, and said then if it still moves.
    notice(
        rebuildSink(), event::Level::kWarn,
        fmt::format("{} changed and is still being written; the running configuration stays until it is whole", what));
    return;
  }
  now = std::move(*settled);
  if (!cfg || !cfg->UserFileProblem().empty()) {
    // Said once per change of the files.
    setStampLocked(std::move(now), stampedWrites_);
    const std::string why = cfg ? cfg->UserFileProblem() : cfg.error().Message();
    const std::string cut = why.substr(0, why.find("; running on"));
    notice(rebuildSink(), event::Level::kWarn,
           fmt::format("{} changed but does not load ({}); the running configuration stays until the file is fixed",
                       what, cut));
    return;
  }
  const std::string before = currentModelRef(*c);
  const std::string newDefault(text::Trimmed(cfg->DefaultModel));
  // A new default_model is the model from now on; otherwise the pane keeps
  // the one it runs (a switch made meanwhile included) while it resolves.
  // One that names nothing leaves the choice to the build, which says so.
  std::string ref = before;
  if (newDefault != stampedDefaultModel_ && newDefault != before) {
    ref = config::ResolveModel(*cfg, newDefault) ? newDefault : std::string();
  } else if (!config::ResolveModel(*cfg, before)) {
    ref.clear();
  }
  if (Error err = rebuildCarryingLocked(ctx, ref, {}, "configuration change")) {
    log::Warn("serve: rebuild after a configuration change", {{"err", err}});
    setStampLocked(std::move(now), stampedWrites_);
    notice(rebuildSink(), event::Level::kWarn,
           fmt::format("{} changed, but the pane could not take it up ({}); the running configuration stays", what,
                       err.Message()));
    return;
  }
  // adoptReplacement stamped the files as the new build read them; it ran on
  // the content checked above, whatever came after.
  setStampLocked(std::move(now), config::ConfigWritesByThisProcess());
  auto fresh = ctl();
  const std::string after = fresh ? currentModelRef(*fresh) : std::string();
  std::string text = fmt::format("{} changed: the configuration was read again", what);
  if (after != before) {
    text += fmt::format("; turns now go to {} (was {})", after, before);
  } else {
    text += fmt::format("; turns still go to {}", after);
  }
  notice(rebuildSink(), event::Level::kInfo, std::move(text));
}

bool PaneAutoStart::MayStartQueued() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    server = server_.lock();
  }
  return !server || server->mayStartQueued();
}

// Asked on the runtime's own task, maybe while a client holds the bind lock:
// the answer reads the stamp under its own lock only, and the rebuild (which
// closes the runtime that asks) runs on a task of the server's.
bool Server::mayStartQueued() {
  auto c = ctl();
  std::map<std::string, std::string> stamp;
  uint64_t writes = 0;
  {
    std::lock_guard lock(stampMu_);
    stamp = configStamp_;
    writes = stampedWrites_;
  }
  {
    std::shared_lock lock(mu_);
    if (!c || !factory_ || stamp.empty()) return true;
  }
  // The program's own writes are taken up as the baseline, not as a change.
  if (config::ConfigWritesByThisProcess() != writes) return true;
  if (config::StampConfigFiles(c->Queries().WorkspaceRoot()) == stamp) return true;
  if (heldStartPending_.exchange(true)) return false;
  if (background_.Go([this](const Context& ctx) { startHeldQueue(ctx); })) return false;
  heldStartPending_ = false;
  return true;
}

void Server::startHeldQueue(const Context& ctx) {
  std::lock_guard bind(bindMu_);
  // Cleared first: a start asked during the rebuild comes back here.
  heldStartPending_ = false;
  if (closed_ || ctx.Done()) return;
  pickUpConfigChangeLocked(ctx);
  // Taken up or not (a file that does not load, a pane still busy), the
  // held message starts now, once, on whichever runtime serves.
  if (auto c = ctl()) c->Inbox().ResumeHeld();
}

}  // namespace qm::serve
