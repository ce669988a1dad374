// What the program registers once at start-up, by explicit call: the
// provider kinds and the built-in tools. A static library drops an object
// file that nothing references, so nothing registers itself.
#pragma once

namespace qm::boot {

// The provider kinds, the built-in tools and the store's view of context
// projections; safe to call more than once.
// The program's main calls it first, as does every test and benchmark main
// that builds a runtime.
void RegisterAll();
// The provider kinds, and the chat adapter's model listing for the settings.
void RegisterProviderKinds();

}  // namespace qm::boot
