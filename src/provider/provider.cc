/*
 * Looks up model providers by kind and answers questions about them on behalf of callers that hold
 * only a Provider pointer. Factories go into one process-wide map through Register; New then finds
 * a kind there and runs its factory with the caller's Config. The policy functions cast the
 * provider to a small optional interface and fall back to a default when the cast fails.
 * StaticResolver works apart from that map, picking among providers that were already built.
 */
#include "provider/provider.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "hash/hash.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::provider {

namespace {

// The policy interfaces are not bases of Provider, so this is a cross-cast: it succeeds when the
// object's dynamic type inherits from both Provider and I.
template <class I>
const I* AsPolicy(const Provider* p) {
  return p ? dynamic_cast<const I*>(p) : nullptr;
}

// A function-local static is built on first use, so Register works even from another file's static
// initialiser. The transparent std::less<> lets find take a string_view without building a string.
std::map<std::string, Factory, std::less<>>& Registry() {
  static std::map<std::string, Factory, std::less<>> registry;
  return registry;
}

}  // namespace

bool RequiresToolCallReasoning(const Provider* p) {
  const auto* i = AsPolicy<ToolCallReasoningPolicy>(p);
  return i && i->RequiresToolCallReasoning();
}

bool RequiresReasoningRoundTrip(const Provider* p) {
  const auto* i = AsPolicy<ReasoningRoundTripPolicy>(p);
  return i && i->RequiresReasoningRoundTrip();
}

// A provider that implements the warning interface has the last word, even when it answers false;
// the fallback is for providers without that interface.
bool WarnOnMissingToolCallReasoning(const Provider* p) {
  if (!p) return false;
  if (const auto* i = AsPolicy<MissingToolCallReasoningWarningPolicy>(p)) return i->WarnOnMissingToolCallReasoning();
  return RequiresToolCallReasoning(p);
}

// By default the identity is the dynamic type's name, a NUL and the trimmed provider name; the NUL
// keeps the two parts from running together. A non-blank identity of the provider's own replaces
// all of it, so providers of different types can share one fingerprint.
std::string MissingToolCallReasoningWarningFingerprint(const Provider* p) {
  if (!p) return "";
  std::string identity = typeid(*p).name();
  identity.push_back('\0');
  identity += text::TrimSpace(p->Name());
  if (const auto* i = AsPolicy<MissingToolCallReasoningWarningIdentityPolicy>(p)) {
    std::string own = i->MissingToolCallReasoningWarningIdentity();
    std::string_view trimmed = text::TrimSpace(own);
    if (!trimmed.empty()) identity = std::string(trimmed);
  }
  return hash::Sha256Hex(identity);
}

int64_t OutputBudget(const Provider* p) {
  const auto* i = AsPolicy<OutputBudgetProvider>(p);
  return i ? i->OutputBudget() : 0;
}

bool SharesContextWindow(const Provider* p) {
  const auto* i = AsPolicy<SharedWindowOutputProvider>(p);
  return i && i->SharesContextWindow();
}

SharedWindowInputPolicy SharedWindowInputPolicyOf(const Provider* p) {
  const auto* i = AsPolicy<SharedWindowInputPolicyProvider>(p);
  return i ? i->SharedWindowInputPolicy() : SharedWindowInputPolicy{};
}

// Both closures capture copies, so they may outlive config and don't see later changes to it. The
// fallback key is returned as stored, untrimmed.
std::function<std::string()> APIKeyResolver(const Config& config) {
  if (!config.APIKeyFunc) return [key = config.APIKey] { return key; };
  return [fn = config.APIKeyFunc, key = config.APIKey] {
    std::string v = fn();
    std::string_view t = text::TrimSpace(v);
    return t.empty() ? key : std::string(t);
  };
}

// The pointer refers into extra and is valid only while that entry exists.
const std::any* ExtraValue(const Extra& extra, std::string_view key) {
  auto it = extra.find(key);
  return it == extra.end() ? nullptr : &it->second;
}

std::optional<std::string> ExtraString(const Extra& extra, std::string_view key) {
  if (const auto* s = ExtraAs<std::string>(extra, key)) return *s;
  // An any made from a string literal holds a const char*, which the std::string lookup above
  // misses.
  if (const auto* s = ExtraAs<const char*>(extra, key); s && *s) return std::string(*s);
  return std::nullopt;
}

std::optional<bool> ExtraBool(const Extra& extra, std::string_view key) {
  if (const auto* b = ExtraAs<bool>(extra, key)) return *b;
  return std::nullopt;
}

// any_cast matches the exact type and never converts, so a value stored as plain int needs its own
// lookup.
std::optional<int64_t> ExtraInt(const Extra& extra, std::string_view key) {
  if (const auto* v = ExtraAs<int64_t>(extra, key)) return *v;
  if (const auto* v = ExtraAs<int>(extra, key)) return *v;
  return std::nullopt;
}

Duration FirstByteWaitOf(const Extra& extra) {
  const int64_t s = ExtraInt(extra, "first_byte_timeout_seconds").value_or(0);
  return s > 0 ? Duration(std::chrono::seconds(s)) : Duration(std::chrono::seconds(60));
}

void Register(std::string kind, Factory factory) {
  auto& reg = Registry();
  // Checked first because emplace would silently keep the old factory, and because kind must be
  // printed before it is moved from.
  if (reg.contains(kind)) {
    std::fprintf(stderr, "provider: duplicate kind %s\n", kind.c_str());
    std::abort();
  }
  reg.emplace(std::move(kind), std::move(factory));
}

std::vector<std::string> Kinds() {
  std::vector<std::string> kinds;
  for (const auto& [k, _] : Registry()) kinds.push_back(k);
  return kinds;  // the map keeps byte order
}

Result<ProviderPtr> New(std::string_view kind, const Config& config) {
  auto& reg = Registry();
  auto it = reg.find(kind);
  if (it == reg.end()) {
    return Failf("provider: unknown kind {} (registered: {})", text::Q(kind), text::List(Kinds()));
  }
  QM_ASSIGN_OR_RETURN(ProviderPtr p, it->second(config));
  // A factory can succeed and still hand back a null pointer; turning that into an error here
  // means a successful New always carries a provider.
  if (!p) return Failf("provider: factory {} returned nil provider", text::Q(kind));
  return p;
}

int64_t AutoOutputBudget(bool reasoning, std::string_view effort) {
  if (!reasoning) return 16384;
  // Effort is compared trimmed and in lower case, so " HIGH " gives 65536.
  std::string e = text::ToLower(text::TrimSpace(effort));
  return e == "high" || e == "max" ? 65536 : 32768;
}

void WriteJSON(json::Writer& w, const Selection& s) {
  w.BeginObject().KeyString("ref", s.Ref);
  // Tests presence, not content: an effort set to "" is still written as "effort":"".
  if (s.Effort) w.KeyString("effort", *s.Effort);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Descriptor& d) {
  w.BeginObject()
      .KeyString("ref", d.Ref)
      .KeyStringOmitEmpty("displayName", d.DisplayName)
      .KeyStringOmitEmpty("model", d.Model)
      .KeyIntOmitEmpty("contextWindow", d.ContextWindow)
      .KeyStringOmitEmpty("pricingCurrency", d.PricingCurrency)
      .KeyDoubleOmitEmpty("cacheHitPerMillion", d.CacheHitPerMillion)
      .KeyDoubleOmitEmpty("inputPerMillion", d.InputPerMillion)
      .KeyDoubleOmitEmpty("outputPerMillion", d.OutputPerMillion)
      .KeyBoolOmitEmpty("vision", d.Vision)
      .KeyBoolOmitEmpty("tools", d.Tools)
      .KeyBoolOmitEmpty("reasoning", d.Reasoning);
  if (!d.Efforts.empty()) {
    w.Key("efforts").BeginArray();
    for (const auto& e : d.Efforts) w.String(e);
    w.EndArray();
  }
  w.KeyStringOmitEmpty("defaultEffort", d.DefaultEffort)
      .KeyBoolOmitEmpty("toolCallReasoning", d.ToolCallReasoning)
      .KeyBoolOmitEmpty("reasoningRoundTrip", d.ReasoningRoundTrip)
      .KeyBoolOmitEmpty("warnOnMissingToolCallReasoning", d.WarnOnMissingToolCallReasoning)
      .EndObject();
}

std::vector<Descriptor> StaticResolver::Catalog() const { return Descriptors; }

// Effort plays no part in the lookup. If several stored references match partially, the first in
// map order wins, whether by prefix or by suffix.
Result<ProviderPtr> StaticResolver::Resolve(const Selection& selection) const {
  std::string ref(text::TrimSpace(selection.Ref));
  if (ref.empty()) return Failf("provider selection ref is required");
  if (auto it = Providers.find(ref); it != Providers.end()) return it->second;
  // The slash makes only whole segments match: "deepseek" finds "deepseek/deepseek-v4-flash"
  // through the prefix "deepseek/", while "deep" does not.
  const std::string prefix = ref + "/";
  const std::string suffix = "/" + ref;
  for (const auto& [stored, p] : Providers) {
    if (stored.starts_with(prefix) || stored.ends_with(suffix)) return p;
  }
  return Failf("unknown provider ref {}", text::Q(ref));
}

Result<ProviderPtr> Resolve(const StaticResolver* r, const Selection& selection) {
  if (!r) return Failf("provider resolver is nil");
  return r->Resolve(selection);
}

}  // namespace qm::provider
