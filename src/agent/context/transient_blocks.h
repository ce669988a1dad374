// The agent's names for the host's transient blocks around user text, which
// live in turntext so that the session store can classify messages too.
#pragma once

#include "turntext/transient_blocks.h"

namespace qm::agent {

using turntext::DisplayAssistantText;
using turntext::DropLeadingTransientBlocks;
using turntext::hasLegacyProviderWrapper;
using turntext::IsStandingBlockTag;
using turntext::IsSyntheticUserText;
using turntext::IsUserAuthoredTurn;
using turntext::kVedidaduRuntimeBlock;
using turntext::leadingTransientBlockLength;
using turntext::migrateLegacyProviderContent;
using turntext::PastedTextMarkerLength;
using turntext::RawUserInput;
using turntext::ReadsImages;
using turntext::StripAutoResearchEvidenceBlocks;
using turntext::StripGoalMarkers;
using turntext::StripTransientUserBlocks;
using turntext::subagentImageNote;
using turntext::transientUserBlockTags;
using turntext::UserImages;
using turntext::UserMessageText;
using turntext::UserPreviewText;
using turntext::visionRefFor;
using turntext::WithRawUserInput;
using turntext::WithSubagentImageCandidates;
using turntext::WithUserImages;
using turntext::WithVisionRouting;
using turntext::WithWorkspace;
using turntext::WorkspaceBlock;

}  // namespace qm::agent
