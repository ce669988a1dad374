// The TOML binding of the configuration records: one field table per record
// (key, kind, accessor of the member, metadata). Decoding walks these tables;
// rendering and editing of the files walk the same tables, so a key is
// declared once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/config.h"

namespace qm::config::schema {

enum class Kind {
  String,
  Int,
  Float,
  Bool,
  OptBool,        // absent or a value
  OptInt,         // absent or a value
  StringList,     // replaced whole by a file that names it
  OptStringList,  // as StringList, absent differs from empty
  StringMap,      // merged entry by entry
  IntMap,
  AnyMap,     // map of text to any TOML value (kept as JSON values)
  Table,      // a sub-record, merged key by key
  OptTable,   // an optional sub-record
  TableList,  // an array of tables, replaced by fresh entries
  TableMap,   // a map of sub-records, each entry replaced whole
};

// Metadata of a key.
enum Flag : unsigned {
  kNone = 0,
  kUserOnly = 1u << 0,  // a project file may not change it
  kRetired = 1u << 1,   // still read so older files load; editing removes it
  kInline = 1u << 2,    // written as an inline table or array of inline tables
  kExpands = 1u << 3,   // ${NAME} in the value is expanded by its accessor
  // What a project file may do with a key that is not user-only: nothing (a
  // warning says it is ignored), or make it stricter than the user's.
  kProjectIgnored = 1u << 4,
  kProjectTightens = 1u << 5,
};

struct Record;

// Operations on a container of sub-records, type-erased.
struct ContainerOps {
  // TableList
  size_t (*size)(const void* container) = nullptr;
  void* (*at)(void* container, size_t i) = nullptr;
  const void* (*cat)(const void* container, size_t i) = nullptr;
  void* (*append)(void* container) = nullptr;
  void (*clear)(void* container) = nullptr;
  // TableMap: a fresh entry under key (replacing one that was there), and the keys in order.
  void* (*fresh)(void* container, const std::string& key) = nullptr;
  std::vector<std::string> (*keys)(const void* container) = nullptr;
  const void* (*find)(const void* container, const std::string& key) = nullptr;
  // OptTable: the held value (made when absent), or null when absent.
  void* (*ensure)(void* container) = nullptr;
  const void* (*get)(const void* container) = nullptr;
};

struct Field {
  std::string_view key;
  Kind kind;
  unsigned flags = kNone;
  void* (*member)(void* record) = nullptr;
  const void* (*cmember)(const void* record) = nullptr;
  const Record* (*sub)() = nullptr;  // element record of the Table kinds
  const ContainerOps* ops = nullptr;

  bool Has(Flag f) const { return (flags & f) != 0; }
};

struct Record {
  std::string_view name;
  std::vector<Field> fields;

  const Field* Find(std::string_view key) const;
};

// The field table of each record.
const Record& ConfigRecord();
const Record& UIRecord();
const Record& CLIRecord();
const Record& DesktopRecord();
const Record& AppearanceRecord();
const Record& WallpaperRecord();
const Record& BillingRecord();
const Record& TelemetryRecord();
const Record& NotificationsRecord();
const Record& AgentRecord();
const Record& ToolsRecord();
const Record& BackgroundJobsRecord();
const Record& SearchRecord();
const Record& ShellRecord();
const Record& PermissionsRecord();
const Record& SandboxRecord();
const Record& NetworkRecord();
const Record& NetworkProxyRecord();
const Record& EnvironmentRecord();
const Record& SkillsRecord();
const Record& MemoryRecord();
const Record& StatuslineRecord();
const Record& LSPRecord();
const Record& LSPServerRecord();
const Record& ServeRecord();
const Record& SecretsRecord();
const Record& RemoteRecord();
const Record& RemoteHostRecord();
const Record& RemoteForwardRecord();
const Record& ProviderRecord();
const Record& ProviderModelOverrideRecord();
const Record& PricingRecord();
const Record& PluginRecord();
const Record& BotRecord();
const Record& BotSelfUserIDsRecord();
const Record& BotControlRecord();
const Record& BotPairingRecord();
const Record& BotAllowlistRecord();
const Record& BotAccessRecord();
const Record& QQBotRecord();
const Record& FeishuBotRecord();
const Record& WeixinBotRecord();
const Record& BotRouteRecord();
const Record& BotConnectionRecord();
const Record& BotConnectionCredentialRecord();
const Record& BotConnectionSessionMappingRecord();
const Record& BotDesktopWatcherRecord();

// Records that hold only some keys of a file, for readers that need one value.
struct CredentialsStoreOnly {
  std::string CredentialsStore;
};
const Record& CredentialsStoreOnlyRecord();
struct StorageOnly {
  StringMap Storage;
};
const Record& StorageOnlyRecord();
struct ProvidersOnly {
  std::vector<ProviderEntry> Providers;
};
const Record& ProvidersOnlyRecord();

// ---- building field tables ----

const Record& RecordOf(const UIConfig*);
const Record& RecordOf(const CLIConfig*);
const Record& RecordOf(const DesktopConfig*);
const Record& RecordOf(const AppearanceConfig*);
const Record& RecordOf(const WallpaperConfig*);
const Record& RecordOf(const BillingConfig*);
const Record& RecordOf(const TelemetryConfig*);
const Record& RecordOf(const NotificationsConfig*);
const Record& RecordOf(const AgentConfig*);
const Record& RecordOf(const ToolsConfig*);
const Record& RecordOf(const BackgroundJobsConfig*);
const Record& RecordOf(const SearchConfig*);
const Record& RecordOf(const ShellConfig*);
const Record& RecordOf(const PermissionsConfig*);
const Record& RecordOf(const SandboxConfig*);
const Record& RecordOf(const NetworkConfig*);
const Record& RecordOf(const NetworkProxyConfig*);
const Record& RecordOf(const EnvironmentConfig*);
const Record& RecordOf(const SkillsConfig*);
const Record& RecordOf(const MemoryConfig*);
const Record& RecordOf(const StatuslineConfig*);
const Record& RecordOf(const LSPConfig*);
const Record& RecordOf(const LSPServer*);
const Record& RecordOf(const ServeConfig*);
const Record& RecordOf(const SecretsConfig*);
const Record& RecordOf(const RemoteConfig*);
const Record& RecordOf(const RemoteHostEntry*);
const Record& RecordOf(const RemoteForwardEntry*);
const Record& RecordOf(const ProviderEntry*);
const Record& RecordOf(const ProviderModelOverride*);
const Record& RecordOf(const Pricing*);
const Record& RecordOf(const PluginEntry*);
const Record& RecordOf(const BotConfig*);
const Record& RecordOf(const BotSelfUserIDs*);
const Record& RecordOf(const BotControlConfig*);
const Record& RecordOf(const BotPairingConfig*);
const Record& RecordOf(const BotAllowlist*);
const Record& RecordOf(const BotAccessConfig*);
const Record& RecordOf(const QQBotConfig*);
const Record& RecordOf(const FeishuBotConfig*);
const Record& RecordOf(const WeixinBotConfig*);
const Record& RecordOf(const BotRouteConfig*);
const Record& RecordOf(const BotConnectionConfig*);
const Record& RecordOf(const BotConnectionCredential*);
const Record& RecordOf(const BotConnectionSessionMapping*);
const Record& RecordOf(const BotDesktopWatcherConfig*);
const Record& RecordOf(const Config*);

namespace detail {

template <class T>
concept HasRecord = requires(const T* p) {
  { RecordOf(p) } -> std::same_as<const Record&>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using type = T;
};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {
  using type = T;
};

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, std::string>)
    return Kind::String;
  else if constexpr (std::is_same_v<T, int64_t>)
    return Kind::Int;
  else if constexpr (std::is_same_v<T, double>)
    return Kind::Float;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<T, std::optional<bool>>)
    return Kind::OptBool;
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
    return Kind::OptInt;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return Kind::StringList;
  else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>)
    return Kind::OptStringList;
  else if constexpr (std::is_same_v<T, StringMap>)
    return Kind::StringMap;
  else if constexpr (std::is_same_v<T, std::map<std::string, int64_t>>)
    return Kind::IntMap;
  else if constexpr (std::is_same_v<T, std::map<std::string, nlohmann::json>>)
    return Kind::AnyMap;
  else if constexpr (HasRecord<T>)
    return Kind::Table;
  else if constexpr (IsOptional<T>::value) {
    static_assert(HasRecord<typename IsOptional<T>::type>);
    return Kind::OptTable;
  } else if constexpr (IsVector<T>::value) {
    static_assert(HasRecord<typename IsVector<T>::type>);
    return Kind::TableList;
  } else {
    static_assert(IsStringMap<T>::value && HasRecord<typename IsStringMap<T>::type>);
    return Kind::TableMap;
  }
}

template <class T>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using record = R;
  using type = T;
};

template <class E>
const ContainerOps* ListOps() {
  using V = std::vector<E>;
  static const ContainerOps ops = [] {
    ContainerOps o;
    o.size = [](const void* c) { return static_cast<const V*>(c)->size(); };
    o.at = [](void* c, size_t i) -> void* { return &(*static_cast<V*>(c))[i]; };
    o.cat = [](const void* c, size_t i) -> const void* { return &(*static_cast<const V*>(c))[i]; };
    o.append = [](void* c) -> void* { return &static_cast<V*>(c)->emplace_back(); };
    o.clear = [](void* c) { static_cast<V*>(c)->clear(); };
    return o;
  }();
  return &ops;
}

template <class E>
const ContainerOps* MapOps() {
  using M = std::map<std::string, E>;
  static const ContainerOps ops = [] {
    ContainerOps o;
    o.fresh = [](void* c, const std::string& key) -> void* {
      auto& m = *static_cast<M*>(c);
      return &(m[key] = E{});
    };
    o.keys = [](const void* c) {
      std::vector<std::string> out;
      for (const auto& [k, v] : *static_cast<const M*>(c)) out.push_back(k);
      return out;
    };
    o.find = [](const void* c, const std::string& key) -> const void* {
      const auto& m = *static_cast<const M*>(c);
      auto it = m.find(key);
      return it == m.end() ? nullptr : &it->second;
    };
    return o;
  }();
  return &ops;
}

template <class E>
const ContainerOps* OptOps() {
  using O = std::optional<E>;
  static const ContainerOps ops = [] {
    ContainerOps o;
    o.ensure = [](void* c) -> void* {
      auto& v = *static_cast<O*>(c);
      if (!v) v.emplace();
      return &*v;
    };
    o.get = [](const void* c) -> const void* {
      const auto& v = *static_cast<const O*>(c);
      return v ? &*v : nullptr;
    };
    return o;
  }();
  return &ops;
}

}  // namespace detail

// F<&Rec::Member>("key", flags): the field entry of one member.
template <auto M>
Field F(std::string_view key, unsigned flags = kNone) {
  using R = typename detail::MemberTraits<decltype(M)>::record;
  using T = typename detail::MemberTraits<decltype(M)>::type;
  Field f;
  f.key = key;
  f.kind = detail::KindOf<T>();
  f.flags = flags;
  f.member = [](void* r) -> void* { return &(static_cast<R*>(r)->*M); };
  f.cmember = [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*M); };
  if constexpr (detail::HasRecord<T>) {
    f.sub = [] { return &RecordOf(static_cast<const T*>(nullptr)); };
  } else if constexpr (detail::IsOptional<T>::value && detail::HasRecord<typename detail::IsOptional<T>::type>) {
    using E = typename detail::IsOptional<T>::type;
    f.sub = [] { return &RecordOf(static_cast<const E*>(nullptr)); };
    f.ops = detail::OptOps<E>();
  } else if constexpr (detail::IsVector<T>::value && detail::HasRecord<typename detail::IsVector<T>::type>) {
    using E = typename detail::IsVector<T>::type;
    f.sub = [] { return &RecordOf(static_cast<const E*>(nullptr)); };
    f.ops = detail::ListOps<E>();
  } else if constexpr (detail::IsStringMap<T>::value && detail::HasRecord<typename detail::IsStringMap<T>::type>) {
    using E = typename detail::IsStringMap<T>::type;
    f.sub = [] { return &RecordOf(static_cast<const E*>(nullptr)); };
    f.ops = detail::MapOps<E>();
  }
  return f;
}

// "a.b.c" for a key path.
std::string JoinKeyPath(const std::vector<std::string>& path);

// Whether the member a of field f equals b (b null: the zero value a fresh
// record holds), lists and maps element by element.
bool FieldEqual(const Field& f, const void* a, const void* b);
bool RecordEqual(const Record& rec, const void* a, const void* b);

// The top-level keys that a project file may not change.
bool IsUserOnlyKeyPath(const std::vector<std::string>& path);

}  // namespace qm::config::schema
