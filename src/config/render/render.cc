// The text forms of single values and the value, line and table renderers
// the configuration writers share.
#include "config/render/render.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "billing/money.h"
#include "config/edit_load.h"
#include "config/render/render_internal.h"
#include "config/schema.h"
#include "config/storage.h"
#include "provider/message.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::config {
namespace {

// Builds TOML text for configuration values, from single strings and floats up to whole tables.
// Value renderers return a string, while line and table writers append to the caller's out, so the
// order of calls is the order of the output. Strings are escaped by tomlQuote or
// tomlMultilineBody, and maps go through inlineTable, whose entry callback returns nullopt to drop
// an entry. RenderBaseline is the one piece of shared state, built on first use and only read
// afterwards. A value with nothing to write comes back as an empty table, an empty string or
// nullopt, and the caller decides what to do with it.
bool bareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "{ " entries " }" for the qualifying entries, in the map's (byte) order.
template <class M, class Entry>
std::string inlineTable(const M& map, std::string_view none, Entry entry) {
  // Stays empty until an entry qualifies, so it doubles as the first-entry flag: the first gets "{
  // " and later ones ", ". With a = 1, b = 0 and c = 3, renderIntMap drops b and the result is {
  // "a" = 1, "c" = 3 }.
  std::string out;
  for (const auto& [k, v] : map) {
    std::optional<std::string> e = entry(k, v);
    if (!e) continue;
    out += (out.empty() ? "{ " : ", ") + *e;
  }
  // The closing brace is added only when an entry opened the table; otherwise the caller's text
  // for an empty table is returned as given.
  return out.empty() ? std::string(none) : out + " }";
}

}  // namespace

// Whitespace alone counts as blank, so a caller that must keep such a value has to test empty()
// instead.
bool renderBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Only the value is escaped. The key goes in as passed, so it must already be valid TOML; a key
// that comes from data needs renderTOMLKeyPart first.
std::string tomlKeyLine(std::string_view key, std::string_view value) {
  return fmt::format("{} = {}\n", key, tomlQuote(value));
}

// The pointers are untyped, so the compiler cannot check that a and b are of the type rec
// describes; the caller must pair them correctly.
bool recordsDiffer(const schema::Record& rec, const void* a, const void* b) { return !schema::RecordEqual(rec, a, b); }

// The returned reference stays valid for the life of the program, and C++ guarantees that the
// static is initialised once even when threads race to the first call.
const RenderBaseline& RenderBaseline::Get() {
  // Default() is the same on every call: built once, read by every render.
  static const RenderBaseline baseline = [] {
    // Two separate copies are needed because the next step edits one in place while defaults has
    // to keep the raw values.
    RenderBaseline b{Default(), Default()};
    normalizeConfigForEdit(b.normalized);
    return b;
  }();
  return baseline;
}

// True only when the list departs from both baselines. A list equal to the raw defaults or to
// their normalized form counts as unchanged, so normalizing on load does not by itself look like
// an edit.
bool RenderBaseline::ProvidersDiffer(const std::vector<ProviderEntry>& list) const {
  auto differs = [&](const std::vector<ProviderEntry>& base) {
    if (list.size() != base.size()) return true;
    // Entries are compared by position, so the same providers in another order differ. The size
    // check above keeps base[i] in range.
    for (size_t i = 0; i < list.size(); ++i) {
      if (recordDiffers(schema::ProviderRecord(), list[i], base[i])) return true;
    }
    return false;
  };
  return differs(defaults.Providers) && differs(normalized.Providers);
}

// ---- text forms ----

std::string tomlQuote(std::string_view in) {
  // Left empty when the input is already valid, which spares a copy. The string must outlive s,
  // since s may point into it.
  const std::string valid = text::ValidUTF8(in) ? std::string() : text::ToValidUTF8(in, "\uFFFD");
  const std::string_view s = valid.empty() ? in : std::string_view(valid);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The index moves inside the body, by one for ASCII and by the rune's size otherwise, so
  // multi-byte characters are handled whole.
  for (size_t i = 0; i < s.size();) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would pass the ASCII test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        // Here continue moves on to the next character of the loop, not just out of the switch; i
        // has already advanced, so the short escape is all that is written.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    // Printable characters are copied as their original bytes, so accented or Chinese text stays
    // readable in the file.
    if (text::IsPrint(r.rune)) {
      out.append(s.substr(i, r.size));
    } else if (r.rune > 0xFFFF) {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r.rune));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.rune));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string renderTOMLKeyPart(std::string_view name) {
  // An empty name cannot be bare in TOML, so it starts out false and comes back as a quoted empty
  // string.
  bool bare = !name.empty();
  // A dot is not a bare character, so my.key is returned in quotes; left bare it would be read as
  // key inside table my.
  for (const char c : name) bare = bare && bareKeyChar(c);
  return bare ? std::string(name) : tomlQuote(name);
}

std::string renderTOMLTablePath(const Strings& names) {
  std::string out;
  // Each part is quoted on its own and the dots are added between them: lsp, servers and a.b give
  // lsp.servers."a.b". An empty first name still yields two quotes, so out is non-empty and the
  // separator after it is not lost.
  for (const std::string& n : names) out += (out.empty() ? "" : ".") + renderTOMLKeyPart(n);
  return out;
}

std::string formatFloat(double d) {
  // NaN and the infinities leave early because their names contain no dot and must not reach the
  // ".0" step.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = text::FormatFloat(d, 'f', -1);
  // TOML tells floats from integers by their form. A whole number such as 3 is therefore written
  // 3.0 and reads back as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Unlike formatFloat, this adds no ".0" to a whole number, so such a value may be written in
// TOML's integer form. Use it only for keys whose reader takes both.
std::string generalFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // "-0" would read back as the integer 0: the sign needs the float form.
  if (d == 0 && std::signbit(d)) return "-0.0";
  return text::FormatFloat(d, 'g', -1);
}

std::string renderStringArray(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + tomlQuote(list[i]);
  return out + "]";
}

// Returns only the text between the triple quotes; the caller writes the delimiters. Newlines and
// tabs stay raw so a long prompt remains readable. Going byte by byte does not split characters,
// because every byte of a multi-byte UTF-8 sequence is 0x80 or above and falls through to the
// plain copy.
std::string tomlMultilineBody(std::string_view in) {
  const std::string valid = text::ValidUTF8(in) ? std::string(in) : text::ToValidUTF8(in, "\uFFFD");
  std::string out;
  out.reserve(valid.size());
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      // A lone backslash would start an escape, or at the end of a line make TOML swallow the line
      // break and the indentation after it.
      out += "\\\\";
    } else if (c == '"') {
      // Escaping each quote means that no run of three in the text can end the string early.
      out += "\\\"";
    } else if (c == '\r') {
      // A reader may fold a CR LF break into LF: the escape reads back as written.
      out += "\\r";
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- value renderers ----

std::string renderStringMap(const StringMap& map) {
  // No entry is filtered here: empty keys and empty values are kept, and keys stay bare where they
  // can, as in { review = "m1" }.
  return inlineTable(map, "{  }", [](const std::string& k, const std::string& v) {
    return std::optional(renderTOMLKeyPart(k) + " = " + tomlQuote(v));
  });
}

// Drops blank keys and values that TOML cannot hold, and keeps the rest: a = null with b = 1 gives
// { "b" = 1 }. It recurses with renderAnyValue for nested data.
std::string renderAnyMap(const std::map<std::string, nlohmann::json>& map) {
  return inlineTable(map, "{  }", [](const std::string& k, const nlohmann::json& v) -> std::optional<std::string> {
    if (renderBlank(k)) return std::nullopt;
    auto value = renderAnyValue(v);
    if (!value) return std::nullopt;
    return tomlQuote(k) + " = " + *value;
  });
}

// Returns nullopt for a kind with no TOML form, JSON null above all. What that costs depends on
// the container: an object loses just the entry, an array is given up whole.
std::optional<std::string> renderAnyValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: return fmt::format("{}", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // TOML integers are 64-bit signed: a larger one is only a float there.
      if (u > static_cast<uint64_t>(INT64_MAX)) return formatFloat(static_cast<double>(u));
      return fmt::format("{}", u);
    }
    case nlohmann::json::value_t::number_float: return formatFloat(v.get<double>());
    case nlohmann::json::value_t::boolean: return std::string(tomlBool(v.get<bool>()));
    case nlohmann::json::value_t::string: return tomlQuote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        auto s = renderAnyValue(e);
        // Leaving out one element would shift the positions of those after it, so the entire array
        // is dropped instead.
        if (!s) return std::nullopt;
        out += (first ? "" : ", ") + *s;
        first = false;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // Starts true, so an empty object takes the string path and gives an empty table. The choice
      // also affects keys: an all-string object keeps blank keys and writes bare ones, while a
      // mixed object drops blank keys and quotes the others.
      bool texts = true;
      for (const auto& [k, e] : v.items()) texts = texts && e.is_string();
      if (texts) {
        StringMap m;
        for (const auto& [k, e] : v.items()) m[k] = e.get<std::string>();
        return renderStringMap(m);
      }
      std::map<std::string, nlohmann::json> m;
      for (const auto& [k, e] : v.items()) m[k] = e;
      return renderAnyMap(m);
    }
    default: return std::nullopt;
  }
}

std::string renderIntMap(const std::map<std::string, int64_t>& map) {
  return inlineTable(map, "{  }", [](const std::string& k, int64_t v) -> std::optional<std::string> {
    // Zero and negative numbers count as unset, so an entry cannot be used to store an explicit 0.
    if (renderBlank(k) || v <= 0) return std::nullopt;
    return fmt::format("{} = {}", tomlQuote(k), v);
  });
}

// Parts are added in a fixed order, and just those that are set. With none set the result is an
// empty table, which renderModelOverrides avoids by checking first.
std::string renderModelOverride(const ProviderModelOverride& o) {
  std::vector<std::string> parts;
  if (!o.ReasoningProtocol.empty()) parts.push_back("reasoning_protocol = " + tomlQuote(o.ReasoningProtocol));
  if (o.SupportedEfforts && !o.SupportedEfforts->empty()) {
    parts.push_back("supported_efforts = " + renderStringArray(*o.SupportedEfforts));
  }
  if (!o.DefaultEffort.empty()) parts.push_back("default_effort = " + tomlQuote(o.DefaultEffort));
  // Vision has three states: unset writes nothing, while an explicit false is written, since it
  // differs from having no override.
  if (o.Vision) parts.push_back(fmt::format("vision = {}", tomlBool(*o.Vision)));
  if (o.ContextWindow > 0) parts.push_back(fmt::format("context_window = {}", o.ContextWindow));
  // Tests for non-zero where context_window tests for positive, so a negative output limit is
  // kept.
  if (o.MaxOutputTokens != 0) parts.push_back(fmt::format("max_output_tokens = {}", o.MaxOutputTokens));
  return "{ " + text::Join(parts, ", ") + " }";
}

std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& overrides) {
  return inlineTable(overrides, "{  }",
                     [](const std::string& k, const ProviderModelOverride& o) -> std::optional<std::string> {
                       // Must mirror the conditions in renderModelOverride. A new field added
                       // there but not here would be lost whenever it is the only one set.
                       const bool any = !o.ReasoningProtocol.empty() ||
                                        (o.SupportedEfforts && !o.SupportedEfforts->empty()) ||
                                        !o.DefaultEffort.empty() || o.Vision.has_value() || o.ContextWindow > 0 ||
                                        o.MaxOutputTokens != 0;
                       // Tests for empty rather than blank, so a model name made of spaces is
                       // kept, unlike in renderAnyMap.
                       if (k.empty() || !any) return std::nullopt;
                       return tomlQuote(k) + " = " + renderModelOverride(o);
                     });
}

// Trims the currency and gives a blank one the yuan sign, so a written price always names a
// currency.
std::string renderedPriceCurrency(std::string_view currency) {
  const std::string_view held = text::TrimSpace(currency);
  if (held.empty()) return "¥";
  // As configured: a sign in place of a code would read back as another value.
  return std::string(held);
}

std::string renderPricingInline(const Pricing* p) {
  // The null check lets a caller pass an optional price straight through. Otherwise all four keys
  // are written, zero prices included.
  if (p == nullptr) return "{}";
  return fmt::format("{{ cache_hit = {}, input = {}, output = {}, currency = {} }}", generalFloat(p->CacheHit),
                     generalFloat(p->Input), generalFloat(p->Output), tomlQuote(renderedPriceCurrency(p->Currency)));
}

std::string renderPricingMap(const std::map<std::string, Pricing>& prices) {
  return inlineTable(prices, "{}", [](const std::string& k, const Pricing& p) -> std::optional<std::string> {
    if (renderBlank(k)) return std::nullopt;
    return tomlQuote(k) + " = " + renderPricingInline(&p);
  });
}

// An empty result means that nothing is set, and callers then omit the access key. Once a single
// field is set, all three flags are written, even when false, so users = ["u1"] alone gives {
// enabled = false, allow_all = false, pairing_enabled = false, users = ["u1"] }.
std::string renderBotAccess(const BotAccessConfig& a) {
  if (!a.Enabled && !a.AllowAll && !a.PairingEnabled && a.Users.empty() && a.Groups.empty() && a.Approvers.empty() &&
      a.Admins.empty()) {
    return "";
  }
  std::string out = fmt::format("{{ enabled = {}, allow_all = {}, pairing_enabled = {}", tomlBool(a.Enabled),
                                tomlBool(a.AllowAll), tomlBool(a.PairingEnabled));
  const std::pair<const char*, const Strings*> lists[] = {
      {"users", &a.Users}, {"groups", &a.Groups}, {"approvers", &a.Approvers}, {"admins", &a.Admins}};
  for (const auto& [key, list] : lists) {
    // The leading comma is always right because the three flags come first.
    if (!list->empty()) out += fmt::format(", {} = {}", key, renderStringArray(*list));
  }
  return out + " }";
}

std::string renderBotCredential(const BotConnectionCredential& c) {
  StringMap m;
  if (!c.AppID.empty()) m["app_id"] = c.AppID;
  if (!c.AppSecretEnv.empty()) m["app_secret_env"] = c.AppSecretEnv;
  if (!c.AccountID.empty()) m["account_id"] = c.AccountID;
  if (!c.TokenEnv.empty()) m["token_env"] = c.TokenEnv;
  // Returns an empty string rather than an empty table, which tells renderBotTables to leave out
  // the credential line.
  return m.empty() ? "" : renderStringMap(m);
}

std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const BotConnectionSessionMapping& s = list[i];
    // These two keys are written even when empty; the others below appear only with a value.
    StringMap m{{"remote_id", s.RemoteID}, {"session_id", s.SessionID}};
    const std::pair<const char*, const std::string*> optional[] = {
        {"session_source", &s.SessionSource}, {"chat_type", &s.ChatType}, {"user_id", &s.UserID},
        {"thread_id", &s.ThreadID},           {"scope", &s.Scope},        {"workspace_root", &s.WorkspaceRoot},
        {"updated_at", &s.UpdatedAt}};
    for (const auto& [key, value] : optional) {
      if (!value->empty()) m[key] = *value;
    }
    // Keys come out in the map's order, not in the order listed above: chat_type "dm", remote_id
    // "r1" and session_id "s1" give { chat_type = "dm", remote_id = "r1", session_id = "s1" }.
    out += (i ? ", " : "") + renderStringMap(m);
  }
  return out + "]";
}

// ---- line writers ----

std::string renderRuleList(std::string_view key, const Strings& rules, std::string_view example) {
  // The example is inserted unescaped, so it must already be TOML text. The line stays a comment
  // and sets nothing.
  if (rules.empty()) return fmt::format("# {} = {}\n", key, example);
  return fmt::format("{} = {}\n", key, renderStringArray(rules));
}

// Writes keys only; the caller must have written the [[bot.routes]] header just before, or they
// would land in the previous table.
void renderBotRoute(std::string& out, const BotRouteConfig& r) {
  const std::pair<const char*, const std::string*> keys[] = {
      {"connection_id", &r.ConnectionID}, {"platform", &r.Platform}, {"chat_type", &r.ChatType},
      {"chat_id", &r.ChatID},             {"user_id", &r.UserID},    {"thread_id", &r.ThreadID},
      {"model", &r.Model},                {"tool_approval_mode", &r.ToolApprovalMode},
      {"workspace_root", &r.WorkspaceRoot}};
  for (const auto& [key, value] : keys) {
    if (!renderBlank(*value)) out += tomlKeyLine(key, text::TrimSpace(*value));
  }
}

void renderBotDesktopWatcher(std::string& out, const BotDesktopWatcherConfig& w) {
  const std::pair<const char*, const std::string*> keys[] = {{"platform", &w.Platform},
                                                             {"connection_id", &w.ConnectionID},
                                                             {"domain", &w.Domain},
                                                             {"chat_type", &w.ChatType},
                                                             {"chat_id", &w.ChatID}};
  for (const auto& [key, value] : keys) {
    if (!renderBlank(*value)) out += tomlKeyLine(key, text::TrimSpace(*value));
  }
}

// ---- table writers ----

void renderEnvironmentConfig(std::string& out, std::optional<bool> enabled, bool offline, const StringMap& tools) {
  // The plain keys have to come before [environment.tools], because in TOML a key belongs to the
  // latest header.
  out += "[environment]\n";
  // An unset flag is written as true, so the file shows the value in effect.
  out += fmt::format("enabled = {}   # inject a stable startup environment summary into the model prompt\n",
                     tomlBool(enabled.value_or(true)));
  out += fmt::format("offline = {}   # declare that outbound network access is unavailable; prevents futile retries\n",
                     tomlBool(offline));
  if (!tools.empty()) {
    out += "\n[environment.tools]\n";
    for (const auto& [name, path] : tools) out += fmt::format("{} = {}\n", renderTOMLKeyPart(name), tomlQuote(path));
    out += "\n";
    return;
  }
  out += "# [environment.tools]\n";
  out += "# go = \"/opt/homebrew/bin/go\"   # trusted executable path; workspace-local paths are not auto-executed\n\n";
}

void renderLSPConfig(std::string& out, bool enabled, const std::map<std::string, LSPServer>& servers) {
  out += "[lsp]\n";
  out += fmt::format("enabled = {}   # language server tools; servers launch lazily when used\n", tomlBool(enabled));
  if (servers.empty()) {
    out += "# [lsp.servers.go]\n# command = \"gopls\"\n# args = []\n# extensions = [\".go\"]\n\n";
    return;
  }
  out += "\n";
  for (const auto& [name, s] : servers) {
    // The name may hold dots or spaces, so it goes through the path renderer. A server with no
    // fields set still gets its header and so is not lost.
    out += "[" + renderTOMLTablePath({"lsp", "servers", name}) + "]\n";
    if (!s.Command.empty()) out += tomlKeyLine("command", s.Command);
    if (!s.Args.empty()) out += "args = " + renderStringArray(s.Args) + "\n";
    if (!s.Env.empty()) out += "env = " + renderStringMap(s.Env) + "\n";
    if (!s.LanguageID.empty()) out += tomlKeyLine("language_id", s.LanguageID);
    if (!s.Extensions.empty()) out += "extensions = " + renderStringArray(s.Extensions) + "\n";
    if (!s.InstallHint.empty()) out += tomlKeyLine("install_hint", s.InstallHint);
    out += "\n";
  }
}

void renderStorage(std::string& out, const Config& config, std::string_view scope) {
  if (scope == "project" || config.Storage.empty()) return;
  out += "[storage]   # where data lives; user/global only, ./quillmot.toml cannot override\n";
  // Walking the known ids fixes the order of the lines and means that an id missing from RootIDs
  // is not written, even if the map holds it.
  for (const RootID& id : RootIDs()) {
    auto it = config.Storage.find(id);
    if (it == config.Storage.end()) continue;
    const std::string_view dir = text::TrimSpace(it->second);
    auto root = lookupRoot(id);
    // The root is tested before it is dereferenced, since the lookup may find nothing. Blank
    // directories and roots that cannot be moved are skipped as well.
    if (dir.empty() || !root || !root->relocatable) continue;
    out += fmt::format("{} = {}\n", renderTOMLKeyPart(id), tomlQuote(dir));
  }
  out += "\n";
}

}  // namespace qm::config
