// The owner of the usage catalog of the configured stats folder: it opens the
// catalog in the background, reconciles every day file into it, and only then
// publishes it, so writers and queries see either a complete catalog or none.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "usagecatalog/catalog.h"

namespace qm::stats {

using CatalogOpener = std::function<Result<usagecatalog::CatalogPtr>(const Context&, std::string_view path)>;

class usageManager {
 public:
  usageManager() = default;
  ~usageManager();
  usageManager(const usageManager&) = delete;
  usageManager& operator=(const usageManager&) = delete;

  // The published catalog, or null while none is open.
  usagecatalog::CatalogPtr catalog() const { return catalog_.load(); }
  // Starts an opening unless a catalog is published or one is running.
  void start(const std::string& dir);
  // Waits for the running opening, if any, to end (tests, and shutdown).
  Error awaitOpening(const Context& ctx);
  // Cancels the running opening and joins its thread, however long it takes.
  void stopOpening();

 private:
  void openGeneration(const Context& ctx, uint64_t generation, std::shared_ptr<std::promise<void>> done,
                      std::string dir, CatalogOpener open);

  std::atomic<usagecatalog::CatalogPtr> catalog_;
  std::mutex mu_;
  uint64_t generation_ = 0;
  bool opening_ = false;
  std::shared_future<void> openDone_;
  CancelFunc openCancel_;
  std::jthread opener_;  // under mu_; the last opening's, joined by the next one or at the end
  pid_t openerOwner_ = 0;  // the process that started it: a forked child has no such thread
};

// The folder's manager, starting its opening; null unless dir is the
// configured stats folder.
std::shared_ptr<usageManager> managerForUsage(std::string_view dir);
// The registered manager of a folder, never made here.
std::shared_ptr<usageManager> existingUsageManager(std::string_view dir);
// Both cleaned and absolute, then equal byte for byte.
bool sameUsageDirectory(std::string_view a, std::string_view b);

// Test seam: how managers open their catalog (Catalog::Open unless replaced).
class ScopedCatalogOpener {
 public:
  explicit ScopedCatalogOpener(CatalogOpener open);
  ~ScopedCatalogOpener();
  ScopedCatalogOpener(const ScopedCatalogOpener&) = delete;
  ScopedCatalogOpener& operator=(const ScopedCatalogOpener&) = delete;

 private:
  CatalogOpener prev_;
};

}  // namespace qm::stats
