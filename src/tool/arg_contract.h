// A tool call's arguments read against the tool's schema: the fields it
// accepts, and what a call gave that it did not (unknown, missing or
// mistyped fields), with the hint a refused call hands back to the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/tool.h"

namespace qm::tool {

struct mistypedField {
  std::string Field;
  std::vector<std::string> Want;
  std::string Got;
};

struct argumentContract {
  std::string item;
  std::vector<std::string> accepted;
  std::vector<std::string> extra;
  std::vector<std::string> missing;
  std::vector<mistypedField> mistyped;

  bool refuses() const { return !missing.empty() || !mistyped.empty(); }
  std::string hint() const;
};

std::optional<argumentContract> readArgumentContract(std::string_view schema, std::string_view args);
std::string malformedArgumentsDetail(std::string_view args);
std::string contractHint(std::string_view schema, std::string_view args);
// The error followed by the contract hint of the tool's schema for args.
Error withContractHint(const Error& err, const ToolPtr& t, std::string_view args);

}  // namespace qm::tool
