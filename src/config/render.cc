/*
 * Turns a configuration into TOML text by walking the schema's field tables beside up to two base
 * configurations and writing what differs from both or must be kept. RenderTOMLForScope copies and
 * filters the config for the scope, writes two fixed top lines, and hands the rest to Renderer,
 * whose Table and SubTable call each other down the tree and append to one buffer. The project
 * delta then cuts the fixed lines off that text when they say nothing new. Equality comes from
 * fieldEqual and recordEqual, and the text of values from inlineValue and the quoting helpers.
 */
#include "config/render.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "config/edit_load.h"
#include "config/schema.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::config {
namespace {

using schema::Field;
using schema::Kind;
using schema::Record;

using Strings = std::vector<std::string>;
using IntMap = std::map<std::string, int64_t>;
using AnyMap = std::map<std::string, nlohmann::json>;
using OptStrings = std::optional<Strings>;

// The pointer carries no type, so T must be exactly the member type that the field's kind stands
// for.
template <class T>
const T& as(const void* p) {
  return *static_cast<const T*>(p);
}

bool recordEqual(const Record& rec, const void* a, const void* b);

// Whether the member a equals the member b; b null stands for the zero value
// a fresh record holds (what an array-of-tables entry is decoded onto).
bool fieldEqual(const Field& f, const void* a, const void* b) {
  switch (f.kind) {
    case Kind::String: return b ? as<std::string>(a) == as<std::string>(b) : as<std::string>(a).empty();
    case Kind::Int: return as<int64_t>(a) == (b ? as<int64_t>(b) : 0);
    case Kind::Float: return as<double>(a) == (b ? as<double>(b) : 0.0);
    case Kind::Bool: return as<bool>(a) == (b ? as<bool>(b) : false);
    case Kind::OptBool:
      return b ? as<std::optional<bool>>(a) == as<std::optional<bool>>(b) : !as<std::optional<bool>>(a);
    case Kind::OptInt:
      return b ? as<std::optional<int64_t>>(a) == as<std::optional<int64_t>>(b) : !as<std::optional<int64_t>>(a);
    case Kind::StringList: return b ? as<Strings>(a) == as<Strings>(b) : as<Strings>(a).empty();
    case Kind::OptStringList: return b ? as<OptStrings>(a) == as<OptStrings>(b) : !as<OptStrings>(a);
    case Kind::StringMap: return b ? as<StringMap>(a) == as<StringMap>(b) : as<StringMap>(a).empty();
    case Kind::IntMap: return b ? as<IntMap>(a) == as<IntMap>(b) : as<IntMap>(a).empty();
    case Kind::AnyMap: return b ? as<AnyMap>(a) == as<AnyMap>(b) : as<AnyMap>(a).empty();
    case Kind::Table: return recordEqual(*f.sub(), a, b);
    case Kind::OptTable: {
      const void* ga = f.ops->get(a);
      const void* gb = b ? f.ops->get(b) : nullptr;
      // With one side absent the pointers are equal only if both are null, so a present table of
      // zero values still differs from an absent one.
      if (!ga || !gb) return ga == gb;
      return recordEqual(*f.sub(), ga, gb);
    }
    case Kind::TableList: {
      const size_t n = f.ops->size(a);
      // With b null only an empty list gets past this, so the loop never calls cat on a null b.
      if (n != (b ? f.ops->size(b) : 0)) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!recordEqual(*f.sub(), f.ops->cat(a, i), f.ops->cat(b, i))) return false;
      }
      return true;
    }
    case Kind::TableMap: {
      const Strings ka = f.ops->keys(a);
      if (ka != (b ? f.ops->keys(b) : Strings{})) return false;
      for (const std::string& k : ka) {
        if (!recordEqual(*f.sub(), f.ops->find(a, k), f.ops->find(b, k))) return false;
      }
      return true;
    }
  }
  return true;
}

bool recordEqual(const Record& rec, const void* a, const void* b) {
  for (const Field& f : rec.fields) {
    if (!fieldEqual(f, f.cmember(a), b ? f.cmember(b) : nullptr)) return false;
  }
  return true;
}

// fmt prints 3.0 as "3", which TOML would read as an integer, so ".0" is added; "1e+20" already
// has an exponent and stays as it is.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string stringArray(const Strings& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + tomlQuote(list[i]);
  return out + "]";
}

// A JSON value as a TOML value; TOML has no null, so nulls are left out.
std::optional<std::string> jsonValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return tomlQuote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return fmt::format("{}", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // TOML integers are signed 64-bit, so anything above INT64_MAX is written as a float and may
      // lose low digits.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return fmt::format("{}", u);
      return formatFloat(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return formatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        auto s = jsonValue(e);
        // A skipped null must not leave a comma behind, hence the flag instead of an index: [null,
        // 1] gives "[1]".
        if (!s) continue;
        out += (first ? "" : ", ") + *s;
        first = false;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        auto s = jsonValue(e);
        if (!s) continue;
        out += (first ? " " : ", ") + renderTOMLKeyPart(k) + " = " + *s;
        first = false;
      }
      // The opening space comes with the first key, so an empty or all-null object is "{}" and
      // others look like "{ a = 1 }".
      return out + (first ? "}" : " }");
    }
    default: return std::nullopt;
  }
}

template <class M, class F>
std::string inlineTable(const M& map, F value) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    auto s = value(v);
    if (!s) continue;
    out += std::string(first ? " " : ", ") + renderTOMLKeyPart(k) + " = " + *s;
    first = false;
  }
  return out + (first ? "}" : " }");
}

// The value of a field written on one line; nothing for the table kinds.
std::optional<std::string> inlineValue(const Field& f, const void* m) {
  switch (f.kind) {
    case Kind::String: return tomlQuote(as<std::string>(m));
    case Kind::Int: return fmt::format("{}", as<int64_t>(m));
    case Kind::Float: return formatFloat(as<double>(m));
    case Kind::Bool: return as<bool>(m) ? "true" : "false";
    case Kind::OptBool: {
      const auto& v = as<std::optional<bool>>(m);
      if (!v) return std::nullopt;
      return *v ? "true" : "false";
    }
    case Kind::OptInt: {
      const auto& v = as<std::optional<int64_t>>(m);
      if (!v) return std::nullopt;
      return fmt::format("{}", *v);
    }
    case Kind::StringList: return stringArray(as<Strings>(m));
    case Kind::OptStringList: {
      const auto& v = as<OptStrings>(m);
      if (!v) return std::nullopt;
      return stringArray(*v);
    }
    case Kind::StringMap:
      return inlineTable(as<StringMap>(m), [](const std::string& v) { return std::optional(tomlQuote(v)); });
    case Kind::IntMap: return inlineTable(as<IntMap>(m), [](int64_t v) { return std::optional(fmt::format("{}", v)); });
    case Kind::AnyMap: return inlineTable(as<AnyMap>(m), jsonValue);
    default: return std::nullopt;
  }
}

// Quotes each part on its own, so a dot inside a name does not split it: plugins and a.b give
// plugins."a.b".
std::string tablePath(const Strings& path) {
  std::string out;
  for (const std::string& p : path) out += (out.empty() ? "" : ".") + renderTOMLKeyPart(p);
  return out;
}

// What the project file may hold follows the loader: not the user-only keys,
// nor those it ignores in a project file (the user's values would land there).
bool projectAllows(const Field& f) { return !f.Has(schema::kUserOnly) && !f.Has(schema::kProjectIgnored); }

// Builds the text for one scope. Skip must come before Table, and Take moves the buffer out at the
// end. The keep set is borrowed and must outlive the renderer; a null one means no key is kept for
// its own sake.
class Renderer {
 public:
  Renderer(std::string scope, const std::set<std::string>* keep) : scope_(std::move(scope)), keep_(keep) {}

  // One table: its own key lines, then its sub-tables. base null means zero
  // values; force writes the header even when nothing differs (presence).
  // alt is a second base (the normalised defaults): a value equal to either
  // reads back as itself once the load has normalised it.
  void Table(const Record& rec, const void* obj, const void* base, const void* alt, const Strings& path,
             bool arrayEntry, bool force, bool inList) {
    // Collected before the header is written, because whether a header is needed depends on there
    // being any lines.
    std::string lines;
    for (const Field& f : rec.fields) {
      if (!isInline(f.kind) && f.kind != Kind::TableList) continue;
      Strings p = path;
      p.push_back(std::string(f.key));
      if (!allowed(p, f)) continue;
      const void* m = f.cmember(obj);
      const void* bm = base ? f.cmember(base) : nullptr;
      const void* am = alt ? f.cmember(alt) : nullptr;
      if (f.kind == Kind::TableList) {
        // An empty list over a non-empty default can only be said inline.
        if (f.ops->size(m) == 0 && bm && f.ops->size(bm) != 0 && (!am || f.ops->size(am) != 0)) {
          lines += renderTOMLKeyPart(f.key) + " = []\n";
        }
        continue;
      }
      if (!write(f, m, bm, am, p, inList)) continue;
      if (auto v = inlineValue(f, m)) lines += renderTOMLKeyPart(f.key) + " = " + *v + "\n";
    }
    // The root has no header. A table without lines gets none either, since a deeper header such
    // as [a.b] creates a by itself; force and list entries override this because there the header
    // itself carries meaning.
    if (!path.empty() && (arrayEntry || force || !lines.empty())) {
      out_ += out_.empty() ? "" : "\n";
      out_ += (arrayEntry ? "[[" : "[") + tablePath(path) + (arrayEntry ? "]]\n" : "]\n");
    }
    out_ += lines;
    // Sub-tables must follow the key lines: a TOML header stays in force until the next one, so a
    // later key would land in the wrong table.
    for (const Field& f : rec.fields) {
      if (isInline(f.kind)) continue;
      Strings p = path;
      p.push_back(std::string(f.key));
      if (!allowed(p, f)) continue;
      const void* m = f.cmember(obj);
      const void* bm = base ? f.cmember(base) : nullptr;
      const void* am = alt ? f.cmember(alt) : nullptr;
      SubTable(f, m, bm, am, p, inList);
    }
  }

  std::string Take() { return std::move(out_); }
  void Skip(std::string key) { skipped_.insert(std::move(key)); }

 private:
  static bool isInline(Kind k) {
    return k != Kind::Table && k != Kind::OptTable && k != Kind::TableList && k != Kind::TableMap;
  }

  bool allowed(const Strings& path, const Field& f) const {
    // Skipped names apply at the top level only; a nested key of the same name is still written.
    if (path.size() == 1 && skipped_.contains(path.front())) return false;
    return scope_ != "project" || projectAllows(f);
  }

  // Inside list and map entries the keep set is ignored: entries are written whole against zero
  // values, and the entries of a list share one path.
  bool kept(const Strings& path, bool inList) const {
    return !inList && keep_ != nullptr && keep_->contains(schema::JoinKeyPath(path));
  }

  // A null bm stands for zero values, but a null am means there is no second base to try.
  static bool same(const Field& f, const void* m, const void* bm, const void* am) {
    return fieldEqual(f, m, bm) || (am && fieldEqual(f, m, am));
  }

  // A value that differs from both bases is written; an equal one only if the project file had set
  // it itself.
  bool write(const Field& f, const void* m, const void* bm, const void* am, const Strings& path, bool inList) const {
    if (!same(f, m, bm, am)) return true;
    // A retired key at its default is dropped by editing.
    return !f.Has(schema::kRetired) && kept(path, inList);
  }

  void SubTable(const Field& f, const void* m, const void* bm, const void* am, const Strings& path, bool inList) {
    const Record& sub = *f.sub();
    switch (f.kind) {
      case Kind::Table: Table(sub, m, bm, am, path, false, false, inList); break;
      case Kind::OptTable: {
        const void* v = f.ops->get(m);
        if (v == nullptr) break;  // absence cannot be written over a present default
        const void* bv = bm ? f.ops->get(bm) : nullptr;
        const void* av = am ? f.ops->get(am) : nullptr;
        if (same(f, m, bm, am) && !kept(path, inList)) break;
        // When the base lacks this table the header is forced, so its presence survives even if
        // every field is zero.
        Table(sub, v, bv, av, path, false, bv == nullptr, inList);
        break;
      }
      case Kind::TableMap: {
        for (const std::string& k : f.ops->keys(m)) {
          const void* v = f.ops->find(m, k);
          const void* bv = bm ? f.ops->find(bm, k) : nullptr;
          const void* av = am ? f.ops->find(am, k) : nullptr;
          Strings p = path;
          p.push_back(k);
          if (((bv && recordEqual(sub, v, bv)) || (av && recordEqual(sub, v, av))) && !kept(p, inList)) continue;
          // Each entry is decoded onto a fresh record: write it whole.
          Table(sub, v, nullptr, nullptr, p, false, true, true);
        }
        break;
      }
      case Kind::TableList: {
        if (same(f, m, bm, am) && !kept(path, inList)) break;
        for (size_t i = 0; i < f.ops->size(m); ++i) {
          // In TOML a sub-table header such as [a.b] attaches to the latest [[a]], so each entry
          // is finished, sub-tables included, before the next begins.
          Table(sub, f.ops->cat(m, i), nullptr, nullptr, path, true, true, true);
        }
        break;
      }
      default: break;
    }
  }

  std::string scope_;
  const std::set<std::string>* keep_;
  std::set<std::string> skipped_;
  std::string out_;
};

// An entry without a recorded source fits every scope. The user and project scopes otherwise take
// only their own config source, so one from "plugin_package", say, appears in the full render
// alone.
bool pluginInScope(const PluginEntry& p, std::string_view scope) {
  if (scope == "full") return true;
  if (p.Source.value.empty()) return true;
  return scope == "user" ? p.Source.value == MCPConfigSource::UserConfig
                         : p.Source.value == MCPConfigSource::ProjectConfig;
}

}  // namespace

bool schemaFieldEqual(const schema::Field& f, const void* a, const void* b) { return fieldEqual(f, a, b); }

std::string tomlQuote(std::string_view in) {
  const std::string s = text::ValidUTF8(in) ? std::string(in) : text::ToValidUTF8(in, "\uFFFD");
  std::string out = "\"";
  for (const char ch : s) {
    // Unsigned, so that bytes of a multi-byte character are at least 0x80 and pass through; as
    // signed chars they would be negative and match the control range below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::string renderTOMLKeyPart(std::string_view name) {
  // TOML has no empty bare key, so an empty name comes out quoted.
  bool bare = !name.empty();
  for (const char c : name) {
    bare = bare && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  }
  return bare ? std::string(name) : tomlQuote(name);
}

Config projectScopedConfigForRender(const Config& config) {
  if (config.providerSources.empty()) return config;
  Config out = config;
  out.Providers.clear();
  for (const ProviderEntry& p : config.Providers) {
    // Sources are keyed by trimmed name. A provider without a recorded source stays, as only those
    // marked user are dropped.
    auto it = config.providerSources.find(std::string(text::TrimSpace(p.Name)));
    if (it == config.providerSources.end() || it->second != "user") out.Providers.push_back(p);
  }
  for (const ProviderEntry& p : config.shadowedProjectProviders) out.Providers.push_back(p);
  return out;
}

std::string renderStringArray(const std::vector<std::string>& list) { return stringArray(list); }

std::string RenderTOMLProjectDelta(const Config& config) {
  const std::string whole = RenderTOMLForScope(config, "project");
  const Config defaults = Default();
  // Must use the same fallback as RenderTOMLForScope, or the decision would concern another number
  // than the one in the text.
  const int64_t version = config.ConfigVersion >= 1 ? config.ConfigVersion : defaults.ConfigVersion;
  const bool versionLine = version != defaults.ConfigVersion || config.projectScopedKeys.contains("config_version");
  const bool modelLine = config.DefaultModel != defaults.DefaultModel || config.projectScopedKeys.contains("default_model");
  // The render opens with these two lines.
  size_t at = whole.find('\n') + 1;
  const std::string first = whole.substr(0, at);
  // Here at is just past the first newline and second just past the next: for "a\nb\nc" they are 2
  // and 4. Quoting escapes newlines, so a model name cannot stretch over two lines.
  const size_t second = whole.find('\n', at) + 1;
  std::string out = (versionLine ? first : "") + (modelLine ? whole.substr(at, second - at) : "");
  std::string rest = whole.substr(second);
  // The blank line that separated the first table from the top lines would otherwise open the
  // text.
  if (out.empty() && rest.starts_with("\n")) rest.erase(0, 1);
  return out + rest;
}

std::string RenderTOMLForScope(const Config* given, std::string_view scopeIn) {
  const std::string scope = scopeIn == "user" || scopeIn == "project" ? std::string(scopeIn) : "full";
  // A value equal to the defaults, or to what the load-time normalisations
  // make of them (the folded built-in providers), is no setting of the file.
  const Config defaults = Default();
  Config normalized = Default();
  normalizeConfigForEdit(normalized);
  // Works on a copy, so the plugin filtering and tier clearing below do not reach the caller's
  // config.
  Config c = given == nullptr ? defaults : scope == "project" ? projectScopedConfigForRender(*given) : *given;
  std::erase_if(c.Plugins, [&](const PluginEntry& p) { return !pluginInScope(p, scope); });
  for (PluginEntry& p : c.Plugins) p.Tier.clear();

  std::string out =
      fmt::format("config_version = {}\ndefault_model = {}\n",
                  c.ConfigVersion >= 1 ? c.ConfigVersion : defaults.ConfigVersion, tomlQuote(c.DefaultModel));
  Renderer r(scope, scope == "project" ? &c.projectScopedKeys : nullptr);
  // Both written above.
  r.Skip("config_version");
  r.Skip("default_model");
  r.Table(schema::ConfigRecord(), &c, &defaults, &normalized, {}, false, false, false);
  std::string body = r.Take();
  // Root keys follow the top lines directly; a body that opens with a header gets a blank line
  // first.
  if (!body.empty() && body.front() != '[') {
    out += body;
  } else if (!body.empty()) {
    out += "\n" + body;
  }
  return out;
}

}  // namespace qm::config
