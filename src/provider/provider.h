// A provider is one configured model endpoint that streams one answer at a
// time. Adapters register a factory per kind; callers build providers with
// New and turn model selections into providers through a Resolver.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/writer.h"
#include "provider/message.h"

namespace qm::provider {

class Provider {
 public:
  virtual ~Provider() = default;
  // The configured name, used in error messages and logs.
  virtual std::string Name() const = 0;
  // Starts one model call; the queue follows the rules of ChunkStream, or
  // the call fails at once with no queue.
  virtual Result<ChunkStream> Stream(const Context& ctx, const Request& request) = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

// Optional one-method interfaces, asked through the free functions below.
class ToolCallReasoningPolicy {
 public:
  virtual ~ToolCallReasoningPolicy() = default;
  virtual bool RequiresToolCallReasoning() const = 0;
};
class ReasoningRoundTripPolicy {
 public:
  virtual ~ReasoningRoundTripPolicy() = default;
  virtual bool RequiresReasoningRoundTrip() const = 0;
};
class MissingToolCallReasoningWarningPolicy {
 public:
  virtual ~MissingToolCallReasoningWarningPolicy() = default;
  virtual bool WarnOnMissingToolCallReasoning() const = 0;
};
class MissingToolCallReasoningWarningIdentityPolicy {
 public:
  virtual ~MissingToolCallReasoningWarningIdentityPolicy() = default;
  virtual std::string MissingToolCallReasoningWarningIdentity() const = 0;
};
class OutputBudgetProvider {
 public:
  virtual ~OutputBudgetProvider() = default;
  virtual int64_t OutputBudget() const = 0;
};
class SharedWindowOutputProvider {
 public:
  virtual ~SharedWindowOutputProvider() = default;
  virtual bool SharesContextWindow() const = 0;
};

struct SharedWindowInputPolicy {
  bool ReplaysOrdinaryReasoning = false;
  bool ReplaysResponsesItems = false;

  bool operator==(const SharedWindowInputPolicy&) const = default;
};
class SharedWindowInputPolicyProvider {
 public:
  virtual ~SharedWindowInputPolicyProvider() = default;
  virtual provider::SharedWindowInputPolicy SharedWindowInputPolicy() const = 0;
};

// Zero answers for an absent provider or one without the interface.
bool RequiresToolCallReasoning(const Provider* p);
bool RequiresReasoningRoundTrip(const Provider* p);
bool WarnOnMissingToolCallReasoning(const Provider* p);
// SHA-256 hex of the provider's identity: equal for providers whose
// warning is to be shown once between them.
std::string MissingToolCallReasoningWarningFingerprint(const Provider* p);
int64_t OutputBudget(const Provider* p);
bool SharesContextWindow(const Provider* p);
SharedWindowInputPolicy SharedWindowInputPolicyOf(const Provider* p);

// Adapter settings; each adapter names the keys it reads. A key whose value
// has another type than the adapter expects counts as absent. Texts are
// std::string, flags bool, integers int64_t (int accepted), lists
// std::vector<std::string>, maps std::map<std::string, std::string> (or,
// for "extra_body", std::map<std::string, std::any>), "proxy_spec" a
// netclient::ProxySpec, "stateful" a std::optional<bool>.
using Extra = std::map<std::string, std::any, std::less<>>;

struct Config {
  std::string Name;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;                       // as known when the provider was built
  std::function<std::string()> APIKeyFunc;  // the current credential, asked at each call
  provider::Extra Extra;
};

// Before each request: APIKeyFunc's answer trimmed when not empty, else APIKey.
std::function<std::string()> APIKeyResolver(const Config& config);

// Typed lookups in Extra.
std::optional<std::string> ExtraString(const Extra& extra, std::string_view key);
std::optional<bool> ExtraBool(const Extra& extra, std::string_view key);
std::optional<int64_t> ExtraInt(const Extra& extra, std::string_view key);
const std::any* ExtraValue(const Extra& extra, std::string_view key);
// How long a request waits for the provider's first byte:
// "first_byte_timeout_seconds" when above 0, else 60 s.
Duration FirstByteWaitOf(const Extra& extra);
template <class T>
const T* ExtraAs(const Extra& extra, std::string_view key) {
  const std::any* v = ExtraValue(extra, key);
  return v ? std::any_cast<T>(v) : nullptr;
}

using Factory = std::function<Result<ProviderPtr>(const Config&)>;

// Filled during start-up, read-only afterwards. A duplicate kind stops the
// program with "provider: duplicate kind <kind>".
void Register(std::string kind, Factory factory);
// Sorted.
std::vector<std::string> Kinds();
Result<ProviderPtr> New(std::string_view kind, const Config& config);

// 16,384 without reasoning; with it 65,536 for "high" or "max", else 32,768.
int64_t AutoOutputBudget(bool reasoning, std::string_view effort);

// A model choice.
struct Selection {
  std::string Ref;                    // "ref", always
  std::optional<std::string> Effort;  // "effort", omitted when absent

  bool operator==(const Selection&) const = default;
};
void WriteJSON(json::Writer& w, const Selection& s);

// The catalog entry of one selectable model; camel-case keys, every key
// but "ref" omitted when empty.
struct Descriptor {
  std::string Ref;
  std::string DisplayName;
  std::string Model;
  int64_t ContextWindow = 0;
  std::string PricingCurrency;
  double CacheHitPerMillion = 0;
  double InputPerMillion = 0;
  double OutputPerMillion = 0;
  bool Vision = false;
  bool Tools = false;
  bool Reasoning = false;
  std::vector<std::string> Efforts;
  std::string DefaultEffort;
  bool ToolCallReasoning = false;
  bool ReasoningRoundTrip = false;
  bool WarnOnMissingToolCallReasoning = false;

  bool operator==(const Descriptor&) const = default;
};
void WriteJSON(json::Writer& w, const Descriptor& d);

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::vector<Descriptor> Catalog() const = 0;
  virtual Result<ProviderPtr> Resolve(const Selection& selection) const = 0;
};

// A resolver over a fixed catalog and a map from reference to provider.
class StaticResolver : public Resolver {
 public:
  std::vector<Descriptor> Descriptors;
  std::map<std::string, ProviderPtr> Providers;

  std::vector<Descriptor> Catalog() const override;
  // The exact reference, else one that begins with "<ref>/" or ends with "/<ref>".
  Result<ProviderPtr> Resolve(const Selection& selection) const override;
};

// The "provider resolver is nil" answer for an absent resolver.
Result<ProviderPtr> Resolve(const StaticResolver* r, const Selection& selection);

}  // namespace qm::provider
