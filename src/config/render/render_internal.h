// The pieces the configuration writers share: the text forms of single
// values, the value renderers for the right-hand side of a key line, and the
// table writers that append whole tables to the buffer a writer is filling.
// All of them only read the configuration and build text; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "config/render/render.h"

namespace qm::config {

namespace schema {
struct Record;
}

using Strings = std::vector<std::string>;

// The operating system whose behaviour the file describes: the one the
// program runs on (on Windows bash has no sandbox and is always "off").
std::string_view renderGOOS();

// ---- text forms ----
std::string renderTOMLTablePath(const Strings& names);
// The shortest positional digits, ".0" appended when there is no point;
// NaN and infinities in TOML's spelling (nan, inf, -inf).
std::string formatFloat(double d);
// The shortest digits, positional for decimal exponents -4..5, else with a
// two-digit exponent at least (1e-05, 1e+21); no ".0" appended.
std::string generalFloat(double d);
// A flag as true or false.
inline const char* tomlBool(bool b) { return b ? "true" : "false"; }
// Empty after trimming white space at both ends.
bool renderBlank(std::string_view s);
// "key = <quoted value>" and a line feed.
std::string tomlKeyLine(std::string_view key, std::string_view value);
// Whether two records of one schema table differ, field by field.
bool recordsDiffer(const schema::Record& rec, const void* a, const void* b);
template <class T>
bool recordDiffers(const schema::Record& rec, const T& a, const T& b) {
  return recordsDiffer(rec, &a, &b);
}

// What a configuration is compared with: the built-in defaults, and the
// same defaults as an edit load normalises them (the built-in providers
// folded into their current form). A record equal to either holds nothing
// of the file's own.
struct RenderBaseline {
  Config defaults;
  Config normalized;
  static const RenderBaseline& Get();
  template <class T, class Member>
  bool Differs(const schema::Record& rec, const T& value, Member member) const {
    return recordDiffers(rec, value, defaults.*member) && recordDiffers(rec, value, normalized.*member);
  }
  bool ProvidersDiffer(const std::vector<ProviderEntry>& list) const;
};

// ---- value renderers ----
std::string renderStringMap(const StringMap& map);
std::string renderAnyMap(const std::map<std::string, nlohmann::json>& map);
std::optional<std::string> renderAnyValue(const nlohmann::json& value);
std::string renderIntMap(const std::map<std::string, int64_t>& map);
std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& overrides);
std::string renderModelOverride(const ProviderModelOverride& o);
std::string renderPricingInline(const Pricing* price);
std::string renderPricingMap(const std::map<std::string, Pricing>& prices);
// The price's currency as written: the sign for a currency the sign reads
// back as, else the text as held, trimmed ("¥" for an empty one).
std::string renderedPriceCurrency(std::string_view currency);
std::string renderBotAccess(const BotAccessConfig& a);
std::string renderBotCredential(const BotConnectionCredential& c);
std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& list);

// ---- line writers ----
std::string renderRuleList(std::string_view key, const Strings& rules, std::string_view example);
void renderBotRoute(std::string& out, const BotRouteConfig& r);
void renderBotDesktopWatcher(std::string& out, const BotDesktopWatcherConfig& w);

// ---- table writers ----
void renderEnvironmentConfig(std::string& out, std::optional<bool> enabled, bool offline, const StringMap& tools);
void renderLSPConfig(std::string& out, bool enabled, const std::map<std::string, LSPServer>& servers);
void renderStorage(std::string& out, const Config& config, std::string_view scope);

// ---- section renderers ----
void renderAgentDelegation(std::string& out, const Config& config);
void renderAgentTable(std::string& out, const Config& config, const Config& defaults, std::string_view scope);
void renderDesktopSection(std::string& out, const Config& config);
void renderAppearanceSection(std::string& out, std::string_view fontUI, std::string_view fontMono,
                             std::string_view file, double zoom, double readSize, double opacity, double dim,
                             double focusX, double focusY);
void renderSkillsConfig(std::string& out, const Config& config);
void renderMemoryConfig(std::string& out, int64_t pinnedBudgetChars, int64_t recallLimit, int64_t recallMaxChars);
void renderPluginPolicy(std::string& out, const PluginEntry& entry);
void renderPluginEntries(std::string& out, const std::vector<PluginEntry>& plugins, std::string_view scope);
void renderProviderEntry(std::string& out, const ProviderEntry& p);
void renderRemoteSection(std::string& out, bool importSSHConfig, const std::vector<RemoteHostEntry>& hosts);
void renderBotTables(std::string& out, const BotConfig& bot);
// [tools], [tools.background_jobs] and [tools.shell].
void renderToolTables(std::string& out, const Config& config);
// [sandbox], with the bash line as the given operating system has it.
void renderSandboxTable(std::string& out, const Config& config, std::string_view goos);

// Whole texts for a chosen operating system (tests render both).
std::string renderTOMLForScopeOn(const Config* config, std::string_view scope, std::string_view goos);
std::string renderTOMLProjectDeltaOn(const Config* config, std::string_view goos);

// Whether an MCP entry belongs to the file of this scope.
bool pluginInScope(const PluginEntry& p, std::string_view scope);

// The multi-line basic string body of a system prompt.
std::string tomlMultilineBody(std::string_view s);

}  // namespace qm::config
