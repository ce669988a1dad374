/*
 * Keeps one process-wide atomic count of slots; the holder must call the release action, since
 * dropping it unused leaves the slot taken.
 */
#include "plugin/codegraph.h"

#include <atomic>
#include <memory>

#include "text/printf.h"
#include "text/strings.h"

namespace qm::plugin {
namespace {

std::atomic<int32_t> codeGraphRunning{0};

}  // namespace

bool isCodeGraphSpecName(std::string_view name) { return text::ToLower(text::TrimSpace(name)) == "codegraph"; }

int codeGraphSlotsInUse() { return codeGraphRunning.load(); }

Result<slotRelease> acquireCodeGraphSlot() {
  // Adding before checking keeps two callers from both taking the last slot: a fifth gets 5, above
  // 4, and undoes its own add.
  const int32_t now = codeGraphRunning.fetch_add(1) + 1;
  if (now > kCodeGraphCap) {
    codeGraphRunning.fetch_sub(1);
    return Fail(Error::New(text::Sprintf(
        "codegraph: %d instances already running (cap %d); not starting another to avoid file-descriptor exhaustion "
        "— close some tabs/sessions or set codegraph off for this one",
        now - 1, kCodeGraphCap)));
  }
  // Copies of the action share this flag.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return slotRelease([released] {
    bool expected = false;
    if (released->compare_exchange_strong(expected, true)) codeGraphRunning.fetch_sub(1);
  });
}

}  // namespace qm::plugin
