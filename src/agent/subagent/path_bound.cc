// The confinement of a writing sub-agent's registry to its write claim.
#include <nlohmann/json.hpp>

#include "agent/subagent/restricted_tools.h"
#include "agent/subagent/write_claims.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool_builtin/workspace.h"

namespace qm::agent::subagent {
namespace {

// A writer tool that refuses, before it runs, every path outside the claim.
// It forwards the preview, so the checkpoint still captures what it changes.
class pathBoundWriter : public tool::Tool, public tool::PlanModeClassifier, public tool::Previewer {
 public:
  // Takes its own copy of the claim and of the work dir, so the wrapper does not depend on the
  // caller's objects after binding.
  pathBoundWriter(tool::ToolPtr inner, WritePathSet claims, std::string work_dir)
      : inner_(std::move(inner)), claims_(std::move(claims)), workDir_(std::move(work_dir)) {}
  std::string Name() const override { return inner_->Name(); }
  std::string Description() const override { return inner_->Description(); }
  std::string Schema() const override { return inner_->Schema(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  // An inner tool that does not classify itself counts as not safe for plan mode.
  bool PlanModeSafe() const override {
    auto* c = tool::Capability<tool::PlanModeClassifier>(inner_);
    return c && c->PlanModeSafe();
  }
  // Without a previewer inside, the answer is an empty change and not an error.
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override {
    auto* p = tool::Capability<tool::Previewer>(inner_);
    if (!p) return diff::Change{};
    return p->Preview(ctx, args);
  }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    // The inner tool's name goes along because the arguments are read per tool. If no paths can be
    // extracted because of an error, that error is returned and the inner tool does not run.
    QM_ASSIGN_OR_RETURN(std::vector<std::string> paths,
                        extractWritePathsFromArgs(inner_->Name(), workDir_, args, claims_.Style));
    // All paths are checked before anything runs, so a call that names one path inside the claim
    // and one outside is refused whole and leaves no half-done work.
    for (const auto& p : paths) {
      if (!claims_.AllowsPath(p))
        return Fail(text::GoErrorf("write path %q is outside this subagent's declared write_paths", p));
    }
    return inner_->Execute(ctx, args);
  }

 private:
  tool::ToolPtr inner_;
  WritePathSet claims_;
  std::string workDir_;
};

// use_capability of a path-bound writer: only proven read-only calls run.
class pathBoundCapabilityProxy : public tool::Tool, public tool::CallResolver {
 public:
  // resolver_ is a plain pointer obtained from inner_, so inner_ must be declared first and held
  // as long as the proxy lives. It is used without a null check: BindWritePaths builds the proxy
  // only for tools that have a CallResolver.
  explicit pathBoundCapabilityProxy(tool::ToolPtr inner)
      : inner_(std::move(inner)), resolver_(tool::Capability<tool::CallResolver>(inner_)) {}
  std::string Name() const override { return inner_->Name(); }
  std::string Description() const override { return inner_->Description(); }
  std::string Schema() const override { return inner_->Schema(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  Result<tool::ResolvedCall> ResolveCall(const Context& ctx, std::string_view args) override {
    QM_ASSIGN_OR_RETURN(tool::ResolvedCall r, resolver_->ResolveCall(ctx, args));
    // Actions other than "call", and calls whose result is already there, run no target and pass
    // through unchecked.
    if (r.ProxyAction != "call" || r.SkipExecute) return r;
    auto* annotations = tool::Capability<tool::MCPAnnotations>(r.Target);
    const bool destructive = annotations && annotations->MCPDestructiveHint();
    // The read-only flag alone is not enough: a target marked ReadOnly that also carries the
    // destructive hint is refused. A target without annotations is judged by the flag only.
    if (!r.Target || !r.ReadOnly || destructive) {
      return Fail(text::GoErrorf(
          "use_capability target %q is not proven read-only; explicit write_paths sub-agents cannot execute unscoped "
          "MCP writers",
          r.TargetName));
    }
    return r;
  }
  // Goes through this class's own ResolveCall, not the inner tool's Execute, so the read-only
  // check comes before Commit and before the target.
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    QM_ASSIGN_OR_RETURN(tool::ResolvedCall r, ResolveCall(ctx, args));
    // Commit runs ahead of the SkipExecute test, so its effect also happens for calls that return
    // a ready result. If it fails, nothing further runs.
    if (r.Commit) {
      if (auto done = r.Commit(); !done) return Fail(done.error());
    }
    if (r.SkipExecute) return r.Result;
    if (r.Target) return r.Target->Execute(ctx, r.Args);
    return Fail(Error::New("use_capability resolved no target"));
  }

 private:
  tool::ToolPtr inner_;
  tool::CallResolver* resolver_;
};

// Makes a bash tool whose writes are bound to the given roots; the flag is false when there are no
// roots or the rebinding yields nothing. A foregroundOnlyBash is opened, its inner tool rebound
// and the result wrapped again, since rebinding alone would lose the foreground restriction.
std::pair<tool::ToolPtr, bool> rebindBashToClaimRoots(const tool::ToolPtr& t, const std::vector<std::string>& roots) {
  if (roots.empty()) return {nullptr, false};
  if (auto* wrapped = dynamic_cast<foregroundOnlyBash*>(t.get())) {
    auto rebound = tool::builtin::RebindBashWriteRoots(wrapped->inner(), roots);
    if (!rebound) return {nullptr, false};
    return {std::make_shared<foregroundOnlyBash>(std::move(rebound)), true};
  }
  auto rebound = tool::builtin::RebindBashWriteRoots(t, roots);
  return {rebound, rebound != nullptr};
}

}  // namespace

// Builds a new registry and leaves the given one unchanged. The returned registry is non-null even
// for null input, and names that could not be confined are listed in dropped, in the order of
// Names().
BoundRegistry BindWritePaths(const tool::Registry* registry, const WritePathSet& claim, std::string_view work_dir,
                             bool bash_confinement) {
  BoundRegistry out{std::make_shared<tool::Registry>(), {}};
  if (!registry) return out;
  const auto names = registry->Names();
  // An empty claim means no confinement: the tools are carried over unwrapped.
  if (claim.Empty()) {
    for (const auto& name : names) {
      if (auto t = registry->Get(name)) out.registry->Add(std::move(t));
    }
    return out;
  }
  const auto roots = claim.Roots();
  for (const auto& name : names) {
    auto t = registry->Get(name);
    if (!t) continue;
    // bash and use_capability are matched by name ahead of the ReadOnly test, so what they report
    // about themselves cannot let them in unwrapped.
    if (name == "bash") {
      auto [rebound, ok] = bash_confinement ? rebindBashToClaimRoots(t, roots) : std::pair<tool::ToolPtr, bool>{};
      if (ok) {
        out.registry->Add(std::move(rebound));
      } else {
        out.dropped.push_back(name);
      }
    } else if (name == "use_capability") {
      if (tool::Capability<tool::CallResolver>(t)) {
        out.registry->Add(std::make_shared<pathBoundCapabilityProxy>(t));
      } else {
        out.dropped.push_back(name);
      }
    } else if (t->ReadOnly()) {
      out.registry->Add(std::move(t));
    } else if (IsWriterTool(name)) {
      out.registry->Add(std::make_shared<pathBoundWriter>(std::move(t), claim, std::string(work_dir)));
    } else {
      // A tool that neither reports itself read-only nor is a known writer has no path check to
      // put around it, so it is left out.
      out.dropped.push_back(name);
    }
  }
  return out;
}

}  // namespace qm::agent::subagent
