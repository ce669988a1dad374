// The "runtime" block of a manifest and its capability references, checked
// against fixed vocabularies.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/record.h"
#include "pluginpkg/manifest_internal.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// Names are matched exactly. Keep the size equal to the number of entries: too large a size would
// leave empty strings at the end, and an empty name would then be accepted.
constexpr std::array<std::string_view, 17> kInterceptPoints = {
    "session.start",     "session.end",       "session.load",        "session.save",     "session.rotate",
    "input.receive",     "agent.before_start", "system_prompt.build", "context.prepare",  "provider.request",
    "provider.response", "tool.before",       "tool.after",          "permission.decision", "compaction.prepare",
    "compaction.complete", "frontend.event"};

// Slots that are complete names by themselves. Those starting with "tool:" or "provider:" carry a
// name of their own and are handled in validateRuntimeSlot.
constexpr std::array<std::string_view, 8> kFixedSlots = {"system_prompt", "context",        "provider_request",
                                                         "provider_response", "compaction", "session_policy",
                                                         "permission",    "frontend_events"};

// The order here is also the order shown in the error for an unknown capability.
constexpr std::array<std::string_view, 4> kFeatureFamilies = {"interceptors", "strategies", "providers", "ui"};

// Both bounds are themselves allowed, so -1000 and 1000 pass and 1001 fails.
constexpr int64_t kMinPriority = -1000;
constexpr int64_t kMaxPriority = 1000;

bool hasBlank(std::string_view s) { return s.find_first_of(" \t\n") != std::string_view::npos; }

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Identifies a capability when looking for duplicates. Version and hash are left out, so two
// versions of the same namespace, kind and ID give the same key, and trimming makes " a " and "a"
// equal.
std::string CapabilityRef::Key() const {
  return fmt::format("{}/{}/{}", text::TrimSpace(Namespace), text::TrimSpace(Kind), text::TrimSpace(ID));
}

// Drops the version range and the optional flag, which exist only on the requirement side. The
// values are matched to fields by position, so a change of field order in the target type must be
// repeated here.
extension::Capability CapabilityRef::ToCapability() const {
  return {{text::Trimmed(Namespace), text::Trimmed(Kind), text::Trimmed(ID)},
          text::Trimmed(Version),
          text::Trimmed(SchemaHash)};
}

extension::Requirement CapabilityRef::ToRequirement() const {
  return {{text::Trimmed(Namespace), text::Trimmed(Kind), text::Trimmed(ID)},
          text::Trimmed(Version),
          text::Trimmed(VersionRange),
          text::Trimmed(SchemaHash),
          Optional};
}

// Accepts two forms. "acme/large" splits at its only slash into name and model. "plugin/p/n/m"
// fails that test because the part after the first slash still contains slashes, and is then read
// as plugin p, name n and model m.
bool validRuntimeProviderRef(std::string_view ref) {
  if (const size_t slash = ref.find('/'); slash != std::string_view::npos) {
    const std::string_view name = ref.substr(0, slash), model = ref.substr(slash + 1);
    if (!name.empty() && !model.empty() && model.find('/') == std::string_view::npos) return true;
  }
  // A reference with exactly one slash and text on both sides has already returned, so what
  // remains needs the long form.
  if (!ref.starts_with("plugin/")) return false;
  // Skips the 7 characters of "plugin/".
  std::string_view rest = ref.substr(7);
  const size_t a = rest.find('/');
  if (a == std::string_view::npos) return false;
  const std::string_view plugin = rest.substr(0, a);
  if (plugin.empty() || hasBlank(plugin)) return false;
  rest = rest.substr(a + 1);
  const size_t b = rest.find('/');
  if (b == std::string_view::npos) return false;
  const std::string_view name = rest.substr(0, b), model = rest.substr(b + 1);
  // The model is the last part, so a further slash, as in "plugin/p/n/m/z", is refused.
  return !name.empty() && !model.empty() && model.find('/') == std::string_view::npos;
}

// Tries the fixed names first and then the two prefixes, so the final error is reached only for a
// slot that fits none of them. "tool:grep" passes, "tool:" and "tool:a b" do not.
Result<> validateRuntimeSlot(std::string_view slot) {
  if (contains(kFixedSlots, slot)) return Ok();
  if (slot.starts_with("tool:")) {
    const std::string_view tool = slot.substr(5);
    if (tool.empty() || hasBlank(tool)) {
      return Failf("runtime.replaces: invalid tool slot {}: empty or whitespace tool name", text::Quote(slot));
    }
    return Ok();
  }
  if (slot.starts_with("provider:")) {
    // The 9 characters of "provider:" are cut off, and the rest must be a full provider reference.
    if (!validRuntimeProviderRef(slot.substr(9))) {
      return Failf(
          "runtime.replaces: invalid provider slot {}: want provider:<name>/<model> or "
          "provider:plugin/<plugin>/<name>/<model>",
          text::Quote(slot));
    }
    return Ok();
  }
  return Failf("runtime.replaces: unknown slot {}", text::Quote(slot));
}

// Has three outcomes: an empty optional when the block is absent or null, a filled one when it is
// valid, and an error otherwise. Checks run in a fixed order and the first failure is returned, so
// a manifest with several mistakes reports one at a time.
Result<std::optional<RuntimeSpec>> parseV1Runtime(const nlohmann::json* v) {
  if (!v || v->is_null()) return std::optional<RuntimeSpec>();
  // Runs before any field is read, so a misspelt key is reported and not silently ignored.
  QM_TRY(refuseUnknownKeys(*v, "runtime",
                           {"command", "args", "env", "required", "priority", "intercepts", "replaces",
                            "capabilities", "timeoutMillis"}));
  RuntimeSpec rt;
  const json::Record r(v, "RuntimeSpec");
  // The lambda gives the early returns of QM_TRY somewhere to go, so a failure in any of the reads
  // passes through the one labelled call.
  QM_TRY(labelled("runtime", [&]() -> Result<> {
    QM_TRY(r.String("command", rt.Command));
    QM_TRY(r.Strings("args", rt.Args));
    QM_TRY(r.StringMap("env", rt.Env));
    QM_TRY(r.Bool("required", rt.Required));
    QM_TRY(r.Int("priority", rt.Priority));
    QM_TRY(r.Strings("intercepts", rt.Intercepts));
    QM_TRY(r.Strings("replaces", rt.Replaces));
    QM_TRY(r.Strings("capabilities", rt.Capabilities));
    return r.Int("timeoutMillis", rt.TimeoutMillis);
  }()));
  // Trimming comes before the emptiness test, so a command of blanks counts as missing.
  rt.Command = text::Trimmed(rt.Command);
  if (rt.Command.empty()) return Failf("runtime.command is required when a runtime is declared");
  for (size_t i = 0; i < rt.Args.size(); ++i) {
    // Trimmed only for the test. The argument itself keeps its blanks, since they may matter to
    // the command.
    if (text::TrimSpace(rt.Args[i]).empty()) return Failf("runtime.args[{}] must not be empty", i);
  }
  for (const auto& [k, val] : rt.Env) {
    if (text::TrimSpace(k).empty()) return Failf("runtime.env contains an empty key");
  }
  // Both limits appear in the message, so it stays right if the constants change.
  if (rt.Priority < kMinPriority || rt.Priority > kMaxPriority) {
    return Failf("runtime.priority {} out of range [{}, {}]", rt.Priority, kMinPriority, kMaxPriority);
  }
  // Zero passes, and only negative values are refused.
  if (rt.TimeoutMillis < 0) return Failf("runtime.timeoutMillis {} must not be negative", rt.TimeoutMillis);
  for (const std::string& p : rt.Intercepts) {
    if (!contains(kInterceptPoints, p)) return Failf("runtime.intercepts: unknown interceptor point {}", text::Quote(p));
  }
  for (const std::string& s : rt.Replaces) QM_TRY(validateRuntimeSlot(s));
  for (const std::string& c : rt.Capabilities) {
    if (!contains(kFeatureFamilies, c)) {
      return Failf("runtime.capabilities: unknown capability {} (want one of: {})", text::Quote(c),
                   fmt::join(kFeatureFamilies, ", "));
    }
  }
  return std::optional<RuntimeSpec>(std::move(rt));
}

// Serves both lists of references. The flag chooses which validation applies, and the label,
// extended by the index as in "provides[0]", tells the user which entry is wrong. An absent or
// null list gives an empty result, and one bad entry fails the whole list.
Result<std::vector<CapabilityRef>> parseCapabilityRefs(const nlohmann::json* v, std::string_view label,
                                                       bool asRequirements) {
  std::vector<CapabilityRef> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Failf("{} must be an array", label);
  for (size_t i = 0; i < v->size(); ++i) {
    const nlohmann::json& e = (*v)[i];
    const std::string elabel = fmt::format("{}[{}]", label, i);
    QM_TRY(refuseUnknownKeys(e, elabel,
                             {"namespace", "kind", "id", "version", "versionRange", "schemaHash", "optional"}));
    CapabilityRef ref;
    const json::Record r(&e, "CapabilityRef");
    QM_TRY(labelled(elabel, [&]() -> Result<> {
      QM_TRY(r.String("namespace", ref.Namespace));
      QM_TRY(r.String("kind", ref.Kind));
      QM_TRY(r.String("id", ref.ID));
      QM_TRY(r.String("version", ref.Version));
      QM_TRY(r.String("versionRange", ref.VersionRange));
      QM_TRY(r.String("schemaHash", ref.SchemaHash));
      return r.Bool("optional", ref.Optional);
    }()));
    // The trimmed text is written back, so the stored reference is already clean when it is
    // validated and later converted.
    for (std::string* f : {&ref.Namespace, &ref.Kind, &ref.ID, &ref.Version, &ref.VersionRange, &ref.SchemaHash}) {
      *f = text::Trimmed(*f);
    }
    // Validation belongs to the converted types, so the entry is converted just to be checked and
    // the result is thrown away.
    Result<> valid = asRequirements ? ref.ToRequirement().Validate() : ref.ToCapability().Validate();
    if (!valid) return Fail(Wrap(std::move(valid).error(), "{}", elabel));
    out.push_back(std::move(ref));
  }
  return out;
}

// Compares by Key, so entries that differ only in version are duplicates. The index reported is
// that of the later entry: if entries 0 and 2 match, the message names provides[2].
Result<> validateV2Capabilities(const Manifest& m) {
  std::set<std::string> seen;
  for (size_t i = 0; i < m.Provides.size(); ++i) {
    const std::string key = m.Provides[i].Key();
    if (!seen.insert(key).second) return Failf("provides[{}]: duplicate capability {}", i, key);
  }
  return Ok();
}

// Converts anew on each call and keeps the manifest's order, optional requirements included.
std::vector<extension::Requirement> Package::Requires() const {
  std::vector<extension::Requirement> out;
  for (const CapabilityRef& r : Manifest.Requires) out.push_back(r.ToRequirement());
  return out;
}

std::vector<extension::Capability> Package::ProvidesCapabilities() const {
  std::vector<extension::Capability> out;
  for (const CapabilityRef& r : Manifest.Provides) out.push_back(r.ToCapability());
  return out;
}

}  // namespace qm::pluginpkg
