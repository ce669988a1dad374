// A turn's images: which go with the user message, which sub-agents may
// read, which were refused, and the notes and notices that say so.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/turn_orchestrator.h"

namespace qm::control {

class Controller;

turnImages resolveTurnImages(const Controller& c, std::string_view text);
// Prepared images as they are; a goal continuation passes the context's
// candidates on without sending anything again.
turnImages imagesForOrchestratedTurn(const Controller& c, const Context& ctx, const preparedTurn& turn);
std::pair<Context, turnImages> bindOrchestratedTurnImages(const Controller& c, const Context& ctx,
                                                          const preparedTurn& turn);
// The images of text in ctx, with vision routing.
std::pair<Context, turnImages> withTurnImages(const Controller& c, const Context& ctx, std::string_view text);
// Emits the image notices; the text that goes before the composed message.
std::string imageRoutingPrefix(const Controller& c, const turnImages& images);
std::string reasons(const std::vector<Error>& skipped);
std::string unfitImagesNote(const std::vector<Error>& skipped);
std::string imagesNotReadableNotice(const Controller& c, int n);
std::string imageRoutingNote(std::string_view vision_model, int n);

}  // namespace qm::control
