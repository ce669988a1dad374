// Agent modules switched off for a run, so the effect of each can be measured.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace qm::ablation {

using Module = std::string;

inline constexpr std::string_view kEvidence = "evidence";
inline constexpr std::string_view kPlanner = "planner";
inline constexpr std::string_view kSubagent = "subagent";
inline constexpr std::string_view kRetrieval = "retrieval";
inline constexpr std::string_view kCompaction = "compaction";
inline constexpr std::string_view kFullFold = "full-fold";
inline constexpr std::string_view kUpstream = "upstream";

// The seven modules in their fixed order.
inline constexpr std::array<std::string_view, 7> Modules = {kEvidence,   kPlanner,  kSubagent, kRetrieval,
                                                            kCompaction, kFullFold, kUpstream};

// A value type; the empty set (every module on) is the normal case.
class Set {
 public:
  Set() = default;
  explicit Set(std::map<Module, bool, std::less<>> off) : off_(std::move(off)) {}

  // True when the module is in the set with the value true.
  bool Off(std::string_view module) const;
  bool Empty() const { return off_.empty(); }
  // "full" for an empty set, else "no-" + each module in module order, joined by "+".
  std::string Arm() const;
  // "none" for an empty set, else the modules in module order joined by ",".
  std::string String() const;

 private:
  std::map<Module, bool, std::less<>> off_;
};

}  // namespace qm::ablation
