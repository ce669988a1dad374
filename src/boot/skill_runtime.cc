/*
 * Connects the main skill store to the rest of the runtime through small adapter objects. The
 * store is handed one adapter that lists the MCP tools of a skill's package and one that reports
 * which required capabilities are not ready. Both keep a copy of the same facts with the strong
 * store pointer cleared, and compute their answers anew at each call. Sub-agent profiles come from
 * a separate adapter that the caller receives and passes on itself.
 */
#include "boot/skill_runtime.h"

#include <set>

#include "boot/capability.h"
#include "capability/catalog.h"
#include "text/strings.h"

namespace qm::boot {
namespace {

class runtimeBindings final : public skill::ToolBindings {
 public:
  // The store is handed this object as a shared pointer, so a strong pointer back to it could keep
  // both alive for good.
  explicit runtimeBindings(skillRuntimeFacts f) : f_(std::move(f)) { f_.store = nullptr; }

  std::vector<tool::MCPBinding> For(const skill::Skill& s) const override {
    std::vector<tool::MCPBinding> out;
    if (!f_.registry) return out;
    std::set<std::string> bound;
    // Every registered server name is noted, also those of other packages, so the cache below adds
    // nothing for a live server. The name is copied before the binding is moved out.
    for (tool::MCPBinding& b : f_.registry->MCPBindings()) {
      bound.insert(b.Server);
      if (b.Package == s.Plugin) out.push_back(std::move(b));
    }
    // The package's servers not registered here, from a cache that matches their settings.
    std::vector<plugin::Spec> unbound;
    for (const plugin::Spec& spec : f_.specs)
      if (spec.Package == s.Plugin && !bound.contains(text::Trimmed(spec.Name))) unbound.push_back(spec);
    if (unbound.empty()) return out;
    const capability::CachedToolLists cached = capability::LoadCachedToolsForSpecs(unbound);
    for (const plugin::Spec& spec : unbound) {
      const std::string server = text::Trimmed(spec.Name);
      auto fresh = cached.Fresh.find(server);
      auto tools = cached.Tools.find(server);
      // A cached list counts only when it is present and marked fresh; otherwise the server
      // contributes no tools.
      if (fresh == cached.Fresh.end() || !fresh->second || tools == cached.Tools.end()) continue;
      for (const plugin::CachedTool& t : tools->second) {
        tool::MCPBinding b;
        b.Package = spec.Package;
        b.Server = server;
        b.RawName = t.Name;
        b.VisibleName = t.Name;
        // With the prefix "gh_", the tool "gh_list" becomes "list", while a tool named just "gh_"
        // keeps its name, since stripping would leave nothing. RawName and the capability id keep
        // the full name.
        if (!spec.StripRawPrefix.empty() && b.VisibleName.starts_with(spec.StripRawPrefix) &&
            b.VisibleName.size() > spec.StripRawPrefix.size())
          b.VisibleName = b.VisibleName.substr(spec.StripRawPrefix.size());
        b.CallableName = plugin::toolName(server, b.VisibleName);
        b.CapabilityID = "mcp-tool:" + server + "/" + t.Name;
        out.push_back(std::move(b));
      }
    }
    return out;
  }

 private:
  skillRuntimeFacts f_;
};

// A fresh catalog per check, so a server that connects or fails meanwhile counts.
class catalogPolicy final : public skill::InvocationPolicy {
 public:
  // The store holds this policy: keep it only weakly.
  explicit catalogPolicy(skillRuntimeFacts f) : store_(f.store), f_(std::move(f)) { f_.store = nullptr; }

  std::vector<std::string> Missing(const std::vector<std::string>& ids) const override {
    const capabilityInputs in{f_.registry, store_.lock(), f_.servers, f_.specs, f_.host};
    return runtimeCatalog(in).RequiresReady(ids).second;
  }

 private:
  // Must stay declared before f_: members are initialized in this order, and the constructor reads
  // f.store before it moves f away.
  std::weak_ptr<const skill::Store> store_;
  skillRuntimeFacts f_;
};

class configuredProfiles final : public skill::ProfileSource {
 public:
  configuredProfiles(std::function<std::string(std::string_view)> model,
                     std::function<std::string(std::string_view)> effort)
      : model_(std::move(model)), effort_(std::move(effort)) {}
  // One setting is enough for a profile, with the other left empty. With neither, the skill has no
  // profile at all.
  std::optional<tool::Profile> For(const skill::Skill& s) const override {
    tool::Profile p;
    if (model_) p.Model = model_(s.Name);
    if (effort_) p.Effort = effort_(s.Name);
    if (p.Model.empty() && p.Effort.empty()) return std::nullopt;
    return p;
  }

 private:
  std::function<std::string(std::string_view)> model_, effort_;
};

}  // namespace

void configureSkillStore(const skillRuntimeFacts& facts) {
  if (!facts.store) return;
  facts.store->ConfigureToolBindings(std::make_shared<runtimeBindings>(facts));
  facts.store->ConfigureInvocationPolicy(std::make_shared<catalogPolicy>(facts));
}

skill::ProfileSourcePtr newSkillProfiles(std::function<std::string(std::string_view)> model,
                                         std::function<std::string(std::string_view)> effort) {
  return std::make_shared<configuredProfiles>(std::move(model), std::move(effort));
}

}  // namespace qm::boot
