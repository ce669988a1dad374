// The built-in theme packs as compiled into the program: one manifest
// "<id>.json" per pack and its images "<id>.<kind><ext>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::theme::builtin {

struct File {
  std::string name;
  std::string_view content;
};

// Generated from the files of src/theme/builtin.
std::vector<File> Files();

}  // namespace qm::theme::builtin
