// The records of the four UI methods, the payload record behind each surface
// and request kind, and the view tree with its limits. Extensions show
// structured UI only: the host renders these records, never markup of theirs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "extension/protocol/messages.h"

namespace qm::extension::protocol {

// View limits.
inline constexpr size_t kViewSlotBytes = 64;
inline constexpr size_t kViewAnchorBytes = 128;
inline constexpr int kViewMaxLevels = 8;
inline constexpr int kViewMaxNodes = 200;
inline constexpr size_t kViewValueBytes = 4000;
inline constexpr size_t kViewKeyBytes = 200;

struct UIActionParams {
  std::string ActionID;                     // "actionId", nonempty
  std::string SessionID;                    // "sessionId", nonempty
  uint64_t Generation = 0;                  // "generation"
  std::map<std::string, std::string> Args;  // "args", optional
  bool operator==(const UIActionParams&) const = default;
};
struct UIActionResult {
  bool Accepted = false;  // "accepted"
  std::string Message;    // "message", optional
  bool operator==(const UIActionResult&) const = default;
};

struct UISubmitParams {
  std::string SurfaceID;                  // "surfaceId", nonempty
  std::string SessionID;                  // "sessionId", nonempty
  uint64_t Generation = 0;                // "generation"
  std::map<std::string, RawJSON> Values;  // "values", any JSON per key
  bool operator==(const UISubmitParams&) const = default;
};
struct UISubmitResult {
  bool Accepted = false;  // "accepted"
  bool operator==(const UISubmitResult&) const = default;
};

struct UIPublishParams {
  std::string SurfaceID;    // "surfaceId", nonempty
  std::string SessionID;    // "sessionId", nonempty
  uint64_t Generation = 0;  // "generation"
  std::string Kind;         // "kind", UISurfaceKind
  RawJSON Payload;          // "payload": the record of the kind
  bool operator==(const UIPublishParams&) const = default;
};
struct UIPublishResult {
  bool Accepted = false;  // "accepted"
  bool operator==(const UIPublishResult&) const = default;
};

struct UIRequestParams {
  std::string SurfaceID;    // "surfaceId", nonempty
  std::string SessionID;    // "sessionId", nonempty
  uint64_t Generation = 0;  // "generation"
  std::string Kind;         // "kind", UIRequestKind
  RawJSON Payload;          // "payload"
  bool operator==(const UIRequestParams&) const = default;
};
struct UIRequestResult {
  bool Cancelled = false;                 // "cancelled"
  std::map<std::string, RawJSON> Values;  // "values", optional
  bool operator==(const UIRequestResult&) const = default;
};

struct UIKeyValue {
  std::string Key;    // "key", nonempty
  std::string Value;  // "value"
  bool operator==(const UIKeyValue&) const = default;
};
struct UIActionRef {
  std::string ActionID;  // "actionId", nonempty
  std::string Label;     // "label", nonempty
  bool operator==(const UIActionRef&) const = default;
};

struct UIStatusPayload {
  std::string Label;              // "label", nonempty
  std::string Detail;             // "detail"
  std::string Severity;           // "severity", UISeverity
  std::optional<double> Progress;  // "progress"
  bool operator==(const UIStatusPayload&) const = default;
};

struct UICardPayload {
  std::string Title;                 // "title"
  std::string Markdown;              // "markdown"
  std::string Text;                  // "text"
  std::vector<UIKeyValue> Fields;    // "fields"
  std::optional<double> Progress;    // "progress"
  std::vector<UIActionRef> Actions;  // "actions"
  bool operator==(const UICardPayload&) const = default;
};

struct UIPanelPayload {
  std::string Title;                 // "title"
  std::string Text;                  // "text"
  std::vector<UIKeyValue> Fields;    // "fields"
  std::optional<double> Progress;    // "progress"
  std::vector<UIActionRef> Actions;  // "actions"
  bool operator==(const UIPanelPayload&) const = default;
};

struct UIFormField {
  std::string Key;                   // "key", nonempty
  std::string Label;                 // "label"
  std::string Kind;                  // "kind", UIFieldKind
  std::vector<std::string> Options;  // "options"
  RawJSON Default;                   // "default", any JSON
  bool Required = false;             // "required"
  bool operator==(const UIFormField&) const = default;
};

struct UIFormPayload {
  std::string Title;                // "title"
  std::string Message;              // "message"
  std::vector<UIFormField> Fields;  // "fields", required
  bool operator==(const UIFormPayload&) const = default;
};

struct UINotificationPayload {
  std::string Title;     // "title", nonempty
  std::string Body;      // "body"
  std::string Severity;  // "severity", UISeverity
  bool operator==(const UINotificationPayload&) const = default;
};

struct UINode {
  std::string Kind;                // "kind", UINodeKind
  std::string Value;               // "value"
  std::string Key;                 // "key"
  std::string Label;               // "label"
  std::string Tone;                // "tone", UITone
  std::optional<double> Progress;  // "progress"
  std::string ActionID;            // "actionId"
  std::vector<UINode> Children;    // "children"
  bool operator==(const UINode&) const = default;
};

struct UIViewPayload {
  std::string Slot;          // "slot"
  std::string Anchor;        // "anchor": "tool:<callId>"
  std::vector<UINode> Body;  // "body", required
  bool operator==(const UIViewPayload&) const = default;
};

// The view rules: limits, the needs of each node kind, no children on leaves.
Result<> Validate(const UIViewPayload& v);

using UISurfacePayload = std::variant<UIStatusPayload, UICardPayload, UIFormPayload, UINotificationPayload,
                                      UIPanelPayload, UIViewPayload>;

// The payload of a published surface decoded strictly into its kind's
// record; "protocol: unknown UI surface kind %q" for a kind outside the six.
Result<UISurfacePayload> DecodeUIPublishPayload(std::string_view kind, std::string_view payload);
// The form payload of a UI request; "protocol: unknown UI request kind %q".
Result<UIFormPayload> DecodeUIRequestPayload(std::string_view kind, std::string_view payload);

}  // namespace qm::extension::protocol
