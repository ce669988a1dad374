/*
 * Turns the JSON payload of a UI message into a typed record picked by the message's kind string,
 * and bounds the node tree that a view may carry. The two decode functions only choose the record
 * type and leave the parsing to Decode. The view check is not called from here: the table in
 * schema.cc attaches it to the UIViewPayload descriptor.
 */
#include "extension/protocol/ui.h"

#include <fmt/format.h>

#include "extension/protocol/decode.h"
#include "text/quote.h"

namespace qm::extension::protocol {
namespace {

// One node at a level, sharing the tree's node budget. The level bound is
// tested before anything deeper is looked at, so the recursion never goes
// past the ninth level whatever the tree holds.
Result<> CheckNode(const UINode& n, int level, int& budget) {
  if (level > kViewMaxLevels) return Failf("view nests deeper than {} levels", kViewMaxLevels);
  // The budget counts down, so with a limit of N the Nth node still passes and the next one finds
  // 0.
  if (budget == 0) return Failf("view holds more than {} nodes", kViewMaxNodes);
  --budget;
  if (n.Value.size() > kViewValueBytes || n.Key.size() > kViewKeyBytes || n.Label.size() > kViewKeyBytes) {
    return Failf("view node {} carries more text than a surface can show", text::Quote(n.Kind));
  }
  const std::string& k = n.Kind;
  if (k == "row" || k == "stack") {
    if (n.Children.empty()) return Failf("{} has no children", k);
    for (const UINode& c : n.Children) QM_TRY(CheckNode(c, level + 1, budget));
    return Ok();
  }
  if (k == "kv") {
    if (n.Key.empty()) return Failf("kv needs a key");
  } else if (k == "pip") {
    if (n.Tone.empty()) return Failf("pip needs a tone to mean anything");
  } else if (k == "text" || k == "markdown") {
    if (n.Value.empty()) return Failf("{} needs a value", k);
  } else if (k == "meter") {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!n.Progress || !(*n.Progress >= 0 && *n.Progress <= 1)) return Failf("meter needs a progress between 0 and 1");
  } else if (k == "button") {
    if (n.ActionID.empty() || n.Label.empty()) return Failf("button needs an actionId and a label");
  } else if (k != "divider") {
    return Failf("unknown view node kind {}", text::Quote(k));
  }
  // Only leaf kinds get here, since row and stack have already returned.
  if (!n.Children.empty()) return Failf("view node {} cannot have children", text::Quote(k));
  return Ok();
}

template <class T>
Result<UISurfacePayload> PayloadAs(std::string_view payload) {
  QM_ASSIGN_OR_RETURN(T rec, Decode<T>(payload));
  return UISurfacePayload(std::move(rec));
}

}  // namespace

Result<> Validate(const UIViewPayload& v) {
  if (v.Slot.size() > kViewSlotBytes) return Failf("view slot is longer than {} characters", kViewSlotBytes);
  if (!v.Anchor.empty()) {
    if (v.Anchor.size() > kViewAnchorBytes) return Failf("view anchor is longer than {} characters", kViewAnchorBytes);
    // The size 5 is the bare prefix "tool:" with no call id after it.
    if (!v.Anchor.starts_with("tool:") || v.Anchor.size() == 5) {
      return Failf("view anchor must name a tool call as {}", text::Quote("tool:<callId>"));
    }
    if (!v.Slot.empty()) return Failf("a view cannot both stand in a slot and replace a card");
  }
  if (v.Body.empty()) return Failf("view body is empty");
  // One budget for the whole body, passed by reference, so many small top-level trees count
  // together.
  int budget = kViewMaxNodes;
  for (const UINode& n : v.Body) QM_TRY(CheckNode(n, 1, budget));
  return Ok();
}

Result<UISurfacePayload> DecodeUIPublishPayload(std::string_view kind, std::string_view payload) {
  if (kind == "status") return PayloadAs<UIStatusPayload>(payload);
  if (kind == "card") return PayloadAs<UICardPayload>(payload);
  if (kind == "form") return PayloadAs<UIFormPayload>(payload);
  if (kind == "notification") return PayloadAs<UINotificationPayload>(payload);
  if (kind == "panel") return PayloadAs<UIPanelPayload>(payload);
  if (kind == "view") return PayloadAs<UIViewPayload>(payload);
  return Failf("protocol: unknown UI surface kind {}", text::Quote(kind));
}

Result<UIFormPayload> DecodeUIRequestPayload(std::string_view kind, std::string_view payload) {
  // All four kinds share the form record, so the kind is checked but not kept in the result.
  if (kind == "confirm" || kind == "input" || kind == "select" || kind == "multiselect") {
    return Decode<UIFormPayload>(payload);
  }
  return Failf("protocol: unknown UI request kind {}", text::Quote(kind));
}

}  // namespace qm::extension::protocol
