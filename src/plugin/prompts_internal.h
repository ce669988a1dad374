// Binding a listed prompt to the client that serves its prompts/get.
#pragma once

#include <memory>

#include "plugin/prompts.h"

namespace qm::plugin {

class Client;

// prompts/get on the client while it lives.
GetPromptFunc promptServedBy(std::weak_ptr<Client> client);

}  // namespace qm::plugin
