// Reference turns: the references of the user's text become a block of
// context ahead of the prompt, the resolver's notices are shown, and the
// composed prompt runs through the turn loop.
#include "agent/agent.h"
#include "control/controller.h"
#include "control/turn_orchestrator.h"
#include "text/strings.h"

namespace qm::control {

// Shared body of the reference turns: it resolves first, so the notices are out before the loop
// starts. With blocks "B" and text "see @a.md" the prompt is "Referenced context:", "B" and "see
// @a.md", parted by blank lines; without blocks it is the text alone.
Error Controller::runRefTurnWithResolverSync(const Context& ctx, std::string_view text, std::string_view ref_line,
                                             std::string_view display, std::string_view pre_edit,
                                             const RefResolver& resolver) {
  // An empty resolver is allowed and counts as a resolution with no blocks and no notices.
  RefResolution resolved = resolver ? resolver(ctx, ref_line) : RefResolution{};
  for (auto& n : resolved.notices) notice(event::Level::kInfo, std::move(n));
  std::string prompt = resolved.blocks.empty()
                           ? std::string(text)
                           : "Referenced context:\n\n" + resolved.blocks + "\n\n" + std::string(text);
  turnOrchestrator o(*this);
  // A pre_edit of nothing but white space counts as none and takes the plain turn loop.
  if (!text::TrimSpace(pre_edit).empty())
    return o.runEditedGoalLoopWithImageRefsRawDisplay(ctx, prompt, text, ref_line, display, pre_edit);
  return o.runTurnLoopWithImageRefsRawDisplay(ctx, prompt, text, ref_line, display);
}

TurnAdmission Controller::admitRefTurn(std::string text, std::string ref_line, std::string display,
                                       std::string pre_edit, std::string format, bool scoped) {
  // Needs a controller owned by a shared_ptr. The turn keeps a weak pointer, so a waiting turn
  // does not keep the controller alive; if it is gone by then, the turn ends without an error.
  std::weak_ptr<Controller> weak = shared_from_this();
  TurnFunc fn = [weak, text = std::move(text), ref_line = std::move(ref_line), display = std::move(display),
                 pre_edit = std::move(pre_edit), format = std::move(format), scoped](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    // Resolving and the turn loop both run under this context, so both see the response format.
    Context turn_ctx = format.empty() ? ctx : agent::WithResponseFormat(ctx, format);
    std::weak_ptr<const Controller> resolver_of = c;
    RefResolver resolver = [resolver_of, scoped](const Context& rctx, std::string_view line) {
      auto self = resolver_of.lock();
      if (!self) return RefResolution{};
      return scoped ? self->Refs().ResolveScopedRefs(rctx, line) : self->Refs().ResolveRefs(rctx, line);
    };
    return c->runRefTurnWithResolverSync(turn_ctx, text, ref_line, display, pre_edit, resolver);
  };
  return turns_.admitGuardedTurn(std::move(fn), false, true);
}

TurnAdmission Controller::runRefTurnWithFormat(std::string text, std::string display, std::string format) {
  // Copied before text is moved from, because the whole text also serves as the line that is
  // searched for references.
  std::string line = text;
  return admitRefTurn(std::move(text), std::move(line), std::move(display), "", std::move(format), false);
}

TurnAdmission Controller::runRefTurnWithResolver(std::string text, std::string ref_line, std::string display,
                                                 RefResolver resolver) {
  std::weak_ptr<Controller> weak = shared_from_this();
  TurnFunc fn = [weak, text = std::move(text), ref_line = std::move(ref_line), display = std::move(display),
                 resolver = std::move(resolver)](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    // The empty pre_edit means that this entry point goes to the plain turn loop.
    return c->runRefTurnWithResolverSync(ctx, text, ref_line, display, "", resolver);
  };
  return turns_.admitGuardedTurn(std::move(fn), false, true);
}

}  // namespace qm::control
