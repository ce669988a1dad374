// Notice events, built one way: a level, the text shown and an optional
// detail; set Code on the result where a front end keys on one.
//
//   sink.Emit(event::Notice(event::Level::kWarn, "Background job teardown timed out.", detail));
#pragma once

#include <string>

#include "event/event.h"

namespace qm::event {

Event Notice(Level level, std::string text, std::string detail = {});
// The same, for the operator's eyes only (kAudienceOperator).
Event OperatorNotice(Level level, std::string text, std::string detail = {});

}  // namespace qm::event
