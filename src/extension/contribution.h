// Contributions: every item the program and its extensions hand to the
// extension runtime (a tool, a skill, a hook, an MCP server, an interceptor,
// a strategy, ...) with the source it came from, and the catalog that holds
// the resolved contributions of one runtime generation, frozen once built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace qm::extension {

// A replacement slot ("system_prompt", "tool:<name>", "provider:<ref>", ...).
using Slot = std::string;
// A moment of the host at which extensions may intercept ("tool.before", ...).
using InterceptorPoint = std::string;

using ContributionKind = std::string;
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindTheme = "theme";
inline constexpr std::string_view kKindPrompt = "prompt";
inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindProvider = "provider";
inline constexpr std::string_view kKindStrategy = "strategy";
inline constexpr std::string_view kKindUIAction = "ui_action";
inline constexpr std::string_view kKindMCPServer = "mcp_server";
inline constexpr std::string_view kKindInterceptor = "interceptor";
inline constexpr std::string_view kKindHook = "hook";
bool KnownContributionKind(std::string_view kind);

using Scope = std::string;
inline constexpr std::string_view kScopeBuiltin = "builtin";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopePlugin = "plugin";
inline constexpr std::string_view kScopeCodexCompat = "codex_compat";
inline constexpr std::string_view kScopeClaudeCompat = "claude_compat";
inline constexpr std::string_view kScopeProject = "project";
// builtin 10, global 20, plugin 30, codex_compat 40, claude_compat 50,
// project 60, anything else 0: the higher rank wins.
int tierRank(std::string_view scope);
bool KnownScope(std::string_view scope);

// The object a contribution carries. Builders recognise the forms they need
// by type: a value wrapped with MakePayload, or a payload class of its own
// (a strategy declaration that is also a SlotClaimer).
class ContributionPayload {
 public:
  virtual ~ContributionPayload() = default;
};
using PayloadPtr = std::shared_ptr<const ContributionPayload>;

template <class T>
class PayloadOf final : public ContributionPayload {
 public:
  explicit PayloadOf(T value) : Value(std::move(value)) {}
  T Value;
};

template <class T>
PayloadPtr MakePayload(T value) {
  return std::make_shared<const PayloadOf<T>>(std::move(value));
}

// The payload as a T: a value wrapped with MakePayload, or a payload class
// deriving from T; null otherwise.
template <class T>
const T* PayloadAs(const PayloadPtr& p) {
  if (!p) return nullptr;
  if (const auto* w = dynamic_cast<const PayloadOf<T>*>(p.get())) return &w->Value;
  if constexpr (std::is_polymorphic_v<T>) return dynamic_cast<const T*>(p.get());
  return nullptr;
}

// A payload that takes over replacement slots.
class SlotClaimer {
 public:
  virtual ~SlotClaimer() = default;
  virtual std::vector<Slot> ReplacementSlots() const = 0;
};

struct ContributionSource {
  std::string PluginID{};  // plugin package or sidecar; empty for other sources
  std::string Version{};
  std::string Origin{};  // "user_config", a path, "extension-runtime", the contributor's name
  std::string Scope{};   // one of the six scopes
  int64_t Priority = 0;  // carried along; nothing orders by it
  std::string Path{};

  bool operator==(const ContributionSource&) const = default;
};

struct Contribution {
  ContributionKind Kind{};
  std::string ID{};
  ContributionSource Source{};
  int64_t Priority = 0;  // higher sorts first; for interceptors, lower runs first
  PayloadPtr Payload{};
  int Order = 0;  // index in its contributor's list, set by the builder
};

// JSON forms for status and diagnostics: camelCase keys, empty members left
// out; the payload is not written and reads back absent.
nlohmann::ordered_json ContributionSourceJSON(const ContributionSource& s);
Result<std::string> ToJSON(const ContributionSource& s);
Result<ContributionSource> ContributionSourceFromJSONValue(const nlohmann::ordered_json& v);
Result<ContributionSource> ContributionSourceFromJSON(std::string_view text);
Result<std::string> ToJSON(const Contribution& c);
Result<Contribution> ContributionFromJSONValue(const nlohmann::ordered_json& v);
Result<Contribution> ContributionFromJSON(std::string_view text);

// "plugin <id>", else "<scope> (<origin>)", else "<scope>".
std::string renderSource(const ContributionSource& s);

// Hands its contributions to the builder.
class Contributor {
 public:
  virtual ~Contributor() = default;
  virtual Result<std::vector<Contribution>> Contribute(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
};
using ContributorPtr = std::shared_ptr<Contributor>;

class ContributorFunc final : public Contributor {
 public:
  using Func = std::function<Result<std::vector<Contribution>>(const Context&)>;
  ContributorFunc(std::string name, Func fn) : ContributorName(std::move(name)), Fn(std::move(fn)) {}
  // No function: no contributions.
  Result<std::vector<Contribution>> Contribute(const Context& ctx) override;
  std::string Name() const override { return ContributorName; }

  std::string ContributorName;
  Func Fn;
};
// A contributor that hands over a fixed list.
ContributorPtr StaticContributor(std::string name, std::vector<Contribution> list);

// Two or more sources of the highest rank claiming one kind and id.
struct ConflictError {
  ContributionKind Kind{};
  std::string ID{};
  std::vector<ContributionSource> Sources{};  // sorted by "scope|pluginID|origin"

  // extension: conflicting <kind> "<id>" claimed by [<source> <source>]
  std::string Error() const;
};

// Conflict detection over contributions sharing kind and id: the distinct
// sources of the highest rank, sorted; a conflict when two or more.
std::vector<ContributionSource> conflictingSources(const std::vector<const Contribution*>& group);

// The stable catalog order: kind, rank (descending), priority (descending),
// plugin id, id, order, origin, path.
void SortContributions(std::vector<Contribution>& list);

class Catalog {
 public:
  Catalog() = default;

  // Appends list; on a frozen catalog it is a programming fault and aborts.
  void Add(std::vector<Contribution> list);
  // Sorts once; later reads use that order.
  void Freeze();
  bool Frozen() const { return frozen_; }
  size_t Len() const { return items_.size(); }

  // Copies in catalog order; payloads are shared.
  std::vector<Contribution> All() const;
  std::vector<Contribution> ByKind(std::string_view kind) const;
  // The preferred contribution first; empty when none.
  std::vector<Contribution> Get(std::string_view kind, std::string_view id) const;
  std::vector<ConflictError> Conflicts() const;

 private:
  // The catalog order: cached once frozen.
  std::vector<Contribution> ordered() const;

  std::vector<Contribution> items_;
  std::vector<Contribution> sorted_;
  bool frozen_ = false;
};
using CatalogPtr = std::shared_ptr<const Catalog>;

}  // namespace qm::extension
