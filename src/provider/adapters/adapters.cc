/*
 * Has each of the three adapter namespaces add its provider kinds through its own registration
 * function, in a fixed order.
 */
#include "provider/adapters/adapters.h"

#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/responses/responses.h"

namespace qm::provider::adapters {

void RegisterKinds() {
  openai::RegisterKind();
  anthropic::RegisterKind();
  responses::RegisterKinds();
}

}  // namespace qm::provider::adapters
