// The params and result records of the extension protocol's lifecycle,
// intercept, observation, provider and content methods, with the records
// nested in them. Field names are the wire's; JSON keys in comments. Optional
// fields are left out of written JSON while they hold their zero value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::extension::protocol {

// A JSON value kept as its exact text. Empty means absent: written as null
// where the key is required, left out where it is optional.
struct RawJSON {
  std::string Text;
  // Text is the encoder's own compact output, written out without being
  // checked again (a payload encoded once for a whole chain of sidecars).
  bool Encoded = false;

  bool empty() const { return Text.empty(); }
  bool operator==(const RawJSON& o) const { return Text == o.Text; }
};

struct RequirementWire {
  std::string Namespace;     // "namespace", nonempty
  std::string Kind;          // "kind", nonempty
  std::string ID;            // "id", nonempty
  std::string Version;       // "version", optional
  std::string SchemaHash;    // "schemaHash", optional
  std::string VersionRange;  // "versionRange", optional
  bool Optional = false;     // "optional", optional
  bool operator==(const RequirementWire&) const = default;
};

struct CapabilityWire {
  std::string Namespace;   // "namespace", nonempty
  std::string Kind;        // "kind", nonempty
  std::string ID;          // "id", nonempty
  std::string Version;     // "version", optional
  std::string SchemaHash;  // "schemaHash", optional
  bool operator==(const CapabilityWire&) const = default;
};

struct ManifestExpectation {
  std::vector<std::string> Intercepts;    // "intercepts"
  std::vector<std::string> Replaces;      // "replaces"
  std::vector<std::string> Providers;     // "providers"
  std::vector<std::string> UIActions;     // "uiActions"
  std::vector<std::string> Capabilities;  // "capabilities"
  std::vector<RequirementWire> Requires;  // "requires"
  std::vector<CapabilityWire> Provides;   // "provides"
  bool operator==(const ManifestExpectation&) const = default;
};

struct SessionContext {
  std::string SessionID;      // "sessionId", nonempty
  std::string WorkspaceRoot;  // "workspaceRoot", nonempty
  uint64_t Generation = 0;    // "generation"
  std::string Epoch;          // "epoch", optional
  bool operator==(const SessionContext&) const = default;
};

struct HostCapabilities {
  bool ContentRefs = false;             // "contentRefs"
  std::string UIHost;                   // "uiHost", UIHostKind
  std::string ProtocolVersion;          // "protocolVersion", nonempty
  int64_t DependencySchemaVersion = 0;  // "dependencySchemaVersion", optional, min=0
  bool operator==(const HostCapabilities&) const = default;
};

struct InitializeParams {
  std::string ProtocolVersion;          // "protocolVersion", nonempty
  std::string ProtocolID;               // "protocolId", nonempty
  ManifestExpectation Manifest;         // "manifest"
  SessionContext Session;               // "session"
  HostCapabilities Capabilities;        // "capabilities"
  int64_t DependencySchemaVersion = 0;  // "dependencySchemaVersion", optional, min=0
  bool operator==(const InitializeParams&) const = default;
};

struct UIActionDecl {
  std::string ActionID;  // "actionId", nonempty
  std::string Label;     // "label", optional
  bool operator==(const UIActionDecl&) const = default;
};

struct ProviderDescriptor {
  std::string Ref;                          // "ref", nonempty
  std::string DisplayName;                  // "displayName"
  std::string Model;                        // "model"
  int64_t ContextWindow = 0;                // "contextWindow", min=0
  std::string PricingCurrency;              // "pricingCurrency"
  double CacheHitPerMillion = 0;            // "cacheHitPerMillion", min=0
  double InputPerMillion = 0;               // "inputPerMillion", min=0
  double OutputPerMillion = 0;              // "outputPerMillion", min=0
  bool Vision = false;                      // "vision"
  bool Tools = false;                       // "tools"
  bool Reasoning = false;                   // "reasoning"
  std::vector<std::string> Efforts;         // "efforts"
  std::string DefaultEffort;                // "defaultEffort"
  bool ToolCallReasoning = false;           // "toolCallReasoning"
  bool ReasoningRoundTrip = false;          // "reasoningRoundTrip"
  bool WarnOnMissingToolCallReasoning = false;  // "warnOnMissingToolCallReasoning"
  bool operator==(const ProviderDescriptor&) const = default;
};

struct InitializeResult {
  std::string ProtocolVersion;               // "protocolVersion", nonempty
  std::string Name;                          // "name", nonempty
  std::string Version;                       // "version", nonempty
  std::string ComponentID;                   // "componentId"
  std::vector<std::string> Subscriptions;    // "subscriptions"
  std::vector<std::string> Replaces;         // "replaces"
  std::vector<ProviderDescriptor> Providers;  // "providers"
  std::vector<UIActionDecl> UIActions;       // "uiActions"
  std::vector<RequirementWire> Requires;     // "requires"
  std::vector<CapabilityWire> Provides;      // "provides"
  int64_t StateSchemaVersion = 0;            // "stateSchemaVersion", required, min=0
  bool operator==(const InitializeResult&) const = default;
};

struct InitializedParams {
  bool operator==(const InitializedParams&) const = default;
};
struct NoResult {
  bool operator==(const NoResult&) const = default;
};

struct ShutdownParams {
  int64_t TimeoutMillis = 0;  // "timeoutMillis", min=0
  bool operator==(const ShutdownParams&) const = default;
};
struct ShutdownResult {
  bool Accepted = false;  // "accepted"
  bool operator==(const ShutdownResult&) const = default;
};

struct ExternalizedField {
  std::string JSONPointer;  // "jsonPointer", nonempty
  std::string ContentRef;   // "contentRef", nonempty
  int64_t TotalBytes = 0;   // "totalBytes", min=0
  std::string SHA256;       // "sha256", sha256
  bool operator==(const ExternalizedField&) const = default;
};

struct InterceptParams {
  std::string Event;                            // "event", InterceptEvent
  uint64_t Seq = 0;                             // "seq", min=1
  RawJSON Payload;                              // "payload", externalizable
  int64_t TimeoutMillis = 0;                    // "timeoutMillis", min=0
  std::vector<ExternalizedField> Externalized;  // "externalized", optional
  bool operator==(const InterceptParams&) const = default;
};

struct InterceptResult {
  std::string Decision;                         // "decision", InterceptDecision
  std::string Reason;                           // "reason", optional
  RawJSON Replacement;                          // "replacement", optional, externalizable
  std::vector<ExternalizedField> Externalized;  // "externalized", optional
  bool operator==(const InterceptResult&) const = default;
};

struct EventParams {
  std::string Event;                            // "event", InterceptEvent
  RawJSON Payload;                              // "payload", externalizable
  std::vector<ExternalizedField> Externalized;  // "externalized", optional
  bool operator==(const EventParams&) const = default;
};

struct ResourcesChangedParams {
  std::vector<std::string> Paths;  // "paths"
  bool operator==(const ResourcesChangedParams&) const = default;
};

struct ProviderCatalogParams {
  bool operator==(const ProviderCatalogParams&) const = default;
};
struct ProviderCatalogResult {
  std::vector<ProviderDescriptor> Providers;  // "providers", required
  bool operator==(const ProviderCatalogResult&) const = default;
};

struct ProviderToolCall {
  std::string ID;                // "id", nonempty
  std::string Name;              // "name", nonempty
  std::string Arguments;         // "arguments"
  std::string ThoughtSignature;  // "thought_signature", optional
  bool operator==(const ProviderToolCall&) const = default;
};

struct ProviderMessage {
  std::string Role;                        // "role", ProviderRole, optional
  std::string Content;                     // "content", optional, externalizable
  std::vector<std::string> Images;         // "images"
  std::string ReasoningContent;            // "reasoning_content"
  std::string ReasoningSignature;          // "reasoning_signature"
  std::vector<ProviderToolCall> ToolCalls;  // "tool_calls"
  std::string ToolCallID;                  // "tool_call_id"
  std::string Name;                        // "name"
  bool operator==(const ProviderMessage&) const = default;
};

struct ProviderToolSchema {
  std::string Name;         // "name", nonempty
  std::string Description;  // "description", optional
  RawJSON Parameters;       // "parameters"
  bool operator==(const ProviderToolSchema&) const = default;
};

struct ProviderResponseFormat {
  std::string Type;  // "type", nonempty
  bool operator==(const ProviderResponseFormat&) const = default;
};

struct ProviderRequest {
  // Absent and empty differ here: the request's own check refuses an
  // absent list.
  std::optional<std::vector<ProviderMessage>> Messages;  // "messages"
  std::optional<std::vector<ProviderToolSchema>> Tools;  // "tools"
  std::optional<double> Temperature;                     // "temperature", optional
  int64_t MaxTokens = 0;                                 // "maxTokens", min=0
  std::optional<ProviderResponseFormat> ResponseFormat;  // "responseFormat", optional
  bool operator==(const ProviderRequest&) const = default;
};

struct StreamOpenParams {
  std::string StreamID;     // "streamId", nonempty
  std::string ProviderRef;  // "providerRef", nonempty
  std::string Model;        // "model", optional
  std::string Effort;       // "effort", optional
  ProviderRequest Request;  // "request"
  int64_t SeqBase = 0;      // "seqBase", min=0
  uint64_t Generation = 0;  // "generation", optional
  std::string Epoch;        // "epoch", optional
  bool operator==(const StreamOpenParams&) const = default;
};
struct StreamOpenResult {
  bool Accepted = false;  // "accepted"
  bool operator==(const StreamOpenResult&) const = default;
};

struct StreamCancelParams {
  std::string StreamID;  // "streamId", nonempty
  bool operator==(const StreamCancelParams&) const = default;
};
struct StreamCancelResult {
  bool Cancelled = false;  // "cancelled"
  bool operator==(const StreamCancelResult&) const = default;
};

struct ProviderUsage {
  int64_t PromptTokens = 0;      // "promptTokens", min=0
  int64_t CompletionTokens = 0;  // "completionTokens", min=0
  int64_t TotalTokens = 0;       // "totalTokens", min=0
  int64_t CacheHitTokens = 0;    // "cacheHitTokens", min=0
  int64_t CacheMissTokens = 0;   // "cacheMissTokens", min=0
  int64_t ReasoningTokens = 0;   // "reasoningTokens", min=0
  std::string FinishReason;      // "finishReason", optional
  bool operator==(const ProviderUsage&) const = default;
};

struct ProviderError {
  std::string Code;     // "code", ProviderErrorCode
  std::string Message;  // "message", nonempty
  bool operator==(const ProviderError&) const = default;
};

struct ProviderChunk {
  std::string Type;                           // "type", ProviderChunkType
  std::string Text;                           // "text"
  std::string Signature;                      // "signature"
  std::optional<ProviderToolCall> ToolCall;   // "toolCall"
  int64_t ArgChars = 0;                       // "argChars", min=0
  std::optional<ProviderUsage> Usage;         // "usage"
  std::optional<ProviderError> Error;         // "error"
  uint64_t Generation = 0;                    // "generation"
  std::string Epoch;                          // "epoch"
  bool operator==(const ProviderChunk&) const = default;
};

struct StreamChunkParams {
  std::string StreamID;     // "streamId", nonempty
  int64_t Seq = 0;          // "seq", min=1
  ProviderChunk Chunk;      // "chunk"
  uint64_t Generation = 0;  // "generation", optional
  std::string Epoch;        // "epoch", optional
  bool operator==(const StreamChunkParams&) const = default;
};

struct StreamEndParams {
  std::string StreamID;      // "streamId", nonempty
  int64_t LastSeq = 0;       // "lastSeq", min=0
  std::string Error;         // "error", optional
  bool Interrupted = false;  // "interrupted", optional
  bool operator==(const StreamEndParams&) const = default;
};

struct ContentReadParams {
  std::string ContentRef;  // "contentRef", nonempty
  int64_t Offset = 0;      // "offset", min=0
  bool operator==(const ContentReadParams&) const = default;
};

struct ContentReadResult {
  std::string ContentRef;             // "contentRef", nonempty
  int64_t Offset = 0;                 // "offset", min=0
  std::string DataBase64;             // "dataBase64"
  std::optional<int64_t> NextOffset;  // "nextOffset", optional, min=0
  int64_t TotalBytes = 0;             // "totalBytes", min=0
  std::string SHA256;                 // "sha256", sha256
  std::string Encoding;               // "encoding", ContentEncoding
  bool operator==(const ContentReadResult&) const = default;
};

// The records' own checks, run after their field rules.
Result<> Validate(const ProviderRequest& r);
Result<> Validate(const ProviderChunk& c);
Result<> Validate(const StreamOpenParams& p);
Result<> Validate(const StreamChunkParams& p);

// The plugin id owning an extension provider ref "plugin/<id>/<rest>" (both
// parts non-empty, the id up to the first "/"); "" for any other text.
std::string PluginRefOwner(std::string_view ref);

}  // namespace qm::extension::protocol
