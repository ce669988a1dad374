// The conversation model every adapter converts to and from its wire form: a
// message (also one line of a session transcript), tool calls, one model
// request, and the items of a streamed answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/boxed.h"
#include "base/rare.h"
#include "base/channel.h"
#include "base/error.h"
#include "json/writer.h"
#include "provider/decision_receipt.h"
#include "provider/memory_citation.h"
#include "provider/pricing.h"
#include "provider/schema.h"
#include "provider/usage.h"

namespace qm::provider {

// "system", "user", "assistant" or "tool".
using Role = std::string;

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

struct ToolCall {
  std::string ID;                        // "id", always
  std::string Name;                      // "name", always
  std::string Arguments;                 // "arguments", always (may be empty while streaming)
  RareText ThoughtSignature;             // "thought_signature"
  RareText Diff;                         // "diff"
  int64_t Added = 0;                     // "added"
  int64_t Removed = 0;                   // "removed"
  RareText ResolvedName;                 // "resolved_name"
  RareText CapabilityID;                 // "capability_id"
  std::optional<bool> ResolvedReadOnly;  // "resolved_read_only", omitted when absent

  bool operator==(const ToolCall&) const = default;
};

struct InterruptedToolSummary {
  std::string ID;                  // "id", omitted when empty
  std::string Name;                // "name", always
  std::vector<std::string> Files;  // "files"
  int64_t Added = 0;               // "added"
  int64_t Removed = 0;             // "removed"

  bool operator==(const InterruptedToolSummary&) const = default;
};

// Marks the message of a turn that was cut short. Every key is omitted when
// false or empty.
struct InterruptedTurnRecovery {
  bool Pending = false;                                // "pending"
  std::vector<InterruptedToolSummary> CompletedTools;  // "completed_tools"
  std::vector<std::string> InterruptedTools;           // "interrupted_tools"
  bool DroppedPartialText = false;                     // "dropped_partial_text"
  bool DroppedPartialReasoning = false;                // "dropped_partial_reasoning"
  std::string Reason;                                  // "reason": why the turn was cut, when known
  // Commands of the turn's tools that the end of the server stopped.
  std::vector<std::string> StoppedCommands;  // "stopped_commands"

  bool operator==(const InterruptedTurnRecovery&) const = default;
};

// Facts of one shell execution, kept on its tool message.
struct ToolExecution {
  std::string Kind;                      // "kind"
  std::string Shell;                     // "shell"
  std::string ShellVersion;              // "shellVersion"
  std::string Platform;                  // "platform"
  bool SupportsAndAnd = false;           // "supportsAndAnd", always written
  std::string State;                     // "state"
  std::string FailurePhase;              // "failurePhase"
  std::optional<int64_t> ExitCode;       // "exitCode", written when present (also 0)
  std::string OutputTail;                // "outputTail"
  std::string MutationRisk;              // "mutationRisk"
  std::string Verification;              // "verification"
  int64_t DurationMs = 0;                // "durationMs"
  std::vector<int64_t> DiagnosticLines;  // "diagnosticLines"

  bool operator==(const ToolExecution&) const = default;
};

// A long conversation holds many of these: what most messages leave empty
// is kept behind a pointer (RareText, RareList, Boxed).
struct Message {
  std::string Role;
  std::string Content;                       // "content"
  RareText RawContent;                       // "raw_content": display form, never sent to a model
  RareText ProviderContent;                  // "provider_content": older form that replaces Content when sent
  RareList<std::string> Images;              // "images": data URLs
  RareText ReasoningContent;                 // "reasoning_content"
  RareText ReasoningID;                      // "reasoning_id"
  RareText ReasoningStatus;                  // "reasoning_status"
  RareText ReasoningSignature;               // "reasoning_signature"
  std::vector<ToolCall> ToolCalls;           // "tool_calls"
  RareList<std::string> ResponsesItems;      // "responses_items": raw JSON texts
  std::string ToolCallID;                    // "tool_call_id"
  std::string Name;                          // "name"
  RareList<MemoryCitation> MemoryCitations;  // "memoryCitations"
  int64_t WorkDurationMs = 0;                // "workDurationMs"
  int64_t CreatedAt = 0;                     // "createdAt", ms since the epoch
  bool Edited = false;                       // "edited"
  RareText Original;                         // "original"
  bool LocalOnly = false;                    // "local_only": shown and stored, never sent
  Boxed<provider::DecisionReceipt> DecisionReceipt;                     // "decision_receipt"
  RareList<std::optional<provider::DecisionReceipt>> DecisionReceipts;  // "decision_receipts"
  Boxed<InterruptedTurnRecovery> InterruptedTurn;                          // "interrupted_turn"
  Boxed<provider::ToolExecution> ToolExecution;                            // "tool_execution"

  bool operator==(const Message&) const = default;
};

// JSON forms: keys in field order with the omit rules above; Message mixes
// camel-case and snake-case keys on purpose (it is the transcript format).
void WriteJSON(json::Writer& w, const MemoryCitation& c);
void WriteJSON(json::Writer& w, const ToolCall& c);
void WriteJSON(json::Writer& w, const InterruptedToolSummary& s);
void WriteJSON(json::Writer& w, const InterruptedTurnRecovery& r);
void WriteJSON(json::Writer& w, const ToolExecution& x);
void WriteJSON(json::Writer& w, const Message& m);
// Fails only for raw JSON (responses items) that is not valid.
Result<std::string> ToJSON(const Message& m);

// Readers accept any key order, match keys as Go's decoder does (exact, then
// without regard to case) and ignore unknown keys.
Result<Message> MessageFromJSON(std::string_view text);
Result<ToolCall> ToolCallFromJSON(std::string_view text);

struct ResponseFormat {
  std::string Type;  // "type": "json_object"

  bool operator==(const ResponseFormat&) const = default;
};

// The messages of one model call: a list of its own, or a shared list it
// only reads (a long session's, without copying it) until it is changed,
// when it takes its own copy first. Reads as a const vector.
class MessageList {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using iterator = std::vector<Message>::iterator;
  using const_iterator = std::vector<Message>::const_iterator;
  using reference = Message&;
  using const_reference = const Message&;

  MessageList() = default;
  MessageList(std::vector<Message> own) : own_(std::move(own)) {}  // NOLINT: stands in for the vector it was
  MessageList(std::initializer_list<Message> own) : own_(own) {}
  explicit MessageList(std::shared_ptr<const std::vector<Message>> shared) : shared_(std::move(shared)) {}
  MessageList& operator=(std::vector<Message> own) {
    own_ = std::move(own);
    shared_.reset();
    return *this;
  }
  MessageList& operator=(std::initializer_list<Message> own) { return *this = std::vector<Message>(own); }

  // Whether the list is read from a shared one (nothing copied yet).
  bool Shared() const { return shared_ != nullptr; }
  const std::vector<Message>& get() const { return shared_ ? *shared_ : own_; }
  operator const std::vector<Message>&() const { return get(); }  // NOLINT: reads as the vector it holds
  // The list to change: a shared one is copied first.
  std::vector<Message>& Edit() {
    if (shared_) {
      own_ = *shared_;
      shared_.reset();
    }
    return own_;
  }

  size_type size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator cbegin() const { return get().cbegin(); }
  const_iterator cend() const { return get().cend(); }
  const Message& operator[](size_type i) const { return get()[i]; }
  const Message& at(size_type i) const { return get().at(i); }
  const Message& front() const { return get().front(); }
  const Message& back() const { return get().back(); }

  iterator begin() { return Edit().begin(); }
  iterator end() { return Edit().end(); }
  Message& operator[](size_type i) { return Edit()[i]; }
  Message& front() { return Edit().front(); }
  Message& back() { return Edit().back(); }
  void push_back(Message m) { Edit().push_back(std::move(m)); }
  template <typename... Args>
  Message& emplace_back(Args&&... args) {
    return Edit().emplace_back(std::forward<Args>(args)...);
  }
  // Positions are taken before a shared list is copied.
  iterator insert(const_iterator at, Message m) {
    const auto i = at - get().cbegin();
    auto& v = Edit();
    return v.insert(v.begin() + i, std::move(m));
  }
  iterator erase(const_iterator at) {
    const auto i = at - get().cbegin();
    auto& v = Edit();
    return v.erase(v.begin() + i);
  }
  void clear() {
    own_.clear();
    shared_.reset();
  }

  friend bool operator==(const MessageList& a, const MessageList& b) { return a.get() == b.get(); }

 private:
  std::vector<Message> own_;
  std::shared_ptr<const std::vector<Message>> shared_;
};

// One model call.
struct Request {
  MessageList Messages;
  std::vector<ToolSchema> Tools;
  std::optional<double> Temperature;  // absent: the provider's default
  int64_t MaxTokens = 0;              // 0: the adapter's configured or automatic budget
  std::optional<provider::ResponseFormat> ResponseFormat;
  std::string EffortOverride;  // empty: the configured effort
};

enum class ChunkType : int {
  ChunkText = 0,
  ChunkReasoning = 1,
  ChunkToolCallStart = 2,
  ChunkToolCallProgress = 3,
  ChunkToolCall = 4,
  ChunkUsage = 5,
  ChunkDone = 6,
  ChunkError = 7,
  ChunkResponsesItem = 8,
  ChunkServerToolResult = 9,
};
using enum ChunkType;

// One item of a streamed answer; each kind fills only some fields.
struct Chunk {
  ChunkType Type = ChunkText;
  std::string Text;
  std::string Signature;
  std::string ReasoningID;
  std::string ReasoningStatus;
  std::optional<provider::ToolCall> ToolCall;
  int64_t ArgChars = 0;
  std::string ResponsesItem;  // raw JSON
  std::optional<provider::Usage> Usage;
  Error Err;
};

// The queue a Stream call returns: one producer fills it, one consumer
// drains it until it is closed.
using ChunkStream = ChannelPtr<Chunk>;

// Sends a chunk on the stream: first without waiting, then waiting for room
// or the end of ctx. False when ctx ended first (or the stream is closed):
// the producer must then stop sending.
bool SendChunk(const Context& ctx, Channel<Chunk>& ch, Chunk chunk);

struct ImageDataURL {
  std::string MediaType;
  std::string Data;
  bool Ok = false;
};
// Splits "data:<media type>;base64,<data>"; anything else gives Ok false.
ImageDataURL ParseImageDataURL(std::string_view url);

// ContextPromptTokens when positive, else PromptTokens; 0 for an absent record.
int64_t ContextFillTokens(const Usage* u);
int64_t LatestPromptTokens(const Usage* u);

// Absent when t is exactly 0, so a configured 0 means the provider's default.
std::optional<double> OptionalTemperature(double t);

// The money a usage record costs in the pricing's currency; 0 when either is absent.
double Cost(const Pricing* p, const Usage* u);
// The sign amounts in the pricing's currency are shown under; "¥" when absent.
std::string Symbol(const Pricing* p);
// The sign of a bare currency text.
std::string currencySymbol(std::string_view currency);

}  // namespace qm::provider
