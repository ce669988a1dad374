// Read-only classification of one bash command: fixed tables of reading
// programs, the arguments that turn them into writers, read-only command
// substitutions, harmless redirections, and inline interpreter code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shellsafe {

// Stands in the resolved fields for an accepted command substitution.
inline constexpr std::string_view kReadOnlySubstitutionMarker = "__quillmot_read_only_substitution__";

struct Classification {
  std::string program;     // lower-cased first field
  std::string subcommand;  // lower-cased second field, empty for plain reading programs
  std::vector<std::string> fields;
  bool ok = false;
};

// Whether the command's program (and subcommand) is on the read-only tables.
// Callers wanting the final judgement also ask ArgsMakeReadOnlyCommandWrite.
Classification ClassifyReadOnlyCommand(std::string_view command);
Classification ClassifyReadOnlyFields(const std::vector<std::string>& fields);
// ClassifyReadOnlyFields ok and ArgsMakeReadOnlyCommandWrite false, without
// copying the fields.
bool FieldsAreReadOnly(const std::vector<std::string>& fields);
// ClassifyReadOnlyCommand, plus programs that only read the workspace.
Classification ClassifyWorkspaceNonMutatingCommand(std::string_view command);

// Where a command may change files. Inside answers for one operand as
// written (relative operands start at the command's folder).
class WriteScope {
 public:
  virtual ~WriteScope() = default;
  virtual bool Inside(std::string_view operand) const = 0;
};

// Whether one simple command, given as its fields, only reads, or changes
// files inside scope without starting a program that the repository or the
// caller chooses: a file command (cp, mv, ln, touch, mkdir, sed) or a
// formatter whose every target stays inside, or a git command of the
// workspace that neither takes configuration nor opens an editor. Build and
// install steps run the repository's code and are never known safe.
bool FieldsAreKnownSafe(const std::vector<std::string>& fields, const WriteScope& scope);

// Whether a repository's configuration text names a program that git may
// start (filter, textconv and merge drivers, a monitor, a hooks folder,
// helpers, editors, pagers) or takes in other files; also for a text this
// reader cannot follow to its end.
bool GitConfigNamesProgram(std::string_view config);

// Whether a sed script runs a command (e, s///e) or writes a file (w, W,
// s///w); also for a script this reader does not follow to its end.
bool SedScriptRunsOrWrites(std::string_view script);

// Whether the arguments make a reading program write.
bool ArgsMakeReadOnlyCommandWrite(std::string_view program, std::string_view subcommand,
                                  const std::vector<std::string>& fields);

// The command without harmless redirections (2>&1, >/dev/null, > NUL), or
// nothing when some other redirection is present or the text does not parse.
std::optional<std::string> NormalizeBashSafeRedirectsForMatch(std::string_view command);

// Whether output goes into a named file; nothing when the text does not parse.
std::optional<bool> BashRedirectsToNamedFile(std::string_view command);

// Whether an argument vector (program first) hands inline code to an interpreter.
bool ArgvCarriesInlineCode(const std::vector<std::string>& argv);

// The lower-cased base name of a program word, without ".exe".
std::string ExecutableBase(std::string_view word);

// Whether one lower-cased argument matches an option flag, with the glued and
// "=value" / ":value" forms each kind of flag allows.
bool inlineFlagMatches(std::string_view arg, std::string_view flag);

std::string ToLower(std::string_view s);

}  // namespace qm::shellsafe
