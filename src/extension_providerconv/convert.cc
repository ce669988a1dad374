/*
 * Copies conversation messages, requests, tool calls, usage and stream chunks field by field
 * between the provider types and the protocol records. The list converters and the chunk converter
 * share the two tool call helpers, and the request converters build on the message converters.
 * Nothing is kept between calls, and each result is a new value. A field added to both sides
 * crosses only once it is copied here, in each direction that needs it.
 */
#include "extension_providerconv/convert.h"

#include "provider/errors.h"
#include "secrets/secrets.h"

namespace qm::extension::providerconv {

namespace {

// The single place where a call is written out for the protocol, used for calls inside messages
// and for bare lists of calls.
protocol::ProviderToolCall callToWire(const provider::ToolCall& c) {
  return {.ID = c.ID, .Name = c.Name, .Arguments = c.Arguments, .ThoughtSignature = c.ThoughtSignature};
}

// Counterpart of callToWire; the members of provider::ToolCall not named here keep their defaults.
provider::ToolCall callFromWire(const protocol::ProviderToolCall& c) {
  provider::ToolCall out;
  out.ID = c.ID;
  out.Name = c.Name;
  out.Arguments = c.Arguments;
  out.ThoughtSignature = c.ThoughtSignature;
  return out;
}

// Maps the protocol's kind string to the agent's enum by exact match. "error" has no line of its
// own: it falls to the end together with unknown kinds, so an unrecognised chunk arrives as
// ChunkError and not as text.
provider::ChunkType chunkTypeOf(std::string_view t) {
  if (t == "text") return provider::ChunkText;
  if (t == "reasoning") return provider::ChunkReasoning;
  if (t == "tool_call_start") return provider::ChunkToolCallStart;
  if (t == "tool_call_args_delta") return provider::ChunkToolCallProgress;
  if (t == "tool_call") return provider::ChunkToolCall;
  if (t == "usage") return provider::ChunkUsage;
  if (t == "done") return provider::ChunkDone;
  return provider::ChunkError;
}

}  // namespace

// Order is kept and an empty input gives an empty list, so position i in the result belongs to
// message i.
std::vector<protocol::ProviderMessage> MessagesToProtocol(const std::vector<provider::Message>& msgs) {
  std::vector<protocol::ProviderMessage> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    protocol::ProviderMessage p{.Role = m.Role,
                                .Content = m.Content,
                                .Images = m.Images,
                                .ReasoningContent = m.ReasoningContent,
                                .ReasoningSignature = m.ReasoningSignature,
                                .ToolCalls = {},
                                .ToolCallID = m.ToolCallID,
                                .Name = m.Name};
    p.ToolCalls.reserve(m.ToolCalls.size());
    for (const auto& c : m.ToolCalls) p.ToolCalls.push_back(callToWire(c));
    out.push_back(std::move(p));
  }
  return out;
}

// Reads the same fields that MessagesToProtocol writes; the two have to change together or a round
// trip loses data.
std::vector<provider::Message> MessagesFromProtocol(const std::vector<protocol::ProviderMessage>& msgs) {
  std::vector<provider::Message> out;
  out.reserve(msgs.size());
  for (const auto& p : msgs) {
    provider::Message m;
    m.Role = p.Role;
    m.Content = p.Content;
    m.Images = p.Images;
    m.ReasoningContent = p.ReasoningContent;
    m.ReasoningSignature = p.ReasoningSignature;
    m.ToolCalls.reserve(p.ToolCalls.size());
    for (const auto& c : p.ToolCalls) m.ToolCalls.push_back(callFromWire(c));
    m.ToolCallID = p.ToolCallID;
    m.Name = p.Name;
    out.push_back(std::move(m));
  }
  return out;
}

protocol::ProviderRequest RequestToProtocol(const provider::Request& req) {
  protocol::ProviderRequest out;
  out.Messages = MessagesToProtocol(req.Messages);
  // Built apart and assigned even when empty, because Tools is optional in the record and must be
  // present.
  std::vector<protocol::ProviderToolSchema> tools;
  tools.reserve(req.Tools.size());
  for (const auto& t : req.Tools) {
    tools.push_back({.Name = t.Name, .Description = t.Description, .Parameters = {t.Parameters}});
  }
  out.Tools = std::move(tools);
  out.Temperature = req.Temperature;
  out.MaxTokens = req.MaxTokens;
  if (req.ResponseFormat) out.ResponseFormat = protocol::ProviderResponseFormat{.Type = req.ResponseFormat->Type};
  return out;
}

// Absent lists are accepted here: a missing Messages or Tools gives an empty list, so absent and
// empty look the same afterwards.
provider::Request RequestFromProtocol(const protocol::ProviderRequest& req) {
  provider::Request out;
  if (req.Messages) out.Messages = MessagesFromProtocol(*req.Messages);
  if (req.Tools) {
    out.Tools.reserve(req.Tools->size());
    for (const auto& t : *req.Tools) {
      // The schema is carried as raw JSON text, taken from the wrapper's Text member that
      // RequestToProtocol filled.
      out.Tools.push_back({.Name = t.Name, .Description = t.Description, .Parameters = t.Parameters.Text});
    }
  }
  out.Temperature = req.Temperature;
  out.MaxTokens = req.MaxTokens;
  if (req.ResponseFormat) out.ResponseFormat = provider::ResponseFormat{.Type = req.ResponseFormat->Type};
  return out;
}

std::vector<protocol::ProviderToolCall> ToolCallsToProtocol(const std::vector<provider::ToolCall>& calls) {
  std::vector<protocol::ProviderToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(callToWire(c));
  return out;
}

std::vector<provider::ToolCall> ToolCallsFromProtocol(const std::vector<protocol::ProviderToolCall>& calls) {
  std::vector<provider::ToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(callFromWire(c));
  return out;
}

// A plain copy: TotalTokens is taken as given and not recomputed from the other counts.
protocol::ProviderUsage UsageToProtocol(const provider::Usage& u) {
  return {.PromptTokens = u.PromptTokens,
          .CompletionTokens = u.CompletionTokens,
          .TotalTokens = u.TotalTokens,
          .CacheHitTokens = u.CacheHitTokens,
          .CacheMissTokens = u.CacheMissTokens,
          .ReasoningTokens = u.ReasoningTokens,
          .FinishReason = u.FinishReason};
}

provider::Usage UsageFromProtocol(const protocol::ProviderUsage& w) {
  provider::Usage u;
  u.PromptTokens = w.PromptTokens;
  u.CompletionTokens = w.CompletionTokens;
  u.TotalTokens = w.TotalTokens;
  u.CacheHitTokens = w.CacheHitTokens;
  u.CacheMissTokens = w.CacheMissTokens;
  u.ReasoningTokens = w.ReasoningTokens;
  u.FinishReason = w.FinishReason;
  return u;
}

// Fills one chunk from whichever optional parts the record holds. The parts are copied regardless
// of Type, so a chunk of an unknown kind still keeps its text or usage.
provider::Chunk ChunkFromProtocol(const protocol::ProviderChunk& c) {
  provider::Chunk out;
  out.Type = chunkTypeOf(c.Type);
  out.Text = c.Text;
  out.Signature = c.Signature;
  if (c.ToolCall) out.ToolCall = callFromWire(*c.ToolCall);
  out.ArgChars = c.ArgChars;
  if (c.Usage) out.Usage = UsageFromProtocol(*c.Usage);
  if (c.Error) {
    // Redaction comes before the choice below, so both kinds of error carry the masked message.
    Error plain = Error::New(secrets::RedactCredentials(c.Error->Message));
    // Only the exact code "provider_interrupted" makes an error that IsStreamInterrupted
    // recognises.
    out.Err = c.Error->Code == "provider_interrupted" ? provider::StreamInterrupt("", plain) : plain;
  }
  return out;
}

}  // namespace qm::extension::providerconv
