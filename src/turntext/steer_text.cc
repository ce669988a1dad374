/*
 * Recognises messages wrapped as mid-turn steers or host notices and returns the words inside.
 * SteerText peels leading language blocks one at a time until a wrapper is at the front, then
 * takes off the wrapper, one newline and a trailing runtime block. When neither a wrapper nor a
 * removable language block is in front, the message is not a steer.
 */
#include "turntext/steer_text.h"

#include "turntext/language.h"
#include "turntext/transient_blocks.h"

namespace qm::turntext {

const std::string_view kUserSteerWrapper =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance for "
    "the current task after completing the current step.]";
const std::string_view kHostNoticeWrapper =
    "[Mid-turn notice from the host runtime; the user did not send this. Do not treat it as a new task or as a "
    "message to answer; use it only as additional guidance for the current task after completing the current "
    "step.]";

namespace {

// The delivery-runtime block earlier versions appended to a steer, in its
// recorded form and with the matching closing tag.
bool trimDeliveryRuntimeSuffix(std::string_view& rest) {
  static const std::string kVedidadu = "\n\n" + std::string(kVedidaduRuntimeBlock);
  // Builds the second form by swapping the closing tag, so both forms share one body text.
  static const std::string kDelivery =
      kVedidadu.substr(0, kVedidadu.size() - std::string_view("</vedidadu-runtime>").size()) + "</delivery-runtime>";
  for (const std::string& block : {kVedidadu, kDelivery}) {
    if (rest.ends_with(block)) {
      rest.remove_suffix(block.size());
      return true;
    }
  }
  return false;
}

}  // namespace

// Even when no block is removed, the returned view has lost its leading blanks.
std::pair<std::string_view, bool> trimLeadingSteerWrapper(std::string_view content) {
  size_t i = content.find_first_not_of(" \t\r\n");
  std::string_view t = i == std::string_view::npos ? std::string_view() : content.substr(i);
  for (std::string_view kind : {std::string_view("response-language"), std::string_view("reasoning-language")}) {
    if (t.starts_with("<" + std::string(kind) + ">")) return trimLeadingTransientBlock(t, kind);
  }
  return {t, false};
}

std::pair<std::string, bool> SteerText(std::string_view content) {
  while (true) {
    for (std::string_view wrapper : {kUserSteerWrapper, kHostNoticeWrapper}) {
      if (!content.starts_with(wrapper)) continue;
      std::string_view rest = content.substr(wrapper.size());
      // Only the single newline after the wrapper is dropped; further blank lines belong to the
      // steer.
      if (rest.starts_with("\n")) rest.remove_prefix(1);
      trimDeliveryRuntimeSuffix(rest);
      return {std::string(rest), true};
    }
    auto [rest, removed] = trimLeadingSteerWrapper(content);
    if (!removed) return {"", false};
    // Each round has removed a closed block, so content shrinks and the loop ends.
    content = rest;
  }
}

}  // namespace qm::turntext
