// Effect scopes: what one runtime generation started and must undo, stop or
// account for when it goes away, disposed once, newest first. RuntimeSet is
// the builder's handle on a generation's scope; FilePriorStore keeps what a
// file held before a tool overwrote it, so the write can be put back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "extension/receipts.h"

namespace qm::extension {

struct Effect {
  std::string ID{};  // required, unique within the scope
  std::string Owner{};
  std::string Component{};
  EffectClass Class = EffectClass::kResource;
  // Required unless the class is irreversible.
  std::function<Error(const Context&)> Dispose{};
  // Compensatable effects only: puts the outside world back.
  std::function<Error(const Context&)> Compensate{};
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};
using CloserPtr = std::shared_ptr<Closer>;

// A callback as a closer; Close reports no error.
class FuncCloser final : public Closer {
 public:
  explicit FuncCloser(std::function<void()> fn) : fn_(std::move(fn)) {}
  Error Close() override {
    if (fn_) fn_();
    return Error();
  }

 private:
  std::function<void()> fn_;
};

class EffectScope {
 public:
  virtual ~EffectScope() = default;
  virtual bool Closed() const = 0;
  virtual Error Dispose(const Context& ctx) = 0;
  virtual uint64_t Generation() const = 0;
  virtual std::vector<EffectReceipt> Receipts() const = 0;
  virtual Error Track(Effect e) = 0;
  // Nothing for a null closer; an empty id becomes "closer-<address>".
  virtual Error TrackCloser(std::string id, CloserPtr closer) = 0;
};
using EffectScopePtr = std::shared_ptr<EffectScope>;

class LiveScope final : public EffectScope {
 public:
  explicit LiveScope(uint64_t gen, Clock* clock = nullptr);

  bool Closed() const override;
  Error Dispose(const Context& ctx) override;
  uint64_t Generation() const override { return generation_; }
  std::vector<EffectReceipt> Receipts() const override;
  Error Track(Effect e) override;
  Error TrackCloser(std::string id, CloserPtr closer) override;
  // Effects tracked and not yet disposed.
  size_t Len() const;

 private:
  struct tracked {
    Effect effect;
    bool disposed = false;
    Time started;
  };
  Error disposeOne(const Context& ctx, const Effect& e);

  Clock& clock_;
  const uint64_t generation_;
  mutable std::mutex mu_;
  std::vector<tracked> effects_;
  std::vector<EffectReceipt> receipts_;
  bool closed_ = false;
  std::set<std::string, std::less<>> seen_;
};
using LiveScopePtr = std::shared_ptr<LiveScope>;

// The handle of an activated generation: its scope, and numbers for anonymous closers.
class RuntimeSet {
 public:
  explicit RuntimeSet(LiveScopePtr scope) : scope_(std::move(scope)) {}

  EffectScopePtr Scope() const { return scope_; }
  uint64_t Generation() const { return scope_ ? scope_->Generation() : 0; }
  // Tracks each present closer as "closer-<n>"; errors are dropped.
  void Add(const std::vector<CloserPtr>& closers);
  Error Track(Effect e);
  size_t Len() const { return scope_ ? scope_->Len() : 0; }
  Error Close();
  // Disposes when the scope is of gen; the disposal's error is dropped.
  bool CloseIfGeneration(uint64_t gen);
  bool Closed() const { return scope_ ? scope_->Closed() : true; }
  std::vector<EffectReceipt> Receipts() const;

 private:
  LiveScopePtr scope_;
  std::mutex mu_;
  int nextCloser_ = 0;
};

// The common kinds of runtime resources, with fixed ids, owners and classes.
// Each does nothing when the scope (or the callback it needs) is absent.
Error TrackMCPClient(EffectScope* scope, std::string_view name, CloserPtr closer);
Error TrackUIHub(EffectScope* scope, uint64_t gen);
Error TrackWatcher(EffectScope* scope, std::string_view name, std::function<Error()> stop);
Error TrackEventSubscription(EffectScope* scope, std::string_view name, std::function<Error()> unsubscribe);
Error TrackBackgroundJob(EffectScope* scope, std::string_view name, std::function<void()> cancel,
                         std::function<Error(const Context&)> wait);
Error TrackControllerCleanup(EffectScope* scope, std::string_view name, std::function<Error()> cleanup);

inline constexpr int64_t kFilePriorStoreBytes = 32 << 20;  // 33,554,432
inline constexpr int64_t kFilePriorEntryBytes = 8 << 20;   // 8,388,608

// What files held before a write, kept for compensation. A limit of 0 or
// less is unlimited.
class FilePriorStore {
 public:
  FilePriorStore(int64_t max_bytes = kFilePriorStoreBytes, int64_t max_entry_bytes = kFilePriorEntryBytes)
      : maxBytes_(max_bytes), maxEntryBytes_(max_entry_bytes) {}

  // Whether the prior was retained; false for one over the limits.
  bool Capture(std::string_view id, std::string_view path, std::string_view content, bool existed);
  // Puts the file back as it was: its bytes and mode, or gone when the write created it.
  Error Compensate(std::string_view id);
  void Forget(std::string_view id);
  int64_t RetainedBytes() const;

 private:
  struct prior {
    std::string path;
    std::string content;
    bool existed = false;
    std::filesystem::perms mode = std::filesystem::perms::unknown;
  };
  mutable std::mutex mu_;
  std::map<std::string, prior, std::less<>> byID_;
  int64_t retainedBytes_ = 0;
  int64_t maxBytes_;
  int64_t maxEntryBytes_;
};

}  // namespace qm::extension
