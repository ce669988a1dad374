/*
 * Gathers contributions, validates them, picks a winner per kind and id, and freezes the result
 * into a RuntimeSnapshot with hashes of its prompt and tool schemas. Builder::Build runs the
 * stages in order, and a stage that finds errors ends the build before the next one starts.
 * WithLiveContributions reuses the same validation, grouping and slot claims to swap plugin parts
 * in an existing snapshot, while the schemas and hashes are carried over. Resolution moves
 * contributions out of its input, so whatever still needs that list must read it first. A
 * process-wide memo of schema texts, guarded by a mutex, is shared by concurrent builds.
 */
#include "extension_snapshot/snapshot.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "extension/lifecycle.h"
#include "hash/hash.h"
#include "json/encode.h"
#include "json/writer.h"
#include "text/quote.h"
#include "text/strings.h"
#include "tool/contract.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::extension {
namespace {

bool idHasWhitespace(std::string_view s) { return s.find_first_of(" \t\n") != std::string_view::npos; }

Error validationValue(ValidationError v) {
  // The text is taken before v is moved into the typed error; the other way round it would be read
  // from a moved-from value.
  std::string msg = v.Error();
  return Error::Typed(std::move(v), std::move(msg));
}

Error conflictValue(ConflictError c) {
  std::string msg = c.Error();
  return Error::Typed(std::move(c), std::move(msg));
}

// The tool a payload carries or is.
const tool::Tool* payloadTool(const PayloadPtr& p) {
  // A payload may hold a ToolPtr or be an object that itself derives from Tool. A null ToolPtr
  // fails the first test and falls through to the cast.
  if (const auto* t = PayloadAs<tool::ToolPtr>(p); t && *t) return t->get();
  return dynamic_cast<const tool::Tool*>(p.get());
}

bool payloadFromMCPServer(const PayloadPtr& p) {
  // payloadTool may return null; dynamic_cast then yields null too, so a payload without a tool
  // simply counts as not coming from a server.
  return dynamic_cast<const tool::MCPMetadata*>(payloadTool(p)) != nullptr;
}

void validateTool(const Contribution& c, std::vector<Error>& out) {
  auto add = [&](std::string reason) { out.push_back(validationValue({c.Kind, c.ID, std::move(reason)})); };
  if (c.ID != text::ToLower(c.ID)) add("tool IDs must be lowercase");
  if (c.ID.starts_with("mcp__")) {
    if (!tool::SplitMCPName(c.ID)) add("malformed MCP tool name, want mcp__<server>__<tool>");
  } else if (payloadFromMCPServer(c.Payload)) {
    add("MCP tool IDs must start with mcp__");
  }
  // Whether there is a schema at all; canonical forms wait for assembly.
  const bool hasSchema = PayloadAs<tool::ContractEntry>(c.Payload) || PayloadAs<provider::ToolSchema>(c.Payload) ||
                         payloadTool(c.Payload);
  if (!hasSchema) add("payload must be tool.Tool, tool.ContractEntry, or provider.ToolSchema");
}

// Every problem of one contribution, in rule order.
void validateContribution(const Contribution& c, std::vector<Error>& out) {
  // An unknown kind or an empty ID ends the checks with that single problem. Past these two
  // returns the problems add up, so one contribution can report several at once.
  if (!KnownContributionKind(c.Kind)) {
    out.push_back(validationValue({c.Kind, c.ID, "unknown kind"}));
    return;
  }
  if (c.ID.empty()) {
    out.push_back(validationValue({c.Kind, "", "empty ID"}));
    return;
  }
  auto add = [&](std::string reason) { out.push_back(validationValue({c.Kind, c.ID, std::move(reason)})); };
  if (idHasWhitespace(c.ID)) add("ID contains whitespace");
  if (!KnownScope(c.Source.Scope)) add(fmt::format("unknown scope {}", text::Quote(c.Source.Scope)));
  if (c.Kind == kKindTool) validateTool(c, out);
  if (c.Kind == kKindProvider && !splitProviderRef(c.ID)) add("provider ID must be a <name>/<model> ref");
  if (c.Kind == kKindInterceptor) {
    if (!KnownInterceptorPoint(c.ID)) add("unknown interceptor point");
    if (auto ok = ValidatePriority(c.Priority); !ok) add(ok.error().Message());
  }
}

struct resolution {
  std::vector<Contribution> resolved;
  std::vector<ConflictError> conflicts;  // reported ones
  std::vector<Error> errors;             // conflicts under ConflictFail, then failed claims
};

// One winner per kind and id (hooks and interceptors all stay); conflicts
// reported or refused by policy. The winners are moved out of list.
void resolveGroups(std::vector<Contribution>& list, int policy, resolution& r) {
  // The map iterates in key order, so this list keeps the order in which keys were first seen, and
  // the resolved contributions follow it.
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, std::vector<Contribution*>> groups;
  r.resolved.reserve(r.resolved.size() + list.size());
  for (Contribution& c : list) {
    auto key = std::make_pair(c.Kind, c.ID);
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    // The groups point into list, which must not grow or shrink until the loop below is done.
    it->second.push_back(&c);
  }
  for (const auto& key : order) {
    const std::vector<Contribution*>& group = groups[key];
    if (key.first == kKindHook || key.first == kKindInterceptor) {
      for (Contribution* c : group) r.resolved.push_back(std::move(*c));
      continue;
    }
    // Only the highest tier competes, and within it the lowest Order wins: ranks 1, 3, 3 with
    // Orders 0, 5, 2 pick the third. Build restarts Order at 0 for each contributor, so equal
    // Orders do occur; the strict comparison then keeps the one that came first in list.
    int top = -1;
    for (const Contribution* c : group) top = std::max(top, tierRank(c->Source.Scope));
    Contribution* winner = nullptr;
    for (Contribution* c : group) {
      if (tierRank(c->Source.Scope) != top) continue;
      if (!winner || c->Order < winner->Order) winner = c;
    }
    if (group.size() == 1) {
      r.resolved.push_back(std::move(*winner));
      continue;
    }
    // The sources are read through the group's pointers, so this has to happen before the winner
    // is moved out. An empty result means the duplicates do not conflict and the winner stands
    // without a report.
    std::vector<ContributionSource> sources =
        conflictingSources(std::vector<const Contribution*>(group.begin(), group.end()));
    if (sources.empty()) {
      r.resolved.push_back(std::move(*winner));
      continue;
    }
    ConflictError conflict{key.first, key.second, std::move(sources)};
    // Any policy value other than ConflictReport acts as a failure: the conflict becomes an error
    // and no winner is added for that key.
    if (policy == ConflictReport) {
      r.resolved.push_back(std::move(*winner));
      r.conflicts.push_back(std::move(conflict));
    } else {
      r.errors.push_back(conflictValue(std::move(conflict)));
    }
  }
}

void claimSlots(const std::vector<Contribution>& list, ReplaceClaims& claims, std::vector<Error>& errors) {
  for (const Contribution& c : list) {
    for (const Slot& slot : claimedSlots(c)) {
      // A refused claim is recorded and the loop goes on, so one pass collects the failures of the
      // whole list.
      if (auto ok = claims.Claim(slot, c.Source); !ok) errors.push_back(std::move(ok).error());
    }
  }
}

std::map<InterceptorPoint, std::vector<Contribution>> chainsOf(const Catalog& catalog) {
  std::map<InterceptorPoint, std::vector<Contribution>> chains;
  // An interceptor's ID is the name of its point, which validation has checked, so grouping by ID
  // gives one chain per point. Each chain is sorted once it is complete.
  for (Contribution& c : catalog.ByKind(kKindInterceptor)) chains[c.ID].push_back(std::move(c));
  for (auto& [_, list] : chains) list = SortInterceptors(std::move(list));
  return chains;
}

// Schema texts already worked out: every build of a runtime canonicalises
// the same few hundred tool schemas and writes them into the same arrays.
// Both are pure functions of the text, kept by it.
class schemaTextMemo {
 public:
  using Text = std::shared_ptr<const std::string>;
  std::string Canonical(const std::string& schema) {
    // The lock is held only inside find and keep, not while the schema is worked out. Two threads
    // may therefore compute the same text; emplace keeps the first, which does no harm as both are
    // equal.
    if (Text hit = find(canonical_, schema)) return *hit;
    std::string form = provider::CanonicalizeSchema(schema);
    keep(canonical_, schema, std::make_shared<const std::string>(form));
    return form;
  }
  // The bytes the writer's Raw gives for the text; null when it refuses it.
  Text Rendered(const std::string& text) {
    if (Text hit = find(rendered_, text)) return hit;
    json::Writer w;
    w.Raw(text);
    auto out = std::move(w).Finish();
    // A refused text is not remembered, so it is tried again on the next call.
    if (!out) return nullptr;
    Text kept = std::make_shared<const std::string>(std::move(*out));
    keep(rendered_, text, kept);
    return kept;
  }

 private:
  using forms = std::unordered_map<std::string, Text>;
  Text find(const forms& m, const std::string& key) {
    std::lock_guard lock(mu_);
    // The shared pointer is copied while the lock is held, so the text stays alive for the caller
    // even if keep clears the map right after.
    if (auto it = m.find(key); it != m.end()) return it->second;
    return nullptr;
  }
  void keep(forms& m, const std::string& key, Text value) {
    std::lock_guard lock(mu_);
    // A full map is emptied as a whole rather than entry by entry: the 4097th distinct text clears
    // 4096 entries and is then stored alone. This bounds each map, at the cost of working dropped
    // forms out again.
    if (m.size() >= kMaxForms) m.clear();
    m.emplace(key, std::move(value));
  }
  static constexpr size_t kMaxForms = 4096;
  std::mutex mu_;
  forms canonical_;
  forms rendered_;
};

schemaTextMemo& schemaMemo() {
  // Initialisation of a function-local static is thread-safe, and the object is never deleted, so
  // it remains usable while other statics are destroyed at exit.
  static schemaTextMemo* memo = new schemaTextMemo();
  return *memo;
}

// The array the writer below gives, put together from the parts it would
// write, each schema's rendering taken from the memo; nothing when a schema
// does not render, and the writer then says why.
std::optional<std::string> schemaArrayFromParts(const std::vector<provider::ToolSchema>& schemas) {
  std::vector<schemaTextMemo::Text> rendered;
  rendered.reserve(schemas.size());
  // This is only an estimate for reserve. The 2 stands for the brackets; keys, punctuation, quotes
  // and a separating comma take 43 bytes per schema, which 48 covers. Escaped characters can
  // exceed it, and the string then just grows.
  size_t size = 2;
  for (const provider::ToolSchema& s : schemas) {
    rendered.push_back(schemaMemo().Rendered(s.Parameters));
    if (!rendered.back()) return std::nullopt;
    size += rendered.back()->size() + s.Name.size() + s.Description.size() + 48;
  }
  std::string out = "[";
  out.reserve(size);
  for (size_t i = 0; i < schemas.size(); ++i) {
    const provider::ToolSchema& s = schemas[i];
    const std::string* params = rendered[i].get();
    // A length above 1 means an element already follows the opening bracket. No schemas at all
    // gives "[]".
    if (out.size() > 1) out.push_back(',');
    out += "{\"name\":";
    json::AppendQuoted(out, s.Name, true);
    out += ",\"description\":";
    json::AppendQuoted(out, s.Description, true);
    out += ",\"parameters\":";
    out += *params;
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The schemas as one compact JSON array, or nothing when one does not encode.
Result<std::string> schemaArray(json::Writer& w, const std::vector<provider::ToolSchema>& schemas) {
  // The writer is used only when a schema failed to render, so in practice the code below serves
  // to produce the error. It finishes w, so the caller must pass a fresh writer.
  if (auto parts = schemaArrayFromParts(schemas)) return std::move(*parts);
  w.BeginArray();
  for (const provider::ToolSchema& s : schemas) {
    w.BeginObject().KeyString("name", s.Name).KeyString("description", s.Description).KeyRaw("parameters", s.Parameters);
    w.EndObject();
  }
  w.EndArray();
  return std::move(w).Finish();
}

Error joinErrors(std::vector<Error> errs) {
  // A lone error is returned as it is, without a join around it. The list must not be empty;
  // callers test that first.
  if (errs.size() == 1) return std::move(errs.front());
  return Error::Join(std::move(errs));
}

}  // namespace

std::string ValidationError::Error() const {
  if (!ID.empty()) return fmt::format("extension: invalid {} {}: {}", Kind, text::Quote(ID), Reason);
  return fmt::format("extension: invalid {} contribution: {}", Kind, Reason);
}

bool ValidToolID(std::string_view id) {
  // The case test comes first, so "Foo" fails at once. "read" passes without further checks, and
  // "mcp__a__b" passes because it splits into server and tool.
  if (id != text::ToLower(id)) return false;
  return !id.starts_with("mcp__") || tool::SplitMCPName(id).has_value();
}

bool toolSchemaOf(const PayloadPtr& payload, provider::ToolSchema& out) {
  // The three payload forms are tried in turn, and each schema goes through the memo, so repeated
  // builds reuse the canonical text. When none fits, out is left untouched.
  if (const auto* e = PayloadAs<tool::ContractEntry>(payload)) {
    out = {e->Name, e->Description, schemaMemo().Canonical(e->Schema)};
    return true;
  }
  if (const auto* s = PayloadAs<provider::ToolSchema>(payload)) {
    out = {s->Name, s->Description, schemaMemo().Canonical(s->Parameters)};
    return true;
  }
  if (const tool::Tool* t = payloadTool(payload)) {
    out = {t->Name(), t->Description(), schemaMemo().Canonical(t->Schema())};
    return true;
  }
  return false;
}

std::string toolSchemasHash(const std::vector<provider::ToolSchema>& schemas) {
  json::Writer w;
  auto text = schemaArray(w, schemas);
  return hash::Sha256Hex(text ? *text : std::string());
}

struct snapshotAssembly {
  static std::shared_ptr<RuntimeSnapshot> make() { return std::shared_ptr<RuntimeSnapshot>(new RuntimeSnapshot()); }
  // The copy takes over the catalog pointer, not the catalog. Sharing works because catalogs are
  // frozen before they are stored in a snapshot.
  static std::shared_ptr<RuntimeSnapshot> copy(const RuntimeSnapshot& s) {
    return std::shared_ptr<RuntimeSnapshot>(new RuntimeSnapshot(s));
  }
};

Result<BuiltRuntime> Builder::Build(const Context& ctx) const {
  // Discover.
  std::vector<Contribution> list;
  for (const ContributorPtr& contributor : Contributors) {
    // Null contributors are skipped, while the first one that fails ends the build, with its name
    // added to the error.
    if (!contributor) continue;
    auto got = contributor->Contribute(ctx);
    if (!got) return Fail(Wrap(std::move(got).error(), "extension: contributor {}", text::Quote(contributor->Name())));
    const std::string name = contributor->Name();
    int index = 0;
    for (Contribution& c : *got) {
      // Overwrites whatever Order the contributor set. Numbering restarts per contributor, so on
      // equal rank position within its own list decides first, then the order of Contributors.
      c.Order = index++;
      if (c.Source.Origin.empty()) c.Source.Origin = name;
      list.push_back(std::move(c));
    }
  }
  // Parse.
  for (Contribution& c : list) c.ID = text::Trimmed(c.ID);
  // Validate.
  std::vector<Error> problems;
  for (const Contribution& c : list) validateContribution(c, problems);
  if (!problems.empty()) return Fail(joinErrors(std::move(problems)));
  // Resolve: the slots are claimed first, as the winners then leave list;
  // their failures still come after the conflicts.
  ReplaceClaims claims;
  std::vector<Error> claimErrors;
  claimSlots(list, claims, claimErrors);
  resolution r;
  resolveGroups(list, ConflictPolicy, r);
  std::move(claimErrors.begin(), claimErrors.end(), std::back_inserter(r.errors));
  if (!r.errors.empty()) return Fail(joinErrors(std::move(r.errors)));

  // Assemble.
  // The tool schemas are sorted below, so the catalog's order does not matter to them.
  auto snap = snapshotAssembly::make();
  // Has to run before the catalog takes r.resolved by move below.
  for (const Contribution& c : r.resolved) {
    provider::ToolSchema s;
    if (c.Kind == kKindTool && toolSchemaOf(c.Payload, s)) snap->toolSchemas_.push_back(std::move(s));
  }
  auto catalog = std::make_shared<extension::Catalog>();
  catalog->Add(std::move(r.resolved));
  catalog->Freeze();
  snap->generation_ = Generation;
  snap->systemPrompt_ = SystemPrompt;
  snap->conflictPolicy_ = ConflictPolicy;
  // Comparing all three fields makes the order, and so the hashes below, independent of the order
  // in which contributors delivered the tools.
  std::sort(snap->toolSchemas_.begin(), snap->toolSchemas_.end(),
            [](const provider::ToolSchema& a, const provider::ToolSchema& b) {
              return std::tie(a.Name, a.Description, a.Parameters) < std::tie(b.Name, b.Description, b.Parameters);
            });
  snap->interceptorChain_ = chainsOf(*catalog);
  snap->replacements_ = claims.Holders();
  for (const ConflictError& c : r.conflicts) snap->diagnostics_.push_back(c.Error());
  snap->systemHash_ = hash::Sha256Hex(SystemPrompt);
  {
    json::Writer w;
    auto tools = schemaArray(w, snap->toolSchemas_);
    snap->toolsHash_ = hash::Sha256Hex(tools ? *tools : std::string());
    // The writer's text of {"systemPrompt":…,"toolSchemas":<tools>}: the
    // array is the writer's own compact text already, which its Raw would
    // give back unchanged, so it is joined as it is.
    std::string cache;
    // If the tool array did not encode, cache stays empty, and both the tools hash and the cache
    // hash are the hash of an empty string.
    if (tools) {
      cache.reserve(SystemPrompt.size() + tools->size() + 64);
      cache = "{\"systemPrompt\":";
      json::AppendQuoted(cache, SystemPrompt, true);
      cache += ",\"toolSchemas\":";
      cache += *tools;
      cache.push_back('}');
    }
    snap->cacheHash_ = hash::Sha256Hex(cache);
  }
  snap->catalog_ = std::move(catalog);
  // From here on the snapshot is reachable only as const, so Activate receives the finished state
  // and cannot alter it.
  RuntimeSnapshotPtr frozen = std::move(snap);

  // Activate.
  RuntimeSetPtr set;
  if (Activate) {
    auto activated = Activate(ctx, frozen);
    if (!activated) return Fail(Wrap(std::move(activated).error(), "extension: activate generation {}", Generation));
    set = std::move(*activated);
  }
  // Covers both a missing Activate and one that succeeded with a null set, so a successful build
  // never returns a null Set.
  if (!set) set = std::make_shared<RuntimeSet>(std::make_shared<LiveScope>(Generation));
  return BuiltRuntime{std::move(frozen), std::move(set)};
}

RuntimeSnapshotPtr RuntimeSnapshot::WithGeneration(const RuntimeSnapshotPtr& s, uint64_t generation) {
  if (!s) return nullptr;
  auto next = snapshotAssembly::copy(*s);
  next->generation_ = generation;
  return next;
}

Result<RuntimeSnapshotPtr> RuntimeSnapshot::WithLiveContributions(const RuntimeSnapshotPtr& s, uint64_t generation,
                                                                  std::vector<Contribution> live) {
  // A null snapshot is not an error here: the result is a success that holds a null pointer, which
  // callers have to check.
  if (!s) return RuntimeSnapshotPtr();
  // Both conditions must hold. A plugin's tools, skills and hooks are kept, as are providers or
  // interceptors from any other scope.
  auto isLiveKind = [](const Contribution& c) {
    return c.Source.Scope == kScopePlugin && (c.Kind == kKindProvider || c.Kind == kKindStrategy ||
                                              c.Kind == kKindInterceptor || c.Kind == kKindUIAction);
  };
  std::vector<Contribution> kept;
  for (Contribution& c : s->catalog_->All()) {
    if (!isLiveKind(c)) kept.push_back(std::move(c));
  }
  // A restarted sidecar's declarations pass the same checks as a build's: no
  // unknown point, no priority out of range, and no slot taken from its holder.
  for (Contribution& c : live) c.ID = text::Trimmed(c.ID);
  std::vector<Error> problems;
  for (const Contribution& c : live) validateContribution(c, problems);
  if (!problems.empty()) return Fail(joinErrors(std::move(problems)));

  // resolveGroups moves contributions out of combined, so live is copied in rather than moved;
  // claimSlots still reads it further down. Kept entries come first and therefore win when rank
  // and Order are equal.
  std::vector<Contribution> combined = kept;
  combined.insert(combined.end(), live.begin(), live.end());
  resolution r;
  resolveGroups(combined, s->conflictPolicy_, r);
  ReplaceClaims claims;
  // Slots held by plugins are dropped, to be claimed anew by live. The other holders are entered
  // first, so the live claims are tested against them.
  for (const auto& [slot, holder] : s->replacements_) {
    if (holder.Scope != kScopePlugin) (void)claims.Claim(slot, holder);
  }
  claimSlots(live, claims, r.errors);
  if (!r.errors.empty()) return Fail(joinErrors(std::move(r.errors)));

  auto catalog = std::make_shared<extension::Catalog>();
  catalog->Add(std::move(r.resolved));
  catalog->Freeze();
  // Starts from a copy, so the prompt, tool schemas, hashes and conflict policy carry over. New
  // diagnostics are appended after those already in s.
  auto next = snapshotAssembly::copy(*s);
  next->generation_ = generation;
  next->interceptorChain_ = chainsOf(*catalog);
  next->replacements_ = claims.Holders();
  for (const ConflictError& c : r.conflicts) next->diagnostics_.push_back(c.Error());
  next->catalog_ = std::move(catalog);
  return RuntimeSnapshotPtr(std::move(next));
}

}  // namespace qm::extension
