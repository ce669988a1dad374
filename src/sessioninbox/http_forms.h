// What the HTTP layer reads of an inbox beyond inbox.h: the JSON of a
// prompt envelope, and the error of steering that has already reached the
// model (an item running, or steering the turn accepted or consumed).
#pragma once

#include <string>

#include "base/error.h"
#include "sessioninbox/sessioninbox.h"

namespace qm::sessioninbox {

extern const Error ErrSteerAlreadyApplied;

Result<std::string> EnvelopeJSON(const PromptEnvelope& e);

}  // namespace qm::sessioninbox
