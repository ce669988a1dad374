// A turn's images: which go with the user message, which sub-agents may
// read, which were refused, and the notes and notices that say so.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/turns/turn_orchestrator.h"

namespace qm::control {

class References;
class SessionCore;
class SessionQueries;

// The images of a session's turns: read from the references of the text,
// sent to the session's model when it reads images, else left to a
// sub-agent on the configured vision model.
class turnImageRouting {
 public:
  // The notices go out through core's sink.
  turnImageRouting(const References& refs, const SessionQueries& queries, SessionCore& core)
      : refs_(refs), queries_(queries), core_(core) {}

  // Whether the session's model reads images.
  bool inputEnabled() const;
  Context withVisionRouting(const Context& ctx) const;
  std::string visionModelRef() const;
  std::string firstVisionModelRef() const;

  turnImages resolve(std::string_view text) const;
  // The images of a queued item's turn: its frozen list, sent to the model
  // only when the session's model reads images.
  turnImages frozen(const std::vector<std::string>& images) const;
  // Prepared images as they are; a goal continuation passes the context's
  // candidates on without sending anything again.
  turnImages forOrchestratedTurn(const Context& ctx, const preparedTurn& turn) const;
  std::pair<Context, turnImages> bindOrchestratedTurn(const Context& ctx, const preparedTurn& turn) const;
  // Emits the image notices; the text that goes before the composed message.
  std::string routingPrefix(const turnImages& images) const;
  std::string notReadableNotice(int n) const;

 private:
  void notice(std::string text) const;

  const References& refs_;
  const SessionQueries& queries_;
  SessionCore& core_;
};

std::string reasons(const std::vector<Error>& skipped);
std::string unfitImagesNote(const std::vector<Error>& skipped);
std::string imageRoutingNote(std::string_view vision_model, int n);

}  // namespace qm::control
