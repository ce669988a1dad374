// The shape every enumerated setter shares: the argument trimmed and
// lower-cased, looked up in a table of accepted names and aliases, and
// either the canonical value stored or the refusal quoting the argument
// exactly as passed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::config {

// One accepted name and the value it stores ("" clears the key).
using settingAlias = std::pair<std::string_view, std::string_view>;

// refusal is a Go format with one %q for the argument.
Result<> setEnumSetting(std::string& slot, std::string_view arg, std::initializer_list<settingAlias> table,
                        std::string_view refusal);

}  // namespace qm::config
