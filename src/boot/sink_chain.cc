/*
 * Builds the layered sink that usage events travel through, from the inside out. An event enters
 * the goalUsageTee, then meets the coalescer, the sync sink, cost quoting, the stats recorder if
 * one applies, and finally the caller's sink. Cost quoting looks up billing mode and catalog
 * provider by model reference through memoised callbacks that share the configuration.
 */
#include "boot/sink_chain.h"

#include <map>
#include <mutex>

#include "config/catalog/catalog_billing.h"
#include "config/model_selection.h"
#include "config/well_known.h"
#include "event/coalescer.h"
#include "event/sync_sink.h"
#include "stats/stats.h"

namespace qm::boot {

bool isStatsSource(std::string_view source) {
  return source == "bot" || source == "cli" || source == "serve" || source == "remote" || source == "desktop";
}

// Hands out a mutable reference, so assigning to it changes chains built afterwards; an empty
// function turns recording off.
StatsRecorderFactory& statsRecorderFactory() {
  static StatsRecorderFactory factory = [](event::SinkPtr inner, std::string_view dir, std::string_view source) {
    return event::SinkPtr(stats::NewRecorder(std::move(inner), dir, source));
  };
  return factory;
}

namespace {

// Answers per model reference, computed once: the runtime's configuration
// never changes, and every usage event asks.
class refMemo {
 public:
  explicit refMemo(std::function<std::string(std::string_view)> fn) : fn_(std::move(fn)) {}
  std::string operator()(std::string_view ref) {
    {
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(ref); it != answers_.end()) return it->second;
    }
    // Runs unlocked so a slow lookup doesn't block other callers. Two threads may compute the same
    // answer; emplace keeps the first.
    std::string answer = fn_(ref);
    std::lock_guard lock(mu_);
    // With 256 answers stored, a 257th reference is recomputed on each call, while stored ones are
    // still served.
    if (answers_.size() < 256) answers_.emplace(std::string(ref), answer);
    return answer;
  }

 private:
  std::function<std::string(std::string_view)> fn_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> answers_;
};

}  // namespace

std::shared_ptr<event::QuoteContext> newQuoteContext(std::shared_ptr<const config::Config> cfg) {
  auto q = std::make_shared<event::QuoteContext>();
  q->SetDisplayRequest({config::DisplayCurrencyPref(cfg.get()), "explicit"});
  // Held by shared_ptr because std::function needs a copyable callable and the memo's mutex can't
  // be copied.
  auto billing = std::make_shared<refMemo>([cfg](std::string_view ref) -> std::string {
    if (!cfg) return "";
    auto entry = config::ResolveModel(*cfg, ref);
    return entry ? config::ProviderBillingMode(&*entry) : "";
  });
  auto catalog = std::make_shared<refMemo>(
      [cfg](std::string_view ref) -> std::string { return cfg ? config::OfficialCatalogProvider(*cfg, ref) : ""; });
  q->SetBillingModeForModel([billing](std::string_view ref) { return (*billing)(ref); });
  q->SetCatalogProviderForModel([catalog](std::string_view ref) { return (*catalog)(ref); });
  return q;
}

event::SinkPtr quotedSink(std::shared_ptr<const config::Config> cfg, event::SinkPtr sink,
                          std::string_view stats_source) {
  event::SinkPtr inner = std::move(sink);
  if (isStatsSource(stats_source) && statsRecorderFactory()) {
    // Passes a copy of inner, so a null recorder leaves the original sink in place.
    if (auto recorder = statsRecorderFactory()(inner, config::StatsDir(), stats_source)) inner = recorder;
  }
  return event::NewSyncSink(event::NewCostQuoteSink(std::move(inner), newQuoteContext(std::move(cfg))));
}

std::shared_ptr<control::goalUsageTee> newSinkChain(std::shared_ptr<const config::Config> cfg, event::SinkPtr sink,
                                                    std::string_view stats_source) {
  // A null sink skips pricing and stats, yet callers still get a usable tee.
  if (!sink) return std::make_shared<control::goalUsageTee>(event::NopSink());
  event::SinkPtr priced = quotedSink(std::move(cfg), std::move(sink), stats_source);
  return std::make_shared<control::goalUsageTee>(event::NewCoalescer(std::move(priced), kCoalesceWindow));
}

}  // namespace qm::boot
