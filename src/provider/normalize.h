// Pure transformations of a message list: the model's view of a session's
// messages, the strict normalisation every adapter applies to a request, and
// the lenient one the session store applies to a transcript it loads.
//
// Each leaves its input alone. When nothing has to change (the common,
// well-formed case) it returns nullopt, meaning "the list you gave": no copy
// is made; otherwise the new list. Pick with Normalized(result, input).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace qm::provider {

using Messages = std::vector<Message>;
using Changed = std::optional<Messages>;

// The list to use after a transformation.
inline const Messages& Normalized(const Changed& changed, const Messages& input) { return changed ? *changed : input; }

// The placeholder content of a tool result the turn never produced.
inline constexpr std::string_view kInterruptedToolResult =
    "[no result: the previous turn was interrupted before this tool call completed]";

// Local-only messages dropped, ProviderContent moved into Content, display
// text and receipts cleared; ModelMessages also drops shell facts.
Changed ModelMessages(const Messages& messages);
Changed ProjectionMessages(const Messages& messages);

// Whether every message goes to a model as stored: none is local-only or has
// provider content. The model's view of such a list differs from it only in
// local records (display text, receipts, shell facts, creation times) that no
// request encodes, so a request may carry the list itself.
bool SentAsStored(const Messages& messages);

// Strict: local-only and orphan tool messages dropped, every tool call given
// exactly one result in call order, names filled in, cut arguments closed.
Changed NormalizeMessages(const Messages& messages);
inline Changed SanitizeToolPairing(const Messages& messages) { return NormalizeMessages(messages); }

// Receipts attached to their assistant messages, then lenient pairing: every
// message is kept and missing results get placeholders.
Changed NormalizeSessionMessages(const Messages& messages);

// The closed form of JSON text cut short; "{}" when even that is not valid.
std::string closeTruncatedJSON(std::string_view text);

}  // namespace qm::provider
