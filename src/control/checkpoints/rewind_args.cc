// The arguments of "/rewind": a turn and an optional scope.
#include <charconv>

#include <fmt/format.h>

#include "control/checkpoints/checkpoint_keeper.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {

// Reads a turn and a scope from the words after the command: "3 code" gives turn 3 with Code, "3"
// alone gives Both, and no words give the last checkpoint in the list with Both. Whether the turn
// has a checkpoint is not checked here. The keeper's method of the same name supplies the list.
Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args, const std::vector<Checkpoint>& checkpoints) {
  auto words = text::Fields(args);
  if (words.empty()) {
    if (checkpoints.empty()) return Fail(Error::New("no checkpoints available"));
    return std::pair{checkpoints.back().Turn, RewindScope::Both};
  }
  std::string_view w = words[0];
  std::string_view digits = w;
  bool negative = false;
  // from_chars does not accept a plus sign, so the sign is taken off first: "+3" is parsed as "3".
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t turn = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), turn);
  // Parsing stops at the first character that is not a digit, so "3x" is caught by the end check.
  // Digits that are too large are all consumed and reach the range error below.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(Error::WithCause(fmt::format("invalid turn: strconv.Atoi: parsing {}: invalid syntax", text::Quote(w)),
                                 Error::New("invalid syntax")));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(
        Error::WithCause(fmt::format("invalid turn: strconv.Atoi: parsing {}: value out of range", text::Quote(w)),
                         Error::New("value out of range")));
  }
  if (negative) turn = -turn;
  if (words.size() == 1) return std::pair{turn, RewindScope::Both};
  std::string scope = text::ToLower(words[1]);
  if (scope == "both") return std::pair{turn, RewindScope::Both};
  if (scope == "code") return std::pair{turn, RewindScope::Code};
  if (scope == "conversation") return std::pair{turn, RewindScope::Conversation};
  return Fail(Errorf("unknown scope {}", text::Quote(words[1])));
}

Result<std::pair<int64_t, RewindScope>> checkpointKeeper::parseRewind(std::string_view args) const {
  std::vector<Checkpoint> cps;
  for (const auto& cp : list()) cps.push_back({cp.Turn, cp.Prompt});
  return ::qm::control::parseRewind(args, cps);
}

}  // namespace qm::control
