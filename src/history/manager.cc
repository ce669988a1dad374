/*
 * Keeps the one history catalog the process shares and decides when it opens, who may use it and
 * how it goes away. Registering roots starts an open on a background thread, which hands the
 * catalog every known root before publishing it. Searches take the published pointer, and saves
 * are routed to it by path. Closing withdraws the pointer first, cancels an open under way, waits
 * for background tasks and then lets a later registration start over. mu_ guards the shared state,
 * and slow catalog calls such as opening, registering roots and closing are made without it.
 */
#include "history/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "history/history.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::history {

namespace {

// Guards opener_seam. It may be taken while mu_ is held, as startOpenLocked does, so code holding
// it must not reach for mu_.
std::mutex opener_mu;
CatalogOpener opener_seam;

// Returns a copy, so an open already started keeps its opener when the seam changes. An empty seam
// means the real Catalog::Open.
CatalogOpener currentOpener() {
  std::lock_guard lock(opener_mu);
  if (opener_seam) return opener_seam;
  return [](const Context& ctx, historycatalog::Options opts) { return historycatalog::Catalog::Open(ctx, opts); };
}

bool fired(const std::shared_ptr<Channel<int>>& done) { return done->Closed(); }

// Holds no state and looks the manager up on each save, so an observer made before the catalog
// opens starts working once it has.
class historyPersistObserver : public store::SessionPersistObserver {
 public:
  bool EnqueueSessionPersist(const store::SessionPersistEvent& event) override {
    return sharedCatalogManager().enqueueSessionPersist(event);
  }
};

}  // namespace

indexedCatalogManager& sharedCatalogManager() {
  // Never destroyed: saves may hint it until the process ends. Its catalog's
  // worker is stopped at exit, though, before the statics it uses are torn
  // down under it.
  static auto* m = [] {
    auto* made = new indexedCatalogManager();
    std::atexit([] {
      // The five seconds cover the whole close, not each wait within it.
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
      (void)sharedCatalogManager().close(ctx);
      cancel();
    });
    return made;
  }();
  return *m;
}

void indexedCatalogManager::registerRoots(const std::vector<historycatalog::Root>& roots) {
  historycatalog::CatalogPtr open;
  {
    std::unique_lock lock(mu_);
    for (const historycatalog::Root& r : roots) {
      if (text::TrimSpace(r.Path).empty()) continue;
      historycatalog::Root kept = r;
      kept.Path = path::Clean(r.Path, platform::HostPathStyle());
      // Keyed by cleaned path: "/s" and "/s/" share one entry, and the later registration replaces
      // the earlier.
      roots_[kept.Path] = kept;
    }
    if (!catalog_) startOpenLocked();
    open = catalog_;
  }
  // Done outside the lock so that searches and saves are not held up. When open is null, the
  // opening thread hands these roots over from roots_.
  if (open) {
    for (const historycatalog::Root& r : roots) (void)open->RegisterRoot(r);
  }
}

// The copy keeps the catalog object alive for its caller even if close() withdraws it meanwhile.
historycatalog::CatalogPtr indexedCatalogManager::get() const {
  std::shared_lock lock(mu_);
  return catalog_;
}

bool indexedCatalogManager::opening() const {
  std::shared_lock lock(mu_);
  return !opening_.empty();
}

// Needs mu_ held exclusively. A task closes its channel as its last step, so the join here does
// not wait on real work.
void indexedCatalogManager::reapLocked() {
  std::erase_if(tasks_, [](auto& t) {
    if (!fired(t.first)) return false;
    if (t.second.joinable()) t.second.join();
    return true;
  });
}

void indexedCatalogManager::startOpenLocked() {
  // Allows one open at a time, and none while a close is running.
  if (catalog_ || closing_ || !opening_.empty()) return;
  reapLocked();
  const uint64_t generation = ++generation_;
  auto [ctx, cancel] = WithCancel(Background());
  auto done = std::make_shared<Channel<int>>(1);
  opening_[generation] = done;
  openCancel_[generation] = cancel;
  // The caller still holds mu_, so the new thread cannot publish or finish before its entry in
  // tasks_ is complete.
  tasks_.emplace_back(done, std::jthread([this, ctx = ctx, generation, done, open = currentOpener()] {
                        openGeneration(ctx, generation, done, open);
                      }));
}

void indexedCatalogManager::openGeneration(const Context& ctx, uint64_t generation,
                                           std::shared_ptr<Channel<int>> done, CatalogOpener open) {
  auto opened = open(ctx, historycatalog::Options{});
  if (opened && *opened) {
    historycatalog::CatalogPtr cat = *opened;
    std::set<std::string> handed;
    // Roots are handed over unlocked, so more may arrive meanwhile. If B is registered while A is
    // being handed over, the second pass takes B and the third finds nothing new. Publishing under
    // the same lock as that empty check means no root slips between.
    for (;;) {
      std::vector<historycatalog::Root> batch;
      {
        std::unique_lock lock(mu_);
        // The generation check catches an open that returns after a close has finished and
        // closing_ is false again.
        if (closing_ || generation_ != generation || ctx.Done()) {
          lock.unlock();
          (void)cat->Close(Background());
          break;
        }
        for (const auto& [key, root] : roots_) {
          if (handed.insert(key).second) batch.push_back(root);
        }
        if (batch.empty()) {
          catalog_ = cat;
          break;
        }
      }
      for (const historycatalog::Root& r : batch) (void)cat->RegisterRoot(r);
    }
  }
  // Failed opens come here too. Removing the entry lets the next registration try again.
  std::unique_lock lock(mu_);
  opening_.erase(generation);
  openCancel_.erase(generation);
  done->Close();
}

Error indexedCatalogManager::close(const Context& ctx) {
  // Closes run one after another; otherwise the first to finish would clear closing_ while the
  // second was still waiting.
  std::lock_guard life(lifecycleMu_);
  historycatalog::CatalogPtr cat;
  std::vector<std::shared_ptr<Channel<int>>> openings, purges;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    ++generation_;
    cat = std::move(catalog_);
    catalog_.reset();
    roots_.clear();
    for (auto& [g, cancel] : openCancel_) cancel();
    for (auto& [g, d] : opening_) openings.push_back(d);
    // Every other task is a purge; each is waited for too and then joined,
    // so none is left unjoined at exit.
    for (auto& [d, task] : tasks_) {
      if (std::find(openings.begin(), openings.end(), d) == openings.end()) purges.push_back(d);
    }
  }
  Error result;
  // Keeps going after the context ends, so later steps still run, and remembers the first
  // cancellation.
  auto await = [&](const std::shared_ptr<Channel<int>>& d) {
    if (d->Receive(ctx).status == ChanStatus::kCanceled && !result) result = ctx.Err();
  };
  // A purge works on the catalog: it ends before the catalog closes.
  for (auto& d : purges) await(d);
  if (cat) {
    if (Error closed = cat->Close(ctx)) result = closed;
  }
  // mu_ must be free here, since the opening thread needs it to finish. reapLocked then joins just
  // the tasks that are done.
  for (auto& d : openings) await(d);
  std::unique_lock lock(mu_);
  reapLocked();
  closing_ = false;
  return result;
}

bool indexedCatalogManager::enqueueSessionPersist(const store::SessionPersistEvent& event) {
  std::shared_lock lock(mu_);
  if (!catalog_) return false;
  const historycatalog::Root* chosen = nullptr;
  for (const auto& [key, root] : roots_) {
    if (!underRoot(event.Path, root.Path)) continue;
    // For /s/subagents/x.jsonl both /s and /s/subagents match, and the longer is chosen.
    if (!chosen || root.Path.size() > chosen->Path.size()) chosen = &root;
  }
  if (!chosen) return false;
  if (event.Removed) {
    // A shared lock cannot be upgraded, so it is dropped first. In the gap the catalog may be
    // withdrawn and roots_ cleared, so the task checks its pointer and chosen is not used again.
    lock.unlock();
    std::unique_lock write(mu_);
    reapLocked();
    auto done = std::make_shared<Channel<int>>(1);
    tasks_.emplace_back(done, std::jthread([cat = catalog_, path = event.Path, done] {
                          if (cat) (void)cat->Purge(Background(), path);
                          done->Close();
                        }));
    return true;
  }
  // Still under the shared lock, which keeps chosen, a pointer into roots_, valid during the call.
  return catalog_->EnqueuePersist(*chosen, event);
}

Error FlushSharedCatalog(const Context& ctx) {
  historycatalog::CatalogPtr cat = sharedCatalogManager().get();
  return cat ? cat->Flush(ctx) : Error();
}

Error CloseSharedCatalog(const Context& ctx) { return sharedCatalogManager().close(ctx); }

store::SessionPersistObserverPtr NewPersistObserver() { return std::make_shared<historyPersistObserver>(); }

ScopedCatalogOpener::ScopedCatalogOpener(CatalogOpener open) {
  std::lock_guard lock(opener_mu);
  prev_ = std::exchange(opener_seam, std::move(open));
}

// Nested openers must end in reverse order, because each puts back the one it replaced.
ScopedCatalogOpener::~ScopedCatalogOpener() {
  std::lock_guard lock(opener_mu);
  opener_seam = std::move(prev_);
}

}  // namespace qm::history
