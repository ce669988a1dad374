// The runtime builder and its snapshot: what the program and its extensions
// contribute, checked, resolved to one winner per kind and id (hooks and
// interceptors all stay), with the holder of each replacement slot, frozen
// into one runtime generation with its tool schemas, interceptor chains and
// the hashes of the prompt prefix a provider may cache.
//
//   extension::Builder b;
//   b.Contributors = {extension::StaticContributor("boot-legacy", list)};
//   b.Generation = gen;
//   b.SystemPrompt = prompt;
//   b.ConflictPolicy = extension::ConflictReport;
//   QM_ASSIGN_OR_RETURN(auto built, b.Build(ctx));  // built.Snapshot, built.Set
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "extension/contribution.h"
#include "extension/scope.h"
#include "extension/slots.h"
#include "provider/schema.h"

namespace qm::extension {

// The builder's conflict policy.
enum : int {
  ConflictFail = 0,    // a conflict between sources of equal rank fails the build
  ConflictReport = 1,  // the winner stays and the conflict becomes a diagnostic
};

// One problem of one contribution.
struct ValidationError {
  ContributionKind Kind{};
  std::string ID{};  // may be empty
  std::string Reason{};

  // extension: invalid <kind> "<id>": <reason>, or without an id
  // extension: invalid <kind> contribution: <reason>
  std::string Error() const;
};

class RuntimeSnapshot;
using RuntimeSnapshotPtr = std::shared_ptr<const RuntimeSnapshot>;
using RuntimeSetPtr = std::shared_ptr<RuntimeSet>;

struct BuiltRuntime {
  RuntimeSnapshotPtr Snapshot;
  RuntimeSetPtr Set;
};

// The input of one build, filled by the caller.
struct Builder {
  std::vector<ContributorPtr> Contributors{};  // asked in this order
  uint64_t Generation = 0;
  std::string SystemPrompt{};
  // Called once the snapshot is assembled; no set back means a fresh one.
  std::function<Result<RuntimeSetPtr>(const Context&, const RuntimeSnapshotPtr&)> Activate{};
  int ConflictPolicy = ConflictFail;

  // discover, parse, validate, resolve, assemble, activate.
  Result<BuiltRuntime> Build(const Context& ctx) const;
};

// Lower case and, when it begins "mcp__", a well-formed MCP tool name.
bool ValidToolID(std::string_view id);

// The tool schema of a payload: a tool contract entry, a provider tool
// schema or a tool, with its parameters canonical.
bool toolSchemaOf(const PayloadPtr& payload, provider::ToolSchema& out);

class RuntimeSnapshot {
 public:
  uint64_t Generation() const { return generation_; }
  // The frozen catalog itself.
  const extension::Catalog& Catalog() const { return *catalog_; }
  const std::string& SystemPrompt() const { return systemPrompt_; }
  std::vector<provider::ToolSchema> ToolSchemas() const { return toolSchemas_; }
  std::map<InterceptorPoint, std::vector<Contribution>> InterceptorChain() const { return interceptorChain_; }
  std::map<extension::Slot, ContributionSource> Replacements() const { return replacements_; }
  std::vector<std::string> Diagnostics() const { return diagnostics_; }
  const std::string& CacheHash() const { return cacheHash_; }
  // (systemHash, toolsHash)
  std::pair<std::string, std::string> CacheShape() const { return {systemHash_, toolsHash_}; }
  int ConflictPolicy() const { return conflictPolicy_; }

  // The same snapshot under another generation; the parts are shared.
  static RuntimeSnapshotPtr WithGeneration(const RuntimeSnapshotPtr& s, uint64_t generation);
  // The snapshot with the plugins' providers, strategies, interceptors and UI
  // actions replaced by live ones, which are checked, resolved and claim
  // their slots as in a build; tool schemas, prompt and hashes stay.
  static Result<RuntimeSnapshotPtr> WithLiveContributions(const RuntimeSnapshotPtr& s, uint64_t generation,
                                                          std::vector<Contribution> live);

 private:
  friend struct Builder;
  friend struct snapshotAssembly;

  uint64_t generation_ = 0;
  CatalogPtr catalog_ = std::make_shared<const extension::Catalog>();
  std::string systemPrompt_;
  std::vector<provider::ToolSchema> toolSchemas_;
  std::map<InterceptorPoint, std::vector<Contribution>> interceptorChain_;
  std::map<extension::Slot, ContributionSource> replacements_;
  std::vector<std::string> diagnostics_;
  std::string cacheHash_;
  std::string systemHash_;
  std::string toolsHash_;
  int conflictPolicy_ = ConflictFail;
};

// The SHA-256 hex of the compact tool-schema array ("[]" for none); the
// hash of nothing when a schema's parameters are not JSON.
std::string toolSchemasHash(const std::vector<provider::ToolSchema>& schemas);

}  // namespace qm::extension
