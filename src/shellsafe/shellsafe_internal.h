// The option readers the writer tests and the known-safe judgement share:
// options taken the way getopt_long and Go's flag package take them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shellsafe::internal {

// Whether arg names the long option (abbreviations count, "=value" allowed).
bool LongOptionAbbreviates(std::string_view arg, std::string_view option);
// Whether a bundle of short options holds letter before a letter that takes
// the rest of the bundle as its value.
bool ShortBundleHas(std::string_view arg, char letter, std::string_view value_letters);
bool GoFlagIs(std::string_view arg, std::string_view name);
// The operands of a getopt-style argument list; required holds the short
// letters that take a value, long_required the long options that do.
std::vector<std::string_view> GnuOperands(const std::vector<std::string>& args, std::string_view required,
                                          std::initializer_list<std::string_view> long_required);
// Text only known when the command runs.
bool HoldsDynamicText(std::string_view a);

}  // namespace qm::shellsafe::internal
