// The agent's names for the host's transient blocks around user text, which
// live in turntext so that the session store can classify messages too.
#pragma once

#include "turntext/transient_blocks.h"

namespace qm::agent {

using turntext::transientUserBlockTags;
using turntext::IsStandingBlockTag;
using turntext::kVedidaduRuntimeBlock;
using turntext::StripTransientUserBlocks;
using turntext::DropLeadingTransientBlocks;
using turntext::UserPreviewText;
using turntext::UserMessageText;
using turntext::IsSyntheticUserText;
using turntext::IsUserAuthoredTurn;
using turntext::migrateLegacyProviderContent;
using turntext::hasLegacyProviderWrapper;
using turntext::DisplayAssistantText;
using turntext::StripGoalMarkers;
using turntext::StripAutoResearchEvidenceBlocks;
using turntext::PastedTextMarkerLength;
using turntext::WorkspaceBlock;
using turntext::WithWorkspace;
using turntext::WithRawUserInput;
using turntext::RawUserInput;
using turntext::ReadsImages;
using turntext::WithVisionRouting;
using turntext::WithSubagentImageCandidates;
using turntext::UserImages;
using turntext::WithUserImages;
using turntext::visionRefFor;
using turntext::subagentImageNote;
using turntext::leadingTransientBlockLength;

}  // namespace qm::agent
