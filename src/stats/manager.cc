/*
 * Keeps a process-wide registry of usage managers and runs each one's catalog opening on a thread
 * of its own. managerForUsage finds or makes the entry and calls start, which launches
 * openGeneration; that publishes the catalog under mu_, clears the opening state and last of all
 * fulfils the promise awaitOpening waits on. The thread takes mu_ to finish, so stopOpening joins
 * it with the lock released.
 */
#include "stats/manager.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "config/well_known.h"
#include "text/strings.h"

namespace qm::stats {

namespace {

std::mutex opener_mu;
CatalogOpener opener_seam;

// Returns a copy, so an opening already started keeps its opener when the seam is replaced
// meanwhile.
CatalogOpener currentOpener() {
  std::lock_guard lock(opener_mu);
  if (opener_seam) return opener_seam;
  return [](const Context& ctx, std::string_view path) { return usagecatalog::Catalog::Open(ctx, path); };
}

struct registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<usageManager>> managers;
};

// Entries are never removed: a manager lives as long as the process, and
// at its exit every opening still running is cancelled and joined.
registry& managers() {
  // The registry is never deleted, so it is still there for the exit handler, which is registered
  // once along with it.
  static auto* r = [] {
    auto* made = new registry();
    std::atexit([] {
      // The managers are copied out first, so the registry lock is not held through joins that may
      // be slow.
      std::vector<std::shared_ptr<usageManager>> all;
      {
        auto& reg = managers();
        std::lock_guard lock(reg.mu);
        for (const auto& [dir, m] : reg.managers) all.push_back(m);
      }
      for (const auto& m : all) m->stopOpening();
    });
    return made;
  }();
  return *r;
}

}  // namespace

usageManager::~usageManager() { stopOpening(); }

void usageManager::stopOpening() {
  CancelFunc cancel;
  std::jthread opener;
  {
    std::lock_guard lock(mu_);
    cancel = openCancel_;
    // In a forked child the handle stays where it is: the thread exists in the parent alone, and a
    // join here could never finish.
    if (openerOwner_ == ::getpid()) opener = std::move(opener_);
  }
  cancel();
  if (opener.joinable()) opener.join();
}

bool sameUsageDirectory(std::string_view a, std::string_view b) {
  namespace fs = std::filesystem;
  if (a.empty() || b.empty()) return false;
  std::error_code ea, eb;
  // Purely a matter of text, so the folder need not exist and symlinks are not followed: "/a/./b/"
  // and "/a/b" both end up as "/a/b".
  const fs::path pa = fs::absolute(fs::path(std::string(a)), ea).lexically_normal();
  const fs::path pb = fs::absolute(fs::path(std::string(b)), eb).lexically_normal();
  if (ea || eb) return false;
  auto strip = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return strip(pa.string()) == strip(pb.string());
}

std::shared_ptr<usageManager> managerForUsage(std::string_view dir_in) {
  const std::string dir = text::Trimmed(dir_in);
  if (dir.empty() || !sameUsageDirectory(dir, config::StatsDir())) return nullptr;
  std::shared_ptr<usageManager> m;
  {
    auto& r = managers();
    std::lock_guard lock(r.mu);
    auto& slot = r.managers[dir];
    if (!slot) slot = std::make_shared<usageManager>();
    m = slot;
  }
  // Called after the registry lock is released, since start may have to join an earlier thread.
  m->start(dir);
  return m;
}

std::shared_ptr<usageManager> existingUsageManager(std::string_view dir_in) {
  const std::string dir = text::Trimmed(dir_in);
  if (dir.empty()) return nullptr;
  auto& r = managers();
  std::lock_guard lock(r.mu);
  auto it = r.managers.find(dir);
  return it == r.managers.end() ? nullptr : it->second;
}

void usageManager::start(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (catalog_.load() || opening_) return;
  const uint64_t generation = ++generation_;
  // The manager owns the thread: the last opening's has ended (it cleared
  // opening_ as its last step under the lock), so joining it here is brief.
  if (opener_.joinable()) opener_.join();
  auto [ctx, cancel] = WithCancel(Background());
  auto done = std::make_shared<std::promise<void>>();
  // The state is set and the thread stored under mu_, so even an instant opening cannot clear
  // opening_ before this is complete.
  opening_ = true;
  openDone_ = done->get_future().share();
  openCancel_ = cancel;
  openerOwner_ = ::getpid();
  opener_ = std::jthread([this, ctx = ctx, generation, done, dir, open = currentOpener()] {
    openGeneration(ctx, generation, done, dir, open);
  });
}

void usageManager::openGeneration(const Context& ctx, uint64_t generation, std::shared_ptr<std::promise<void>> done,
                                  std::string dir, CatalogOpener open) {
  auto opened = open(ctx, "");
  usagecatalog::CatalogPtr cat = opened ? *opened : nullptr;
  // Every day file is read again before anyone uses the catalog.
  if (cat) (void)cat->ReconcileDir(ctx, dir);
  bool published = false;
  {
    std::lock_guard lock(mu_);
    // A cancelled or superseded opening is closed below instead of published. catalog_ then stays
    // null and opening_ is cleared, so a later start can try again.
    if (cat && generation_ == generation && !ctx.Done()) {
      catalog_.store(cat);
      published = true;
    }
  }
  // Closes under a fresh context, as ctx may be the cancelled one.
  if (cat && !published) (void)cat->Close(Background());
  {
    std::lock_guard lock(mu_);
    opening_ = false;
    openCancel_ = CancelFunc();
  }
  done->set_value();
}

// The error is the caller's own cancellation and nothing else; a failed opening also returns an
// empty one, so check catalog() for the outcome.
Error usageManager::awaitOpening(const Context& ctx) {
  std::shared_future<void> done;
  {
    std::lock_guard lock(mu_);
    if (!opening_) return {};
    done = openDone_;
  }
  // Waits in 5 ms steps because a future cannot be woken by the context.
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (ctx.Done()) return ctx.Err();
  }
  return {};
}

ScopedCatalogOpener::ScopedCatalogOpener(CatalogOpener open) {
  std::lock_guard lock(opener_mu);
  prev_ = std::exchange(opener_seam, std::move(open));
}

ScopedCatalogOpener::~ScopedCatalogOpener() {
  std::lock_guard lock(opener_mu);
  opener_seam = std::move(prev_);
}

}  // namespace qm::stats
