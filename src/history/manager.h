// The process-wide owner of the history catalog: it opens the catalog on a
// task of its own the first time a searcher registers its folders, hands it
// every folder any runtime registered, and closes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "historycatalog/catalog.h"
#include "store/session.h"

namespace qm::history {

using CatalogOpener =
    std::function<Result<historycatalog::CatalogPtr>(const Context& ctx, historycatalog::Options opts)>;

class indexedCatalogManager {
 public:
  indexedCatalogManager() = default;
  indexedCatalogManager(const indexedCatalogManager&) = delete;
  indexedCatalogManager& operator=(const indexedCatalogManager&) = delete;

  // Records the roots (blank paths skipped, the rest cleaned) and starts an
  // open when none is open or under way; never waits.
  void registerRoots(const std::vector<historycatalog::Root>& roots);
  historycatalog::CatalogPtr get() const;
  // Whether an open attempt is under way.
  bool opening() const;
  Error close(const Context& ctx);
  bool enqueueSessionPersist(const store::SessionPersistEvent& event);

 private:
  void startOpenLocked();
  void openGeneration(const Context& ctx, uint64_t generation, std::shared_ptr<Channel<int>> done,
                      CatalogOpener open);
  void reapLocked();

  std::mutex lifecycleMu_;
  mutable std::shared_mutex mu_;
  historycatalog::CatalogPtr catalog_;
  std::map<std::string, historycatalog::Root> roots_;
  uint64_t generation_ = 0;
  std::map<uint64_t, std::shared_ptr<Channel<int>>> opening_;
  std::map<uint64_t, CancelFunc> openCancel_;
  bool closing_ = false;
  // Open attempts and purges, each on a task of its own; finished ones are
  // joined when the next one starts.
  std::vector<std::pair<std::shared_ptr<Channel<int>>, std::jthread>> tasks_;
};

// The one manager of the process; it lives until exit.
indexedCatalogManager& sharedCatalogManager();

// Test seam: how the manager opens its catalog (Catalog::Open unless replaced).
class ScopedCatalogOpener {
 public:
  explicit ScopedCatalogOpener(CatalogOpener open);
  ~ScopedCatalogOpener();
  ScopedCatalogOpener(const ScopedCatalogOpener&) = delete;
  ScopedCatalogOpener& operator=(const ScopedCatalogOpener&) = delete;

 private:
  CatalogOpener prev_;
};

}  // namespace qm::history
