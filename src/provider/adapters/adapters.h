// Every provider kind the program serves, registered by one explicit call at
// start-up. Registration is never left to static initializers: a static
// library drops an object file that nothing references, and its kinds with it.
//
//   provider::adapters::RegisterKinds();
//   auto p = provider::New("anthropic", config);
#pragma once

namespace qm::provider::adapters {

// Registers "openai", "anthropic", "responses" and "dashscope-responses"; safe
// to call more than once.
void RegisterKinds();

}  // namespace qm::provider::adapters
