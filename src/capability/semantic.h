// The semantic capability router: when lexical routing found nothing the
// model must or should use, one small model call picks up to three fitting
// capabilities from a pool of at most 12 and adds them as suggestions. The
// answers are cached for five minutes per task text and catalog state.
//
//   SemanticRouter r({.Provider = p, .Sink = sink, .Model = "m", .Audit = audit});
//   decision = r.RouteSemantic(ctx, text, catalog, decision);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/route.h"
#include "event/sink.h"
#include "provider/pricing.h"
#include "provider/provider.h"

namespace qm::capability {

inline constexpr size_t kSemanticPoolLimit = 12;
inline constexpr size_t kSemanticIDLimit = 3;
inline constexpr size_t kSemanticDecisionLimit = 5;
inline constexpr Duration kSemanticTimeout = std::chrono::seconds(3);
inline constexpr int64_t kSemanticMaxTokens = 256;
inline constexpr size_t kSemanticDescriptionBytes = 120;
inline constexpr Duration kSemanticCacheTTL = std::chrono::minutes(5);
inline constexpr size_t kSemanticCacheLimit = 256;
// An answer of 256 tokens is far below this; more is not a router's answer.
inline constexpr size_t kSemanticAnswerBytes = 16384;

struct SemanticRouterOptions {
  provider::ProviderPtr Provider{};  // without it the router does nothing
  event::SinkPtr Sink{};             // one usage event per call; may be absent
  std::string Model{};
  std::shared_ptr<const provider::Pricing> Pricing{};
  AuditPtr Audit{};
  qm::Clock* Clock = nullptr;  // the default clock when absent
  Duration Timeout{0};         // kSemanticTimeout when zero
};

class SemanticRouter {
 public:
  explicit SemanticRouter(SemanticRouterOptions o);
  // Never fails: on any problem the decision comes back unchanged.
  RouteDecision RouteSemantic(const Context& ctx, std::string_view request, const Catalog& catalog,
                              const RouteDecision& decision);

  // The steps, reachable for tests.
  static std::vector<Entry> semanticPool(std::string_view normalized_request, const std::vector<Entry>& entries);
  static std::string semanticPrompt(std::string_view normalized_request, const std::vector<Entry>& pool);
  Result<std::vector<std::string>> callModel(const Context& ctx, std::string_view normalized_request,
                                             const std::vector<Entry>& pool);
  static Result<std::vector<std::string>> parseSemanticIDs(std::string_view answer);
  static RouteDecision mergeSemanticIDs(const RouteDecision& d, const std::vector<std::string>& ids,
                                        const Catalog& catalog, std::string_view reason);
  std::optional<std::vector<std::string>> cacheGet(const std::string& key);
  void cachePut(const std::string& key, const std::vector<std::string>& ids);
  size_t cacheSize() const;

 private:
  struct semanticCacheEntry {
    std::vector<std::string> ids;
    Time expiresAt;
  };
  Clock& clock() const { return o_.Clock ? *o_.Clock : DefaultClock(); }

  SemanticRouterOptions o_;
  mutable std::mutex mu_;
  std::map<std::string, semanticCacheEntry> cache_;
};

using SemanticRouterPtr = std::shared_ptr<SemanticRouter>;

}  // namespace qm::capability
