// Conversions between the agent's conversation model and the extension
// protocol's provider records. Only the fields both sides know cross; the
// rest is left behind on the way out and comes back empty.
#pragma once

#include <vector>

#include "extension/protocol/messages.h"
#include "provider/message.h"

namespace qm::extension::providerconv {

std::vector<protocol::ProviderMessage> MessagesToProtocol(const std::vector<provider::Message>& msgs);
std::vector<provider::Message> MessagesFromProtocol(const std::vector<protocol::ProviderMessage>& msgs);
// Messages and tools are always lists, so the result passes the request's own check.
protocol::ProviderRequest RequestToProtocol(const provider::Request& req);
provider::Request RequestFromProtocol(const protocol::ProviderRequest& req);
// A call keeps id, name, arguments and thought signature.
std::vector<protocol::ProviderToolCall> ToolCallsToProtocol(const std::vector<provider::ToolCall>& calls);
std::vector<provider::ToolCall> ToolCallsFromProtocol(const std::vector<protocol::ProviderToolCall>& calls);
// The token counts and the finish reason; every other field comes back zero.
protocol::ProviderUsage UsageToProtocol(const provider::Usage& u);
provider::Usage UsageFromProtocol(const protocol::ProviderUsage& u);
// Error texts are redacted of credentials; "provider_interrupted" gives a
// StreamInterruptedError, any other code a plain error.
provider::Chunk ChunkFromProtocol(const protocol::ProviderChunk& c);

}  // namespace qm::extension::providerconv
