// Static questions about one bash command line, answered from its syntax
// tree without running or expanding anything. Every function parses the text
// afresh; an answer of "nothing" (std::nullopt) means the function does not
// know, never a guess. Standard library only (the fuzz target links it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellparse/syntax.h"

namespace qm::shellparse {

// The literal value of a word made of literal and quoted parts only.
std::optional<std::string> StaticWord(const Word* word);

// Removes the backslashes of a literal text as bash would, unquoted or
// inside double quotes.
std::string UnescapeLit(std::string_view text, bool double_quoted);

// Whether a word's text has the form NAME=value.
bool IsAssignment(std::string_view word);

// Whether any redirection anywhere carries a here-document body.
bool HasHereDoc(const File* file);

// The text of a statement cut from the parsed text: without its terminator,
// trimmed; empty when the positions do not fit the text.
std::string SourceForStmt(std::string_view text, const Stmt& stmt);

struct ApprovalFeatures {
  std::vector<std::string> CommandPrefix;
  bool DynamicCommandName = false;
  bool NestedExecution = false;
  bool Expansion = false;
  bool Assignment = false;
  bool Redirection = false;
  bool StdinHereDoc = false;
};

// What a single simple command uses; nothing when the text is not one.
std::optional<ApprovalFeatures> AnalyzeApprovalFeatures(std::string_view text);

// Whether an unquoted, unescaped *, ? or [ occurs (true when unparsable).
bool ContainsUnquotedGlob(std::string_view text);

struct TopLevelSplit {
  std::vector<std::string> segments;
  bool compound = false;
  bool ok = false;
};
// The top-level simple commands of lists and pipelines.
TopLevelSplit SplitTopLevel(std::string_view text);

// SplitTopLevel of a text that parses to one simple command, without making
// its segment: the command's source (a view of text; the split has no
// segment when it is empty or a comment) and whether it runs in the
// background (the split's compound). Nothing for a text of any other shape
// or one that SplitTopLevel refuses.
struct SingleCommand {
  std::string_view source;
  bool background = false;
};
std::optional<SingleCommand> SplitSingleCommand(std::string_view text);

inline constexpr std::string_view kDynamicArgPlaceholder = "__quillmot_dynamic_arg__";

// The argument lists of the simple commands inside a compound command.
std::optional<std::vector<std::vector<std::string>>> CompoundLeafCommands(std::string_view text);

// Static names of programs fed a here-document on standard input.
std::vector<std::string> StdinHereDocPrograms(std::string_view text);

// The simple commands whose success an exit status of 0 proves.
std::optional<std::vector<std::string>> ExitZeroImplies(std::string_view text);

// Whether the exit status can hide an earlier failure.
std::optional<bool> CanMaskEarlierFailure(std::string_view text);

// Whether any masking can only come from the final pipeline.
bool MasksOnlyInsideFinalPipeline(std::string_view text);

using Pipeline = std::vector<std::string>;  // stage texts
// The pipelines that can decide the exit status.
std::optional<std::vector<Pipeline>> TerminalPipelines(std::string_view text);

// The one terminal pipeline with exactly that many stages.
std::optional<Pipeline> PipelineForStatus(std::string_view text, int stages);

}  // namespace qm::shellparse
