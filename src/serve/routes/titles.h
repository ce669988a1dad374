// Session titles: a short title per saved session, made once by a small
// model call on a background worker and cached in ".session-titles.json" of
// the session folder; until it exists a preview cut from the session's
// first prompt stands in.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "event/sink.h"
#include "provider/pricing.h"
#include "provider/provider.h"

namespace qm::serve {

inline constexpr std::string_view kTitleCacheFile = ".session-titles.json";
inline constexpr int kTitleWorkers = 4;
inline constexpr auto kTitleTimeout = std::chrono::seconds(30);
inline constexpr size_t kTitleSourceChars = 300;
inline constexpr int64_t kTitleMaxTokens = 60;

// The text without a leading pasted-text label, trimmed of Unicode white space.
std::string titleSource(std::string_view text);
// SHA-256 of the source, lower-case hex.
std::string titleSourceHash(std::string_view source);
// The source as one display line, whole up to 50 characters, else its first 47 and "...".
std::string previewTitle(std::string_view text);
// A title as lists show it: printable text on one line, at most 50
// characters, so that neither a model nor a stored file can put control
// characters on a client's screen.
std::string displayTitle(std::string_view title);
// The model's reply without one pair of surrounding quotation marks.
std::string cleanTitleReply(std::string_view reply);

struct titleEntry {
  std::string Title;
  int64_t Mod = 0;
  std::string SourceHash;
};

// The title cache of one session folder. The pane's session list and the
// hub's tree each keep one per folder over the same file; the file is read
// again whenever it changed since it was last read or written, so titles
// another pane made show up and a save keeps them.
class titleCache {
 public:
  explicit titleCache(std::string dir) : dir_(std::move(dir)) {}
  // A new folder starts over with an empty, unloaded map.
  void setDir(std::string dir);
  std::string dir() const;
  // The cached title and whether it is valid for that source (or, for an
  // entry without a source hash, that modification time).
  std::pair<std::string, bool> get(const std::string& name, std::string_view source, int64_t mod);
  // The same with the modification time worked out only when an entry needs it.
  std::pair<std::string, bool> get(const std::string& name, std::string_view source,
                                   const std::function<int64_t()>& mod);
  void put(const std::string& name, std::string_view title, std::string_view source, int64_t mod);

 private:
  struct fileStamp {
    int64_t mtime = 0;  // 0: no file
    int64_t size = 0;
    bool operator==(const fileStamp&) const = default;
  };
  fileStamp stampNow() const;
  void load();
  mutable std::mutex mu_;
  std::string dir_;
  bool loaded_ = false;
  fileStamp stamp_;
  std::map<std::string, titleEntry, std::less<>> entries_;
};

// The pane's title services: the provider, the cache and the workers.
class titleService : public std::enable_shared_from_this<titleService> {
 public:
  explicit titleService(std::string dir) : cache_(std::make_shared<titleCache>(std::move(dir))) {}

  // Picks the provider of the model a new session would use; none when that fails.
  void initProvider();
  // For tests: a given provider, price and reference.
  void setProvider(provider::ProviderPtr p, std::optional<provider::Pricing> price, std::string ref,
                   event::SinkPtr usage);
  bool hasProvider() const;
  // The clock of the per-title deadline; the default clock when null.
  void setClock(Clock* clock) { clock_ = clock; }

  // The cached title when valid, else the preview after scheduling a job.
  std::string sessionTitle(const std::string& name, std::string_view source, int64_t mod);
  // The cached title when valid, else the preview; schedules nothing, so a
  // session only listed never has its first message sent to the model.
  std::string knownTitle(const std::string& name, std::string_view source, int64_t mod);
  void scheduleTitle(const std::string& name, std::string_view source, int64_t mod);
  // The title text, or "" when none could be made.
  std::string generateTitle(const Context& ctx, std::string_view source);
  const std::shared_ptr<titleCache>& cache() const { return cache_; }
  // Jobs queued or running (tests).
  size_t pending() const;

 private:
  struct job {
    std::string name, source;
    int64_t mod = 0;
  };
  void drainTitles(const Context& stop);
  // Where title calls' usage goes; made on first use.
  event::SinkPtr usageSink();

  std::shared_ptr<titleCache> cache_;
  mutable std::mutex provMu_;
  provider::ProviderPtr prov_;
  std::optional<provider::Pricing> price_;
  std::string modelRef_;
  event::SinkPtr usageSink_;
  std::string statsDir_;  // of the recorder usageSink makes
  // The filler.
  mutable std::mutex mu_;
  std::set<std::string> pending_;
  std::deque<job> queue_;
  int active_ = 0;
  Clock* clock_ = nullptr;
  // The fillers; last, so they stop before what they fill goes.
  TaskGroup workers_;
};

}  // namespace qm::serve
