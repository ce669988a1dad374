// A memory item that an assistant message cites.
#pragma once

#include <cstdint>
#include <string>

namespace qm::provider {

struct MemoryCitation {
  std::string ID;
  std::string Source;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Note;
  std::string Kind;

  bool operator==(const MemoryCitation&) const = default;
};

}  // namespace qm::provider
