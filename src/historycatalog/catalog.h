// The history search catalog: a disposable SQLite full-text index over the
// saved session transcripts. Roots (folders of transcripts) are scanned by one
// worker task, saved transcripts are queued for incremental indexing, and
// searches return candidate rows (a transcript and a message part) ranked by
// bm25, never the text itself: the transcripts stay the only copy.
//
//   auto cat = historycatalog::Catalog::Open(ctx, {});  // <cache>/history-search/v1.sqlite
//   (*cat)->RegisterRoot({.Path = dir, .Source = "project", .Scope = "project", .WorkspaceRoot = dir});
//   (*cat)->EnqueuePersist(root, event);                 // after each save
//   auto found = (*cat)->Search(ctx, {.Query = "parser", .Roots = {dir}});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "projectiondb/opener.h"
#include "provider/message.h"
#include "store/session.h"

namespace qm::historycatalog {

// The tokenizer that produced the stored terms; another value empties the file.
inline constexpr int64_t kTokenizerVersion = 2;

using Status = projectiondb::Status;
using projectiondb::StatusJSON;

// The report for a catalog that is not there.
Status AbsentStatus();

// One folder of transcripts.
struct Root {
  std::string Path;
  std::string Source;  // "project", "global" or "archive"
  std::string Scope;   // "project" or "global"
  std::string WorkspaceRoot;
  bool Subagents = false;
  bool Archive = false;  // also transcripts whose clean-up is pending

  bool operator==(const Root&) const = default;
};

// Told after every committed change, on the task that committed it.
class RevisionObserver {
 public:
  virtual ~RevisionObserver() = default;
  virtual void OnRevision(const Status& status, const std::vector<std::string>& roots, std::string_view reason) = 0;
};

struct Options {
  std::string Path;  // "" means DefaultPath()
  bool InMemory = false;
  int64_t QueueCapacity = 0;    // 1024 when not positive
  Duration MissingGrace{};      // 30 s when not positive
  Duration ReconcileInterval{};  // 300 s when not positive
  Clock* Now = nullptr;         // the default clock when null
  std::shared_ptr<RevisionObserver> OnRevision;
};

struct SearchCursor {
  double Rank = 0;
  std::string SourcePath;
  int64_t MessageIndex = 0;
  int64_t PartIndex = 0;
  int64_t ID = 0;
};

struct SearchQuery {
  std::string Query;
  std::string Scope;  // "project" restricts to WorkspaceRoot's project sources
  std::string WorkspaceRoot;
  std::vector<std::string> Kinds;  // empty: all
  std::string ToolName;
  int64_t Limit = 0;  // not positive: 50; at most 200
  std::vector<std::string> Roots;  // none: any root
  std::optional<SearchCursor> After;
};

struct Candidate {
  int64_t RowID = 0;
  std::string SessionPath;
  std::string Root;
  std::string Source;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string ContentDigest;
  int64_t MessageIndex = 0;
  int64_t PartIndex = 0;
  std::string Role;
  std::string Kind;
  std::string ToolName;
  double Rank = 0;  // bm25: lower is better
  double Score = 0;
  std::string SessionTitle;
  std::string TopicTitle;
  int64_t LastActivityAt = 0;
};

struct SearchResult {
  std::vector<Candidate> Candidates;
  uint64_t Revision = 0;
  bool Incomplete = false;  // a root had not completed a scan
};

// One search document before it is stored.
struct indexedDocument {
  int64_t message = 0;
  int64_t part = 0;
  std::string role;
  std::string kind;
  std::string tool;
  std::string terms;
  int64_t count = 0;
};

// <cache>/history-search/v1.sqlite, or "" without a cache root.
std::string DefaultPath();
std::vector<projectiondb::Migration> migrations();
std::vector<indexedDocument> documents(const std::vector<provider::Message>& messages);
// "<size>:<mtime ns>", "" when the file cannot be stat'ed.
std::string fileFingerprint(std::string_view path);
std::string historyRootSignature(const std::vector<std::string>& sortedPaths);
// SHA-256 hex over the documents' terms, each followed by a zero byte.
std::string catalogDigest(const std::vector<indexedDocument>& docs);
// Whether path is root or lies below it, by the host's path rules.
bool catalogPathWithin(std::string_view path, std::string_view root);

class Catalog {
 public:
  // Fails only when even an in-memory database cannot be used.
  static Result<std::shared_ptr<Catalog>> Open(const Context& ctx, Options opts);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // True when the root went to the worker at once; false leaves it owed as dirty.
  bool RegisterRoot(Root root);
  // A full re-index of the transcript under root.
  bool EnqueuePath(std::string_view path, const Root& root);
  // The saved transcript, from its append point unless the save rewrote it.
  bool EnqueuePersist(const Root& root, const store::SessionPersistEvent& event);
  // A full re-index under the root stored with it; false when not held.
  bool EnqueueExisting(const Context& ctx, std::string_view path);
  // Waits until the queue and the dirty roots are worked off.
  Error Flush(const Context& ctx);
  // Drops queued work, stops the worker and closes the database; every call
  // reports the same result.
  Error Close(const Context& ctx);
  historycatalog::Status Status() const;
  Result<SearchResult> Search(const Context& ctx, const SearchQuery& q);
  Error Purge(const Context& ctx, std::string_view path);

  // The worker's steps, exposed for tests.
  Error reconcileRoot(const Context& ctx, const Root& root);
  // appendedOnto: the revision whose content the first appendFrom messages
  // still are, when the save knew it (0: only the revision right before).
  Error indexPath(const Context& ctx, const std::string& path, int64_t generation, int64_t appendFrom,
                  const Root& root, int64_t appendedOnto = 0);
  std::map<std::string, Root> registeredRoots() const;
  // The request waiting in the queue for path: its root and append offset.
  std::optional<std::pair<Root, int64_t>> waiting(std::string_view path) const;

  // Not public: use Open.
  Catalog(projectiondb::Handle handle, Options opts);

 private:
  struct storedSource;
  struct queuedPath {
    Root root;
    int64_t appendFrom = -1;
    int64_t appendedOnto = 0;
  };
  struct events;

  Error ensureTokenizerVersion(const Context& ctx);
  void refreshStatus(const Context& ctx);
  void setError(const Error& err);
  void publish(uint64_t revision, std::vector<std::string> roots, std::string_view reason);
  // One try of indexPath; changed says a save landed while it read.
  Error indexPathOnce(const Context& ctx, const std::string& path, int64_t generation, int64_t appendFrom,
                      int64_t appendedOnto, const Root& root, bool& changed);
  Result<bool> tryAppendPath(const Context& ctx, const std::string& path, int64_t generation, int64_t appendFrom,
                             int64_t appendedOnto, const storedSource& stored, const Root& root,
                             const std::string& identityDigest, int64_t identityRevision,
                             const std::string& contentFP, const std::string& metaFP);
  // The same content under new listing fields (a save that changed only its
  // metadata): the source's row brought up to date, its documents kept.
  Result<bool> refreshSourceMeta(const Context& ctx, const std::string& path, int64_t generation,
                                 const storedSource& stored, const Root& root, const std::string& contentFP,
                                 const std::string& metaFP);
  Result<bool> indexInSlices(const Context& ctx, const std::string& path, int64_t generation, const Root& root,
                             const std::string& identityDigest, int64_t identityRevision, const std::string& contentFP,
                             const std::string& metaFP);
  // Replaces a transcript's rows in one transaction; fill stores its
  // documents, or says false to leave everything as it was.
  Result<bool> replaceSource(const Context& ctx, const std::string& path, int64_t generation, const Root& root,
                             int64_t revision, const std::string& digest, const std::string& contentFP,
                             const std::string& metaFP, int64_t count,
                             const std::function<Result<bool>(projectiondb::Tx&)>& fill);
  bool enqueuePath(std::string_view path, int64_t appendFrom, const Root& root, int64_t appendedOnto = 0);
  void worker();
  void drainPending(const Context& ctx);
  void indexQueued(const Context& ctx, const std::string& path);
  void markRootDirty(const std::string& path);
  void markAllRootsDirty();
  std::optional<Root> takeDirtyRoot();
  void startWorker();
  static void armTicker(const std::shared_ptr<events>& ev, Clock* clock, Duration interval);

  projectiondb::DBPtr db_;
  Options opts_;
  std::atomic<uint64_t> revision_{0};
  mutable std::shared_mutex statusMu_;
  historycatalog::Status status_;

  std::pair<Context, CancelFunc> ctx_;
  std::shared_ptr<events> ev_;

  mutable std::mutex mu_;
  std::map<std::string, queuedPath> paths_;
  std::map<std::string, Root> roots_;
  std::set<std::string> dirtyRoots_;
  std::set<std::string> attempted_;  // roots whose scan has begun

  std::once_flag closeOnce_;
  std::shared_ptr<Channel<int>> closeDone_ = std::make_shared<Channel<int>>(1);
  Error closeErr_;
  std::jthread worker_;
  std::jthread closer_;
};

using CatalogPtr = std::shared_ptr<Catalog>;

}  // namespace qm::historycatalog
