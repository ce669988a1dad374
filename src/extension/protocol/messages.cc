/*
 * Checks rules that tie several fields of a record together or that must also hold for records
 * built in C++, and extracts the plugin id from a provider ref. Each check stops at its first
 * failure, so the order of the lines decides which message is reported. The stream records test
 * their own fields first, then hand over to the check of the nested request or chunk.
 */
#include "extension/protocol/messages.h"

#include "extension/protocol/decode.h"
#include "json/encode.h"
#include "text/strings.h"

namespace qm::extension::protocol {
namespace {

Result<> Invalid(std::string msg) { return qm::Fail(Error::Typed(ValidationFailure{}, std::move(msg))); }

}  // namespace

Result<> Validate(const ProviderRequest& r) {
  // Must come first, because the loop below dereferences Tools.
  if (!r.Messages || !r.Tools) return Invalid("messages and tools must be arrays");
  if (r.MaxTokens < 0) return Invalid("maxTokens must be non-negative");
  if (r.ResponseFormat && text::TrimSpace(r.ResponseFormat->Type).empty()) {
    return Invalid("responseFormat.type must be non-empty");
  }
  for (const ProviderToolSchema& t : *r.Tools) {
    const std::string_view params = text::TrimSpace(t.Parameters.Text);
    // Valid alone would let an array or number through, and the brace alone broken text. Absent
    // parameters are empty text and fail too.
    if (!params.starts_with('{') || !json::Valid(params)) return Invalid("tool parameters must be a JSON object");
  }
  return Ok();
}

Result<> Validate(const ProviderChunk& c) {
  if (c.ArgChars < 0) return Invalid("argChars must be non-negative");
  if (c.Type == "error" && !c.Error) return Invalid("error chunks require error");
  // Error and type must agree both ways, whereas usage may also accompany other types.
  if (c.Type != "error" && c.Error) return Invalid("non-error chunks forbid error");
  if (c.Type == "usage" && !c.Usage) return Invalid("usage chunks require usage");
  return Ok();
}

Result<> Validate(const StreamOpenParams& p) {
  if (text::TrimSpace(p.StreamID).empty() || text::TrimSpace(p.ProviderRef).empty()) {
    return Invalid("streamId and providerRef are required");
  }
  return Validate(p.Request);
}

Result<> Validate(const StreamChunkParams& p) {
  if (text::TrimSpace(p.StreamID).empty()) return Invalid("streamId is required");
  if (p.Seq < 1) return Invalid("seq must be >= 1");
  return Validate(p.Chunk);
}

std::string PluginRefOwner(std::string_view ref) {
  constexpr std::string_view kPrefix = "plugin/";
  if (!ref.starts_with(kPrefix)) return "";
  const std::string_view rest = ref.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  // For "plugin/p/" the rest is "p/": slash is 1 and slash + 1 equals its size 2, so nothing
  // follows the id.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return "";
  return std::string(rest.substr(0, slash));
}

}  // namespace qm::extension::protocol
