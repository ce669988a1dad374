// Turn images and vision routing: a model that reads images gets them with
// the user message; for one that does not they stay candidates for a
// read-only sub-agent on the vision model, and the model is told so.
#include "control/image_turn.h"

#include "agent/transient_blocks.h"
#include "config/catalog/catalog_capability.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Both notes to the model, unfitImagesNote and imageRoutingNote, open and close with this one
// name.
constexpr std::string_view kImagesTag = "attached-images";

// Loads the configuration for the workspace root, or for "." when the root is empty. A failed load
// becomes nullopt, and each caller then falls back to no vision: false, an empty string or the
// unchanged context.
std::optional<config::Config> imageConfig(const Controller& c) {
  auto cfg = config::loadForRoot(c.Queries().WorkspaceRoot().empty() ? std::string(".") : c.Queries().WorkspaceRoot(), false);
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

bool entryReadsImages(const config::Config& cfg, std::string_view ref) {
  auto e = config::ResolveModel(cfg, ref);
  return e && config::EffectiveVision(&*e);
}

}  // namespace

// Judges the session's own model; the configured default stands in only while the session names
// none. A configuration that does not load gives false, which keeps images out of the user
// message.
bool Controller::imageInputEnabled() const {
  auto cfg = imageConfig(*this);
  if (!cfg) return false;
  const std::string own = queries_.ModelRef();
  std::string ref = own.empty() ? cfg->DefaultModel : own;
  return entryReadsImages(*cfg, ref);
}

std::string Controller::visionModelRef() const {
  auto cfg = imageConfig(*this);
  return cfg ? text::Trimmed(cfg->Agent.VisionModel) : "";
}

std::string Controller::firstVisionModelRef() const {
  auto cfg = imageConfig(*this);
  return cfg ? config::FirstVisionModelRef(&*cfg) : "";
}

// Returns ctx unchanged without a configuration or a vision model, so a setting of blanks, once
// trimmed, turns routing off.
Context Controller::withVisionRouting(const Context& ctx) const {
  auto cfg = imageConfig(*this);
  if (!cfg) return ctx;
  std::string vision = text::Trimmed(cfg->Agent.VisionModel);
  if (vision.empty()) return ctx;
  // The callback goes into the context and may outlive this call, so it shares ownership of the
  // configuration. The move must follow the read of VisionModel above.
  auto shared = std::make_shared<config::Config>(std::move(*cfg));
  return agent::WithVisionRouting(ctx, vision, [shared, own = queries_.ModelRef()](std::string_view ref) {
    // An empty ref asks about the session's own model, whose name was copied when the callback was
    // made.
    return entryReadsImages(*shared, ref.empty() ? std::string_view(own) : ref);
  });
}

// Each accepted image becomes a candidate, whatever the model. With two images and a model that
// cannot read them, candidates holds 2 and user 0; with one that can, both hold 2.
turnImages resolveTurnImages(const Controller& c, std::string_view text) {
  auto found = c.Refs().resolveInputImageCandidates(text);
  turnImages out;
  // Copied, because the same list may be moved into user below.
  out.candidates = found.dataURLs;
  out.skipped = std::move(found.refused);
  if (!found.dataURLs.empty() && c.imageInputEnabled()) out.user = std::move(found.dataURLs);
  return out;
}

// Prepared images win over the other sources. Otherwise a turn without a goal scans imageText, or
// rawInput when imageText is blank, and a goal turn fills only candidates, leaving user and
// skipped empty.
turnImages imagesForOrchestratedTurn(const Controller& c, const Context& ctx, const preparedTurn& turn) {
  if (turn.preparedImages) return *turn.preparedImages;
  if (!turn.goalSnapshot)
    return resolveTurnImages(c, text::TrimSpace(turn.imageText).empty() ? turn.rawInput : turn.imageText);
  turnImages out;
  out.candidates = turntext::SubagentImageCandidates(ctx);
  return out;
}

// Adds no vision routing, unlike withTurnImages; ctx must bring it already if the turn needs it.
std::pair<Context, turnImages> bindOrchestratedTurnImages(const Controller& c, const Context& ctx,
                                                          const preparedTurn& turn) {
  turnImages images = imagesForOrchestratedTurn(c, ctx, turn);
  Context out = agent::WithUserImages(ctx, images.user);
  out = agent::WithSubagentImageCandidates(out, images.candidates);
  return {out, std::move(images)};
}

std::pair<Context, turnImages> withTurnImages(const Controller& c, const Context& ctx, std::string_view text) {
  turnImages images = resolveTurnImages(c, text);
  Context out = agent::WithUserImages(c.withVisionRouting(ctx), images.user);
  out = agent::WithSubagentImageCandidates(out, images.candidates);
  return {out, std::move(images)};
}

std::string reasons(const std::vector<Error>& skipped) {
  std::vector<std::string> texts;
  for (const auto& e : skipped) texts.push_back(e.Message());
  return text::Join(texts, "; ");
}

std::string unfitImagesNote(const std::vector<Error>& skipped) {
  if (skipped.empty()) return "";
  return text::Sprintf(
      "<%s>\nThe user attached %d image(s) that could not be sent to any model: %s\nSay so plainly and name what "
      "would fix it. Never answer as if nothing was attached, and never guess what the image shows.\n</%s>\n\n",
      kImagesTag, static_cast<int>(skipped.size()), reasons(skipped), kImagesTag);
}

// Tries three messages in order: a vision model is set, one was found but is not set, none was
// found. The second names the model found.
std::string imagesNotReadableNotice(const Controller& c, int n) {
  const auto& m = i18n::Active();
  if (!c.visionModelRef().empty()) return text::Sprintf(m.ImagesNotReadable, n);
  if (std::string first = c.firstVisionModelRef(); !first.empty())
    return text::Sprintf(m.ImagesNeedVisionRole, n, first);
  return text::Sprintf(m.ImagesDropped, n);
}

std::string imageRoutingNote(std::string_view vision_model, int n) {
  if (n <= 0) return "";
  if (!vision_model.empty())
    return text::Sprintf(
        "<%s>\nThe user attached %d image(s). This model cannot read images, so they are not in your "
        "context.\nDelegate with read_only_task: the attachments are handed to %s, which reads them, "
        "automatically.\nDo not OCR them yourself and do not write a script to do it — that path is configured and "
        "working. Never answer as if no image was attached, and never guess what it shows.\n</%s>\n\n",
        kImagesTag, n, std::string(vision_model), kImagesTag);
  return text::Sprintf(
      "<%s>\nThe user attached %d image(s). This model cannot read images, so they are not in your context, and no "
      "vision model is configured to read them for you.\nSay so plainly, or use an OCR/image tool if one is "
      "available for the local path. Never answer as if no image was attached, and never guess what it "
      "shows.\n</%s>\n\n",
      kImagesTag, n, kImagesTag);
}

// The user gets notices and the model gets the returned text. One refused and two unreadable
// images give two notices, with counts 1 and 2, and a prefix with the refusal note before the
// routing note.
std::string imageRoutingPrefix(const Controller& c, const turnImages& images) {
  bool present = !images.user.empty() || !images.candidates.empty() || !images.skipped.empty();
  if (present && !images.skipped.empty())
    c.notice(event::Level::kInfo, text::Sprintf(i18n::Active().ImagesUnfit, static_cast<int>(images.skipped.size()),
                                                reasons(images.skipped)));
  std::string prefix = unfitImagesNote(images.skipped);
  // Images already in the user message need no routing, so a non-empty user makes the count 0 even
  // though candidates is filled too.
  int unreadable = present && images.user.empty() ? static_cast<int>(images.candidates.size()) : 0;
  if (unreadable > 0) {
    c.notice(event::Level::kInfo, imagesNotReadableNotice(c, unreadable));
    prefix += imageRoutingNote(c.visionModelRef(), unreadable);
  }
  return prefix;
}

}  // namespace qm::control
