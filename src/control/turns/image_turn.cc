// Turn images and vision routing: a model that reads images gets them with
// the user message; for one that does not they stay candidates for a
// read-only sub-agent on the vision model, and the model is told so.
#include "control/turns/image_turn.h"

#include "agent/context/transient_blocks.h"
#include "config/catalog/catalog_capability.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "control/refs/references.h"
#include "control/state/session_core.h"
#include "control/session/session_queries.h"
#include "i18n/messages.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Both notes to the model open and close with this tag; a turn with refused and with unreadable
// images carries two such blocks, the refused ones first.
constexpr std::string_view kImagesTag = "attached-images";

// A session without a workspace root reads the configuration of ".". A failed load becomes
// nullopt, which the callers treat as having no vision setup, so it never fails the turn.
std::optional<config::Config> imageConfig(const SessionQueries& queries) {
  const std::string root = queries.WorkspaceRoot();
  auto cfg = config::loadForRoot(root.empty() ? std::string(".") : root, false);
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

// A reference that does not resolve counts as unable to read images, so its images stay candidates
// instead of being sent.
bool entryReadsImages(const config::Config& cfg, std::string_view ref) {
  auto e = config::ResolveModel(cfg, ref);
  return e && config::EffectiveVision(&*e);
}

}  // namespace

// The session's own model decides; the configured default is asked about only when the session
// names none.
bool turnImageRouting::inputEnabled() const {
  auto cfg = imageConfig(queries_);
  if (!cfg) return false;
  const std::string own = queries_.ModelRef();
  std::string ref = own.empty() ? cfg->DefaultModel : own;
  return entryReadsImages(*cfg, ref);
}

// Empty stands both for a role that is unset or blank and for a configuration that did not load.
std::string turnImageRouting::visionModelRef() const {
  auto cfg = imageConfig(queries_);
  return cfg ? text::Trimmed(cfg->Agent.VisionModel) : "";
}

std::string turnImageRouting::firstVisionModelRef() const {
  auto cfg = imageConfig(queries_);
  return cfg ? config::FirstVisionModelRef(&*cfg) : "";
}

// Returns the context unchanged when no vision model is set, so no routing is attached to it.
Context turnImageRouting::withVisionRouting(const Context& ctx) const {
  auto cfg = imageConfig(queries_);
  if (!cfg) return ctx;
  std::string vision = text::Trimmed(cfg->Agent.VisionModel);
  if (vision.empty()) return ctx;
  // The callback below stays in the returned context after this call ends, so it shares ownership
  // of the configuration and copies the session's model reference. It answers from this snapshot,
  // not from later settings.
  auto shared = std::make_shared<config::Config>(std::move(*cfg));
  return agent::WithVisionRouting(ctx, vision, [shared, own = queries_.ModelRef()](std::string_view ref) {
    return entryReadsImages(*shared, ref.empty() ? std::string_view(own) : ref);
  });
}

// Accepted images become candidates whatever the model is, and go to the user message as well when
// it reads images. Two accepted and one refused on a text-only model give candidates 2, user 0,
// skipped 1.
turnImages turnImageRouting::resolve(std::string_view text) const {
  auto found = refs_.resolveInputImageCandidates(text);
  turnImages out;
  // Copied, because the same list may be moved into the user images two lines below.
  out.candidates = found.dataURLs;
  out.skipped = std::move(found.refused);
  // Emptiness is tested first, so a turn without images does not load the configuration.
  if (!found.dataURLs.empty() && inputEnabled()) out.user = std::move(found.dataURLs);
  return out;
}

turnImages turnImageRouting::frozen(const std::vector<std::string>& images) const {
  // Frozen at enqueue: the files are not read again when the item runs.
  turnImages out;
  // The skipped list stays empty here, so routingPrefix reports no refusals for a frozen list.
  // Whether the model reads images is asked at this call, not stored with the list.
  out.candidates = images;
  if (inputEnabled()) out.user = images;
  return out;
}

// Prepared images win even over a goal snapshot. Without either, the references are read from the
// image text, or from the raw input when that is blank.
turnImages turnImageRouting::forOrchestratedTurn(const Context& ctx, const preparedTurn& turn) const {
  if (turn.preparedImages) return *turn.preparedImages;
  if (!turn.goalSnapshot) return resolve(text::TrimSpace(turn.imageText).empty() ? turn.rawInput : turn.imageText);
  turnImages out;
  out.candidates = turntext::SubagentImageCandidates(ctx);
  return out;
}

std::pair<Context, turnImages> turnImageRouting::bindOrchestratedTurn(const Context& ctx,
                                                                     const preparedTurn& turn) const {
  // The candidates must be read from the incoming context before new ones are set on it; a goal
  // continuation thereby puts back the list it found.
  turnImages images = forOrchestratedTurn(ctx, turn);
  Context out = agent::WithUserImages(ctx, images.user);
  out = agent::WithSubagentImageCandidates(out, images.candidates);
  return {out, std::move(images)};
}

std::string reasons(const std::vector<Error>& skipped) {
  std::vector<std::string> texts;
  for (const auto& e : skipped) texts.push_back(e.Message());
  return text::Join(texts, "; ");
}

// The closing blank line lets the note stand directly before the message text.
std::string unfitImagesNote(const std::vector<Error>& skipped) {
  if (skipped.empty()) return "";
  return text::Sprintf(
      "<%s>\nThe user attached %d image(s) that could not be sent to any model: %s\nSay so plainly and name what "
      "would fix it. Never answer as if nothing was attached, and never guess what the image shows.\n</%s>\n\n",
      kImagesTag, static_cast<int>(skipped.size()), reasons(skipped), kImagesTag);
}

// Tries three cases in order: a vision model is configured; none is, but a model that could take
// the role is known and gets named; neither, so the images are reported as dropped.
std::string turnImageRouting::notReadableNotice(int n) const {
  const auto& m = i18n::Active();
  if (!visionModelRef().empty()) return text::Sprintf(m.ImagesNotReadable, n);
  if (std::string first = firstVisionModelRef(); !first.empty())
    return text::Sprintf(m.ImagesNeedVisionRole, n, first);
  return text::Sprintf(m.ImagesDropped, n);
}

// The model is told to delegate only when a vision model is set; otherwise it is told to admit the
// gap or use a tool, since no sub-agent would read the images.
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

void turnImageRouting::notice(std::string text) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kInfo;
  e.Text = std::move(text);
  core_.emit(std::move(e));
}

// Emits notices as well as building text, so a second call for the same turn would show them
// twice.
std::string turnImageRouting::routingPrefix(const turnImages& images) const {
  bool present = !images.user.empty() || !images.candidates.empty() || !images.skipped.empty();
  if (present && !images.skipped.empty())
    notice(text::Sprintf(i18n::Active().ImagesUnfit, static_cast<int>(images.skipped.size()), reasons(images.skipped)));
  std::string prefix = unfitImagesNote(images.skipped);
  // Candidates count as unreadable only when none went with the user message. With user 0,
  // candidates 2 and skipped 1 this is 2, giving two notices and both notes; with user 2 it is 0.
  int unreadable = present && images.user.empty() ? static_cast<int>(images.candidates.size()) : 0;
  if (unreadable > 0) {
    notice(notReadableNotice(unreadable));
    prefix += imageRoutingNote(visionModelRef(), unreadable);
  }
  return prefix;
}

}  // namespace qm::control
