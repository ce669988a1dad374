// The agent's names for the steer wrappers and SteerText, which live in turntext
// so that the session store can classify messages too.
#pragma once

#include "turntext/steer_text.h"

namespace qm::agent {

using turntext::kHostNoticeWrapper;
using turntext::kUserSteerWrapper;
using turntext::SteerText;
using turntext::trimLeadingSteerWrapper;

}  // namespace qm::agent
