/*
 * Parses replacement slot text and records which source holds each slot. ParseSlot tries the plain
 * strategy names first, then the "tool:" and "provider:" prefixes, and reports anything else as
 * unknown. ReplaceClaims::Claim parses before it touches the holder map, so malformed text never
 * becomes a key there. claimedSlots reads the slots from a payload without parsing them.
 */
#include "extension/slots.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/quote.h"

namespace qm::extension {
namespace {

bool hasSlotWhitespace(std::string_view s) { return s.find_first_of(" \t\n") != std::string_view::npos; }

// "<name>/<model>", or "plugin/<plugin>/<name>/<model>".
bool providerSlotTarget(std::string_view t) {
  // One slash is enough here, so "a/b" passes at once. The plugin form has more slashes, which
  // splitProviderRef refuses, and is taken apart below.
  if (splitProviderRef(t)) return true;
  if (!t.starts_with("plugin/")) return false;
  const std::string_view rest = t.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view plugin = rest.substr(0, slash);
  // "plugin/p/a/b" leaves "p/a/b" after the seven-character prefix, then plugin "p" and reference
  // "a/b".
  return !plugin.empty() && !hasSlotWhitespace(plugin) && splitProviderRef(rest.substr(slash + 1));
}

}  // namespace

const std::vector<Slot>& strategySlots() {
  static const std::vector<Slot> slots = {"system_prompt", "context",        "provider_request", "provider_response",
                                          "compaction",    "session_policy", "permission",       "frontend_events"};
  return slots;
}

bool splitProviderRef(std::string_view ref, std::string_view* name, std::string_view* model) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view n = ref.substr(0, slash), m = ref.substr(slash + 1);
  // "a/", "/b" and "a/b/c" all fail. The outputs are written after this check, so a failed call
  // leaves them alone; on success they are views into ref and live no longer than its text.
  if (n.empty() || m.empty() || m.find('/') != std::string_view::npos) return false;
  if (name) *name = n;
  if (model) *model = m;
  return true;
}

Result<Slot> ParseSlot(std::string_view text) {
  const auto& plain = strategySlots();
  if (std::find(plain.begin(), plain.end(), text) != plain.end()) return Slot(text);
  if (text.starts_with("tool:")) {
    const std::string_view name = text.substr(5);
    if (name.empty() || hasSlotWhitespace(name)) {
      return Failf("extension: invalid tool slot {}: empty or whitespace tool name", text::Quote(text));
    }
    return Slot(text);
  }
  if (text.starts_with("provider:")) {
    if (!providerSlotTarget(text.substr(9))) {
      return Failf(
          "extension: invalid provider slot {}: want provider:<name>/<model> or "
          "provider:plugin/<plugin>/<name>/<model>",
          text::Quote(text));
    }
    return Slot(text);
  }
  return Failf("extension: unknown slot {}", text::Quote(text));
}

std::string SlotConflictError::Error() const {
  std::string list = "[";
  for (size_t i = 0; i < Owners.size(); ++i) {
    if (i > 0) list += ' ';
    list += renderSource(Owners[i]);
  }
  list += ']';
  return fmt::format("extension: replacement slot {} claimed by {}", text::Quote(Slot), list);
}

Result<> ReplaceClaims::Claim(std::string_view slot, const ContributionSource& source) {
  QM_ASSIGN_OR_RETURN(Slot parsed, ParseSlot(slot));
  if (auto it = holders_.find(parsed); it != holders_.end()) {
    SlotConflictError e{parsed, {it->second, source}};
    // The message is built before the error object is moved into the result.
    std::string msg = e.Error();
    return Fail(Error::Typed(std::move(e), std::move(msg)));
  }
  holders_.emplace(std::move(parsed), source);
  return Ok();
}

std::vector<Slot> claimedSlots(const Contribution& c) {
  // A contribution without a payload gives a null cast and so no slots.
  if (const auto* claimer = dynamic_cast<const SlotClaimer*>(c.Payload.get())) return claimer->ReplacementSlots();
  return {};
}

}  // namespace qm::extension
