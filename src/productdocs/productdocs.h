// The documentation compiled into the program: a catalog of its Markdown
// documents cut into sections at their headings, the docs tool that searches
// and reads it, and the text of the docs command without a question. Every
// answer names the build and the catalog digest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "retrieval/retrieval.h"
#include "tool/tool.h"

namespace qm::productdocs {

struct File {
  std::string name;
  std::string_view content;
};

// The documentation set of this build, and its release-notes set
// ("releases.json").
std::vector<File> EmbeddedFiles();
std::vector<File> EmbeddedReleaseFiles();
// Every compiled-in file: the documentation set at the root, the release
// records under "release-notes/".
std::vector<File> EmbeddedSet();

struct Document;

struct Section {
  std::string id;  // "<path>::s001"
  const Document* document = nullptr;
  std::string heading;  // "Title > Install > Windows"
  std::string content;
  std::string searchText;
  retrieval::TermCounts counts;
  retrieval::TermCounts headingHits;
  int64_t length = 0;
  int64_t startLine = 0;
  int64_t endLine = 0;
};

struct Document {
  std::string path;
  std::string source;  // "docs/<name>", or "release-notes/releases.json#v<version>"
  std::string title;
  std::string locale;    // "en" or "zh-CN"
  std::string audience;  // "user", "developer" or "maintainer"
  bool releaseNote = false;
  std::string releaseVersion;
  std::vector<const Section*> sections;
  // The path shown to the model and accepted back by read.
  std::string displayPath() const { return releaseNote ? path : "docs/" + path; }
  std::string sourceRange(int64_t start, int64_t end) const;
};

struct Manifest {
  std::string version;
  std::string revision;
  std::string digest;  // "sha256:<hex>"
  int64_t documents = 0;
  int64_t sections = 0;
  int64_t releases = 0;
};

struct Catalog {
  std::string digest;  // 64 lower-case hex digits
  std::vector<std::unique_ptr<Document>> docs;
  std::vector<std::unique_ptr<Section>> sections;
  std::map<std::string, const Document*> byPath;
  std::map<std::string, const Section*> byID;
  retrieval::TermCounts df;
  double avgLen = 1;
  int64_t releaseNotes = 0;
  std::string version = "dev";
  std::string revision = "unknown";

  Manifest manifest() const;
  // "version=%s revision=%s digest=sha256:%s"
  std::string identityLine() const;
};

// A catalog over a documentation set and, when given, a release-notes set.
Result<std::shared_ptr<const Catalog>> BuildCatalog(const std::vector<File>& docs,
                                                    const std::vector<File>* releases = nullptr);
// The process's catalog over the embedded set, built at its first use.
Result<std::shared_ptr<const Catalog>> DefaultCatalog();

// "en" or "zh-CN" from the name's ".zh-CN.md" or the share of CJK text.
std::string detectDocumentLanguage(std::string_view name, std::string_view text);
std::string documentAudience(std::string_view name);

// The docs tool; without a catalog it uses the process's.
tool::ToolPtr NewTool(std::shared_ptr<const Catalog> catalog = nullptr);

// The docs command without a question: build identity, counts and usage.
Result<std::string> CommandOverviewFor(std::string_view language, std::string_view command);
// The ranked search text for a question of the docs command.
Result<std::string> SearchEmbedded(const Context& ctx, std::string_view query);

}  // namespace qm::productdocs
