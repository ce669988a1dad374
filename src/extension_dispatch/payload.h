// The typed records the host hands to interceptors at each of the
// seventeen intercept points, their JSON form, and the checks a sidecar's
// replacement must pass before it is written back into the host's record.
// The host's own payloads are never validated; only replacements are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "extension/protocol/messages.h"
#include "json/writer.h"

namespace qm::extension::dispatch {

class Payload {
 public:
  virtual ~Payload() = default;
  // The point the record belongs to (the session record's Phase names its own).
  virtual std::string_view Point() const = 0;
  virtual Result<> Validate() const = 0;
  virtual std::string_view TypeName() const = 0;
  // Empty fields are left out.
  Result<std::string> ToJSON() const;

  // Internal to the codec: the record's keys, its writer and its reader.
  virtual const std::vector<std::string_view>& keys() const = 0;
  virtual void write(json::Writer& w) const = 0;
  virtual Result<> read(const nlohmann::json& obj) = 0;
  virtual void assignFrom(const Payload& src) = 0;
};
using PayloadPtr = std::unique_ptr<Payload>;

template <class T>
class PayloadOf : public Payload {
 public:
  void assignFrom(const Payload& src) override { *static_cast<T*>(this) = static_cast<const T&>(src); }
};

struct InputPayload final : PayloadOf<InputPayload> {
  std::string Text;  // "text"
  std::string_view Point() const override { return "input.receive"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.InputPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct AgentStartPayload final : PayloadOf<AgentStartPayload> {
  std::string Model;      // "model"
  int64_t ToolCount = 0;  // "toolCount"
  std::string SessionID;  // "sessionId"
  std::string_view Point() const override { return "agent.before_start"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.AgentStartPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct SystemPromptPayload final : PayloadOf<SystemPromptPayload> {
  std::string Prompt;         // "prompt"
  std::string WorkspaceRoot;  // "workspaceRoot"
  std::string_view Point() const override { return "system_prompt.build"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.SystemPromptPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

// Absent and empty differ for a replacement: an absent list is refused.
struct ContextPayload final : PayloadOf<ContextPayload> {
  std::optional<std::vector<protocol::ProviderMessage>> Messages;  // "messages"
  std::string_view Point() const override { return "context.prepare"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.ContextPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct ProviderRequestPayload final : PayloadOf<ProviderRequestPayload> {
  protocol::ProviderRequest Request;  // "request", always written
  std::string_view Point() const override { return "provider.request"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.ProviderRequestPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct ProviderResponsePayload final : PayloadOf<ProviderResponsePayload> {
  std::string Text;                             // "text"
  std::string Reasoning;                        // "reasoning"
  std::string Signature;                        // "signature"
  std::vector<protocol::ProviderToolCall> Calls;  // "calls"
  std::optional<protocol::ProviderUsage> Usage;   // "usage"
  std::string_view Point() const override { return "provider.response"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.ProviderResponsePayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct ToolBeforePayload final : PayloadOf<ToolBeforePayload> {
  std::string Name;       // "name"
  std::string Arguments;  // "arguments": JSON text
  std::string CallID;     // "callId"
  std::string_view Point() const override { return "tool.before"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.ToolBeforePayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct ToolAfterPayload final : PayloadOf<ToolAfterPayload> {
  std::string Name;       // "name"
  std::string Arguments;  // "arguments"
  std::string Result;     // "result"
  bool IsError = false;   // "isError"
  std::string CallID;     // "callId"
  std::string_view Point() const override { return "tool.after"; }
  qm::Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.ToolAfterPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  qm::Result<> read(const nlohmann::json& obj) override;
};

struct PermissionPayload final : PayloadOf<PermissionPayload> {
  std::string Name;          // "name"
  std::string Arguments;     // "arguments"
  bool ReadOnly = false;     // "readOnly"
  std::string HostDecision;  // "hostDecision": "allow" or "deny"
  std::string_view Point() const override { return "permission.decision"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.PermissionPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct CompactionPreparePayload final : PayloadOf<CompactionPreparePayload> {
  std::optional<std::vector<protocol::ProviderMessage>> Messages;  // "messages"
  std::string Guidance;                                            // "guidance"
  std::string_view Point() const override { return "compaction.prepare"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.CompactionPreparePayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct CompactionCompletePayload final : PayloadOf<CompactionCompletePayload> {
  std::string Summary;  // "summary"
  std::string_view Point() const override { return "compaction.complete"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.CompactionCompletePayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

// Serves the five session points; Phase says which.
struct SessionPayload final : PayloadOf<SessionPayload> {
  std::string SessionPath;  // "sessionPath"
  std::string Phase;        // "phase"
  std::string_view Point() const override { return "session"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.SessionPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

struct FrontendEventPayload final : PayloadOf<FrontendEventPayload> {
  std::string Kind;    // "kind": the event kind's wire name
  std::string Text;    // "text"
  std::string Detail;  // "detail"
  std::string_view Point() const override { return "frontend.event"; }
  Result<> Validate() const override;
  std::string_view TypeName() const override { return "*dispatch.FrontendEventPayload"; }
  const std::vector<std::string_view>& keys() const override;
  void write(json::Writer& w) const override;
  Result<> read(const nlohmann::json& obj) override;
};

// The seventeen points, in registry order.
const std::vector<std::string>& Points();

// The names the host itself writes into payload errors: each record's type
// name, its keys and the protocol records they hold. Masking of a violation's
// detail keeps these, so the detail still names the record and the field.
const std::vector<std::string>& PayloadVocabulary();
// A fresh empty record for the point; null for an unknown point.
PayloadPtr NewPayload(std::string_view point);

// The payload handed to the dispatcher must be exactly the point's record.
Result<> checkPayloadType(std::string_view point, const Payload* payload);
// A sidecar's replacement as a fresh, validated record of the point's type.
Result<PayloadPtr> decodePayload(std::string_view point, std::string_view replacement);
// Overwrites dst with src; both must be the same record type.
Result<> assignPayload(Payload* dst, const Payload* src);
// Empty passes; else one JSON value that is an object.
Result<> validateArguments(std::string_view text);

}  // namespace qm::extension::dispatch
