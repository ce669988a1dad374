// Instruction documents: the QUILLMOT.md, AGENTS.md and CLAUDE.md files (and
// their .local.md twins) of the user folder, the workspace root and the
// folders down to a target, read confined to their folder, without repeated
// bodies, least specific first; and the "# Instructions" block and host
// checks taken from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "instruction/verify_check.h"

namespace qm::instruction {

// An import line expanded into a document's body.
struct Import {
  std::string Path;        // the imported file
  std::string SourcePath;  // the file whose line imported it
};

// "user", "project", "ancestor" or "local".
struct Document {
  std::string Path;
  std::string Scope;
  std::string Directory;
  std::string Body;             // import lines expanded or annotated
  std::vector<Import> Imports;  // nested imports before the one that holds them
  int Depth = 0;                // -1 for a user document, else levels below the workspace root
  int Order = 0;
};

struct Diagnostic {
  std::string Code;
  std::string Path;
  std::string SourcePath;
  int Line = 0;
  std::string Message;
};

struct Resolved {
  std::vector<Document> docs;
  std::vector<Diagnostic> diagnostics;
};

// The names tried in every folder, in order.
const std::vector<std::string>& ProjectNames();
const std::vector<std::string>& LocalNames();

// The documents that apply to target: user folder first, then the root and
// each folder down to target. "@path" lines import another file (at most
// five levels deep, confined to the workspace root; user documents to the
// user folder and the home folder's agent folders). An empty root is the nearest git root of the
// target, else the target.
Resolved Resolve(std::string_view workspace_root, std::string_view target, std::string_view user_dir);

// "# Instructions", the preamble and one section per document; "" for none.
std::string Block(const std::vector<Document>& docs);

// The "verify:" and "sensitive:" bullets of "Quillmot host checks" sections, without repeats.
std::vector<VerifyCheck> ExtractHostChecks(const std::vector<Document>& docs);
std::vector<std::string> ExtractSensitivePaths(const std::vector<Document>& docs);

}  // namespace qm::instruction
