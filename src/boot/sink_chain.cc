#include "boot/sink_chain.h"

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

StatsRecorderFactory& statsRecorderFactory() {
  static StatsRecorderFactory factory = [](event::SinkPtr inner, std::string_view dir, std::string_view source) {
    return event::SinkPtr(stats::NewRecorder(std::move(inner), dir, source));
  };
  return factory;
}

std::shared_ptr<event::QuoteContext> newQuoteContext(std::shared_ptr<const config::Config> cfg) {
  auto q = std::make_shared<event::QuoteContext>();
  q->SetDisplayRequest({config::DisplayCurrencyPref(cfg.get()), "explicit"});
  q->SetBillingModeForModel([cfg](std::string_view ref) -> std::string {
    if (!cfg) return "";
    auto entry = config::ResolveModel(*cfg, ref);
    return entry ? config::ProviderBillingMode(&*entry) : "";
  });
  q->SetCatalogProviderForModel([cfg](std::string_view ref) -> std::string {
    return cfg ? config::OfficialCatalogProvider(*cfg, ref) : "";
  });
  return q;
}

event::SinkPtr quotedSink(std::shared_ptr<const config::Config> cfg, event::SinkPtr sink,
                          std::string_view stats_source) {
  event::SinkPtr inner = std::move(sink);
  if (isStatsSource(stats_source) && statsRecorderFactory()) {
    if (auto recorder = statsRecorderFactory()(inner, config::StatsDir(), stats_source)) inner = recorder;
  }
  return event::NewSyncSink(event::NewCostQuoteSink(std::move(inner), newQuoteContext(std::move(cfg))));
}

std::shared_ptr<control::goalUsageTee> newSinkChain(std::shared_ptr<const config::Config> cfg, event::SinkPtr sink,
                                                    std::string_view stats_source) {
  if (!sink) return std::make_shared<control::goalUsageTee>(event::NopSink());
  event::SinkPtr priced = quotedSink(std::move(cfg), std::move(sink), stats_source);
  return std::make_shared<control::goalUsageTee>(event::NewCoalescer(std::move(priced), kCoalesceWindow));
}

}  // namespace qm::boot
