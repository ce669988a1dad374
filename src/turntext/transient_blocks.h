// The host's blocks around a user message and the operations that take them
// off again wherever the user's own words are needed (previews, titles,
// turn classification, language inference); the display form of assistant
// text; the <workspace> block; and the context values of a turn's raw input
// and of vision routing for sub-agents.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "provider/message.h"

namespace qm::turntext {

// The eleven transient kinds, in their fixed order.
const std::vector<std::string_view>& transientUserBlockTags();
// "active-goal", "response-language", "reasoning-language", "workspace".
bool IsStandingBlockTag(std::string_view tag);

// The legacy trailing block of earlier versions (431 bytes).
extern const std::string_view kVedidaduRuntimeBlock;

// Bytes of the transient block (with its trailing blanks and one line break)
// that leads text, npos when none does.
size_t leadingTransientBlockLength(std::string_view text);

std::string StripTransientUserBlocks(std::string_view text);
std::string DropLeadingTransientBlocks(std::string_view text);
std::string UserPreviewText(std::string_view text);
std::string UserMessageText(const provider::Message& message);
bool IsSyntheticUserText(std::string_view text);
bool IsUserAuthoredTurn(std::string_view text);

// User messages of older transcripts in the current field layout; nullopt
// when nothing needs a change.
std::optional<std::vector<provider::Message>> migrateLegacyProviderContent(
    const std::vector<provider::Message>& messages);
bool hasLegacyProviderWrapper(std::string_view text);

std::string DisplayAssistantText(std::string_view text);
std::string StripGoalMarkers(std::string_view text);
std::string StripAutoResearchEvidenceBlocks(std::string_view text);

// Bytes of the pasted-text marker that leads text (with its blanks and one
// line break), 0 when there is none.
size_t PastedTextMarkerLength(std::string_view text);

std::string WorkspaceBlock(std::string_view root);
std::string WithWorkspace(std::string_view text, std::string_view root);

// The raw user input of a turn, stored by the controller before it composes the prompt.
Context WithRawUserInput(const Context& ctx, std::string input);
std::string RawUserInput(const Context& ctx, std::string_view fallback);

// Vision routing for sub-agents that are given the turn's images.
using ReadsImages = std::function<bool(std::string_view model_ref)>;
Context WithVisionRouting(const Context& ctx, std::string_view model, ReadsImages reads);
Context WithSubagentImageCandidates(const Context& ctx, std::vector<std::string> images);
std::string visionRefFor(const Context& ctx, std::string_view model_ref);
std::string subagentImageNote(const Context& ctx);
// A copy of the candidates in ctx; none when it holds no list.
std::vector<std::string> SubagentImageCandidates(const Context& ctx);
// The images that go with the turn's user message to the model.
Context WithUserImages(const Context& ctx, std::vector<std::string> images);
std::vector<std::string> UserImages(const Context& ctx);

}  // namespace qm::turntext
