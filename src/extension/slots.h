// Replacement slots: the host strategies, single tools and model-provider
// references an extension may take over, their syntax, and the claim table
// that lets each slot have one holder within a generation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/contribution.h"

namespace qm::extension {

// The eight plain strategy slots, "system_prompt" to "frontend_events".
const std::vector<Slot>& strategySlots();

// Checks the syntax; the slot is the text unchanged.
Result<Slot> ParseSlot(std::string_view text);

// "<name>/<model>": one "/" with text on both sides.
bool splitProviderRef(std::string_view ref, std::string_view* name = nullptr, std::string_view* model = nullptr);

// A second claimant of a held slot.
struct SlotConflictError {
  std::string Slot{};  // the contested slot
  std::vector<ContributionSource> Owners{};  // the holder, then the claimant

  // extension: replacement slot "<slot>" claimed by [<holder> <claimant>]
  std::string Error() const;
};

class ReplaceClaims {
 public:
  // The ParseSlot error, or a SlotConflictError (As<SlotConflictError>) when
  // the slot is held already, even by the same source; the table is unchanged then.
  Result<> Claim(std::string_view slot, const ContributionSource& source);
  const std::map<Slot, ContributionSource>& Holders() const { return holders_; }

 private:
  std::map<Slot, ContributionSource> holders_;
};

// The slots a contribution's payload claims; none when it claims none.
std::vector<Slot> claimedSlots(const Contribution& c);

}  // namespace qm::extension
