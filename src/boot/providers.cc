/*
 * Turns model references and configured entries into provider objects, and decides which tools a
 * model is offered. A reference goes either to a given resolver or to LocalProviderResolver, which
 * looks it up in the shared configuration, applies an effort override and builds the provider
 * through newProvider and providerOptions. For callers that need an entry instead,
 * resolveOptionalEntry tries the resolver's catalog before the configuration, and
 * resolveModelEntry adds the detailed error. When a key is missing, the text the user sees is
 * chosen during resolution and travels in the option map.
 */
#include "boot/providers.h"

#include <any>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "config/catalog/catalog_capability.h"
#include "config/catalog/catalog_effort.h"
#include "config/model_selection.h"
#include "config/well_known.h"
#include "config/problems.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

// Wrapped with %w wherever it is used, so callers can match it with Is whatever text surrounds it.
const Error errUnknownModel = Error::Sentinel("unknown model");

provider::Extra providerOptions(const config::ProviderEntry& entry, const netclient::ProxySpec& proxy) {
  std::map<std::string, std::any> extra_body;
  for (const auto& [k, v] : entry.ExtraBody) extra_body.emplace(k, v);
  provider::Extra o;
  o["api_key_env"] = entry.APIKeyEnv;
  o["api_key_source"] = config::APIKeySourceLabel(&entry);
  // The presence of this option is itself a signal: newProvider swaps in a more specific text only
  // if the option is there. An entry that requires no key yields 19 options, one that does yields
  // 20.
  if (config::RequiresAPIKey(&entry)) o["api_key_missing"] = missingAPIKeyMessage(entry);
  o["thinking"] = entry.Thinking;
  // Effort, vision and web search pass through config helpers that take the whole entry, whereas
  // fields such as thinking are handed over as written.
  o["effort"] = config::EffectiveEffort(&entry);
  o["supported_efforts"] = entry.SupportedEfforts;
  o["reasoning_protocol"] = config::ReasoningProtocolForEntry(&entry);
  o["max_output_tokens"] = entry.MaxOutputTokens;
  o["first_byte_timeout_seconds"] = entry.FirstByteTimeoutSeconds;
  o["chat_url"] = entry.ChatURL;
  o["request_url"] = entry.RequestURL;
  o["headers"] = std::map<std::string, std::string>(entry.Headers.begin(), entry.Headers.end());
  o["extra_body"] = std::move(extra_body);
  o["auth_header"] = entry.AuthHeader;
  o["proxy_spec"] = proxy;
  o["vision"] = config::EffectiveVision(&entry);
  o["vision_detail"] = entry.VisionDetail;
  o["web_search"] = config::EffectiveWebSearch(&entry);
  o["mode"] = entry.ResponsesMode;
  o["stateful"] = entry.ResponsesStateful;
  return o;
}

namespace {

// Common builder behind the local resolver and NewProviderWithProxy; missingKey is the explanation
// to show if the entry turns out to lack a required key.
Result<provider::ProviderPtr> newProvider(const config::ProviderEntry& entry, const netclient::ProxySpec& proxy,
                                          std::string_view missingKey) {
  provider::Config pc;
  pc.Name = entry.Name;
  pc.BaseURL = entry.BaseURL;
  pc.Model = entry.Model;
  // This is the key at build time. The function below captures entry by value, because it may be
  // called after the caller's reference is gone.
  pc.APIKey = config::APIKey(&entry);
  // The credential as stored now, so a key set after start-up is used.
  pc.APIKeyFunc = [entry] { return config::APIKey(&entry); };
  pc.Extra = providerOptions(entry, proxy);
  // Replaces the general text, never adds the option: a provider that needs no key must not appear
  // to be missing one.
  if (pc.Extra.count("api_key_missing")) pc.Extra["api_key_missing"] = std::string(missingKey);
  return provider::New(entry.Kind, pc);
}

// A model call that cannot be made: every stream fails with why.
class unavailableProvider : public provider::Provider {
 public:
  unavailableProvider(std::string name, Error why) : name_(std::move(name)), why_(std::move(why)) {}
  std::string Name() const override { return name_; }
  // The arguments are ignored and the failure is the Result itself, so no stream is opened.
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override { return Fail(why_); }

 private:
  std::string name_;
  Error why_;
};

}  // namespace

// Uses the general missing-key message; Resolve comes here once it has found no configuration
// problem that would explain the missing key better.
Result<provider::ProviderPtr> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                   const netclient::ProxySpec& proxy) {
  return newProvider(entry, proxy, missingAPIKeyMessage(entry));
}

provider::ProviderPtr UnavailableProvider(std::string name, Error why) {
  return std::make_shared<unavailableProvider>(std::move(name), std::move(why));
}

std::string credentialsFileShown() {
  const std::string file = config::UserCredentialsPath();
  if (auto home = platform::UserHomeDir(); home && !home->empty()) {
    // Purely a comparison of path text, with no disk access. With home /home/u, the file
    // /home/u/conf/keys gives "conf/keys" and is shown as "~/conf/keys", while /etc/keys gives
    // "../../etc/keys" and is shown in full. An empty result means no relative path exists.
    const std::filesystem::path rel = std::filesystem::path(file).lexically_relative(*home);
    if (!rel.empty() && !rel.string().starts_with("..")) return "~/" + rel.generic_string();
  }
  return file;
}

std::string missingAPIKeyMessage(const config::ProviderEntry& entry) {
  const std::string name = text::Trimmed(entry.APIKeyEnv);
  // Tested first because both messages below need a variable name to print.
  if (name.empty()) {
    return text::Sprintf("provider %q has no API key: name its variable with api_key_env in its [[providers]] entry "
                         "and set it in %s",
                         entry.Name, credentialsFileShown());
  }
  // A user who exported the variable would otherwise be told to set something that looks set
  // already, so this case names the shell and the exact line to add.
  if (config::SetOnlyInShell(name)) {
    return text::Sprintf("provider %q has no API key: %s is set in the shell's environment, but provider keys are read "
                         "from %s only; put the line %s=... there",
                         entry.Name, name, credentialsFileShown(), name);
  }
  return text::Sprintf("provider %q has no API key: set %s in %s", entry.Name, name, credentialsFileShown());
}

std::string providerNames(const config::Config& cfg) {
  std::vector<std::string> names;
  for (const auto& p : cfg.Providers) names.push_back(p.Name);
  return text::Join(names, "/");
}

const std::vector<std::string>& coreToolSurface() {
  static const std::vector<std::string> names = {
      "bash",   "bash_output",    "kill_shell",     "wait", "read_file",   "edit_file",  "write_file",   "compress",
      "recall", "context_budget", "use_capability", "ask",  "update_goal", "todo_write", "complete_step"};
  return names;
}

void applyUnifiedProviderToolSurface(tool::Registry* registry, bool goal_turns_unreachable,
                                     const ablation::Set& ablation) {
  // Without a registry there is nothing to narrow, so the call does nothing.
  if (!registry) return;
  std::vector<std::string> kept;
  for (const auto& name : coreToolSurface()) {
    if (goal_turns_unreachable && name == "update_goal") continue;
    if (ablation.Off("evidence") && name == "complete_step") continue;
    // Only tools registered at this moment are kept, so a core tool added later stays hidden until
    // this function runs again. The result follows the order of coreToolSurface, not the order of
    // registration.
    if (registry->Get(name)) kept.push_back(name);
  }
  // MCP tools are meant to be reached through the capability catalog behind
  // use_capability; until its MCP capability runtime exists they are offered
  // directly, the live tools of a server as soon as they replace its connect tool.
  kept.push_back("mcp__*");
  // The new list takes the place of the one set by an earlier call, so a tool can disappear from
  // the offer or return to it.
  registry->SetProviderVisibleTools(std::move(kept));
}

// ---- Resolution ----

std::pair<std::string, std::string> splitProviderRef(std::string_view ref) {
  const std::string t = text::Trimmed(ref);
  const auto slash = t.find('/');
  // Without a slash the whole reference is the first part and the second is empty.
  if (slash == std::string::npos) return {t, ""};
  return {t.substr(0, slash), t.substr(slash + 1)};
}

std::string entryLabel(const config::ProviderEntry& entry) {
  // A model of only spaces counts as none, which avoids a label with a dangling slash.
  if (text::Trimmed(entry.Model).empty()) return entry.Name;
  return entry.Name + "/" + entry.Model;
}

std::string PluginRefOwner(std::string_view ref) {
  constexpr std::string_view kPrefix = "plugin/";
  if (!ref.starts_with(kPrefix)) return "";
  std::string_view rest = ref.substr(kPrefix.size());
  const auto slash = rest.find('/');
  // Both the id and the rest must be non-empty: "plugin/ext/m" leaves "ext/m" and yields "ext",
  // while "plugin/ext", "plugin//m" and "plugin/ext/" all yield "". The reference is not trimmed,
  // so a leading space also yields "".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return "";
  return std::string(rest.substr(0, slash));
}

std::vector<provider::Descriptor> LocalProviderResolver::Catalog() const {
  std::vector<provider::Descriptor> out;
  // A missing configuration gives an empty catalog here, whereas Resolve reports it as an error.
  if (!cfg_) return out;
  for (const auto& e : cfg_->Providers) {
    provider::Descriptor d;
    d.Ref = text::Trimmed(e.Model).empty() ? e.Name : e.Name + "/" + e.Model;
    d.DisplayName = e.Name;
    d.Model = e.Model;
    d.ContextWindow = e.ContextWindow;
    d.Vision = config::EffectiveVision(&e);
    d.Tools = true;
    d.DefaultEffort = config::EffectiveEffort(&e);
    d.Efforts = e.SupportedEfforts;
    const std::string protocol = config::ReasoningProtocolForEntry(&e);
    // Listed efforts are enough for Reasoning, but ToolCallReasoning depends on the protocol
    // alone. An entry with efforts and another protocol gets true for the first and false for the
    // second.
    d.Reasoning = !d.Efforts.empty() || protocol == "deepseek";
    d.ToolCallReasoning = protocol == "deepseek";
    // Without a known price the descriptor's pricing fields keep their defaults, which
    // syntheticEntryFromResolver reads as no price when they are zero.
    if (auto price = config::PriceForModel(e, e.Model)) {
      d.PricingCurrency = price->Currency;
      d.CacheHitPerMillion = price->CacheHit;
      d.InputPerMillion = price->Input;
      d.OutputPerMillion = price->Output;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Once the entry is found, the branches differ only in the text passed on for a missing key. They
// are ordered from the broadest cause to the narrowest, and the first that applies wins.
Result<provider::ProviderPtr> LocalProviderResolver::Resolve(const provider::Selection& selection) const {
  if (!cfg_) return Fail(Error::New("local provider resolver is not configured"));
  const std::string ref = text::Trimmed(selection.Ref);
  if (ref.empty()) return Fail(Error::New("provider selection ref is required"));
  auto entry = config::ResolveModel(*cfg_, ref);
  if (!entry) return Fail(text::GoErrorf("%w %q", errUnknownModel, ref));
  // Tests whether an override was given, not whether it is blank: an empty string replaces the
  // configured effort, an absent one keeps it.
  if (selection.Effort) entry->Effort = *selection.Effort;
  // On the defaults because the user file failed: that is why a key is missing.
  if (const std::string& problem = cfg_->UserFileProblem(); !problem.empty()) {
    return newProvider(*entry, proxy_, problem + ". Fix the file; the next turn reads it again");
  }
  if (const std::string& problem = cfg_->NoConfigProblem(); !problem.empty()) {
    return newProvider(*entry, proxy_, problem);
  }
  // A misspelt key may be why this model is the one in force.
  if (const auto& unknown = cfg_->UnknownUserKeys(); !unknown.empty()) {
    // Keeps the usual advice and appends the unknown keys, since a misspelling is only a possible
    // cause.
    return newProvider(*entry, proxy_, missingAPIKeyMessage(*entry) + "; " + text::Join(unknown, "; "));
  }
  return NewProviderWithProxy(*entry, proxy_);
}

config::ProviderEntry syntheticEntryFromResolver(const provider::Resolver* resolver, std::string_view raw) {
  const std::string ref = text::Trimmed(raw);
  if (!resolver || ref.empty()) return {};
  for (const auto& d : resolver->Catalog()) {
    // The first descriptor that matches in any of the four ways wins, so catalog order matters and
    // an early prefix match beats a later exact one. The added slash lets "p" match "p/first" but
    // not "pq/first".
    if (!(ref == d.Ref || ref == d.DisplayName || ref == d.Model || d.Ref.starts_with(ref + "/"))) continue;
    config::ProviderEntry e;
    const auto slash = d.Ref.find('/');
    // Cut at the first slash, so "plugin/ext/m" becomes name "plugin" and model "ext/m", which
    // entryLabel joins back into the same reference. Without a slash the display name is used.
    e.Name = slash == std::string::npos ? d.DisplayName : d.Ref.substr(0, slash);
    e.Model = slash == std::string::npos ? d.Model : d.Ref.substr(slash + 1);
    // A catalog that states no window size gets this default, so users of the entry never see zero
    // or less.
    e.ContextWindow = d.ContextWindow > 0 ? d.ContextWindow : 128000;
    e.SupportedEfforts = d.Efforts;
    e.DefaultEffort = d.DefaultEffort;
    e.Vision = d.Vision;
    // One positive price is enough to carry all three over; with none, Price stays unset instead
    // of reading as a price of zero.
    if (d.CacheHitPerMillion > 0 || d.InputPerMillion > 0 || d.OutputPerMillion > 0) {
      e.Price = provider::Pricing{d.CacheHitPerMillion, d.InputPerMillion, d.OutputPerMillion, d.PricingCurrency};
    }
    // Kind and base URL are left unset, so this entry describes a model but is not enough for
    // newProvider to build one.
    return e;
  }
  return {};
}

std::vector<std::string> extensionCatalogRefs(const provider::Resolver* resolver) {
  std::vector<std::string> out;
  if (!resolver) return out;
  for (const auto& d : resolver->Catalog()) {
    if (!PluginRefOwner(d.Ref).empty()) out.push_back(d.Ref);
  }
  return out;
}

std::optional<resolvedEntry> resolveOptionalEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                                  std::string_view ref) {
  // The resolver's catalog goes first, so its model hides a configured one that answers to the
  // same reference. A blank name is the sign that nothing matched.
  if (resolver) {
    config::ProviderEntry e = syntheticEntryFromResolver(resolver, ref);
    if (!text::Trimmed(e.Name).empty()) {
      // Made before the entry is moved into the result, as it reads the entry's name and model.
      std::string label = entryLabel(e);
      return resolvedEntry{std::move(e), std::move(label)};
    }
  }
  if (auto e = config::ResolveModel(cfg, ref)) {
    std::string label = entryLabel(*e);
    return resolvedEntry{std::move(*e), std::move(label)};
  }
  return std::nullopt;
}

Result<resolvedEntry> resolveModelEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                        std::string_view ref) {
  if (auto found = resolveOptionalEntry(resolver, cfg, ref)) return std::move(*found);
  std::string names = providerNames(cfg);
  const std::vector<std::string> ext = extensionCatalogRefs(resolver);
  if (!ext.empty()) {
    // The separator is added only between two non-empty lists: providers a and b with the
    // extension model plugin/ext/m read "a/b/plugin/ext/m".
    if (!names.empty()) names += "/";
    names += text::Join(ext, "/");
  }
  std::string near = config::NearestConfiguredModel(cfg, ref);
  return Fail(text::GoErrorf(
      "%w %q (configured: %s); note: defining [[providers]] replaces the built-in presets, so add a [[providers]] "
      "entry for it or use a configured name%s",
      errUnknownModel, std::string(ref), names, near.empty() ? std::string() : text::Sprintf("; did you mean %q?", near)));
}

Result<provider::ProviderPtr> resolveProvider(const provider::Resolver* resolver,
                                              std::shared_ptr<const config::Config> cfg, std::string_view ref,
                                              const std::optional<std::string>& effort,
                                              const netclient::ProxySpec& proxy) {
  provider::Selection sel{std::string(ref), effort};
  // A given resolver decides alone: cfg and proxy are then unused, and its failure is returned
  // without trying the local configuration.
  if (resolver) return resolver->Resolve(sel);
  return LocalProviderResolver(std::move(cfg), proxy).Resolve(sel);
}

}  // namespace qm::boot
