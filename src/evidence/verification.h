// Recognition of verification commands from shell text alone: test runners,
// type checkers, linters and formatters in check mode, build tools' check
// targets, and nothing that writes files besides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qm::evidence {

using Fields = std::vector<std::string>;

// Whether one segment's static words form a recognised verification.
bool bashSegmentIsVerification(const Fields& fields);
// Some top-level segment is a verification.
bool bashContainsVerificationSegment(std::string_view command);
// Some segment is a verification and every other one is read-only.
bool bashCommandIsVerification(std::string_view command);
// What identifies runs of one check across receipts.
std::string VerificationIdentity(std::string_view command);
// The model-facing list of recognised commands.
std::string VerificationCommandSummary();

struct verificationCommandRecommendation {
  std::string label;
  std::vector<std::string> examples;
};
std::vector<verificationCommandRecommendation> verificationCommandRecommendations();

// Option names that make a tool write a file.
const std::unordered_set<std::string_view>& writeOutputFlags();

// The fields of one segment after harmless redirections are dropped; nothing
// when normalisation is refused or the segment is not static.
std::optional<Fields> verificationSegmentFields(std::string_view segment);

// Lower-cased last path element of the first word, drive prefix dropped.
std::string verificationProgramName(std::string_view word);

// Family rules; args are the fields after the program word.
bool tscSegmentIsVerification(const Fields& args);
bool tscFlagDisqualifiesVerification(std::string_view arg);
bool npxSegmentIsVerification(const Fields& args);
std::optional<std::string> npxRunnerName(std::string_view arg);
bool nodeSegmentIsVerification(const Fields& args);
bool nodeTestFlagWritesFile(std::string_view arg);
bool hasWriteOutputFlag(const Fields& args);
bool mypyFlagWritesReport(std::string_view arg);
bool goTestFlagWritesFile(std::string_view arg);

}  // namespace qm::evidence
