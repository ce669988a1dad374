// The pieces of the catalog build that its tests and fuzz harness reach:
// release-note rendering, the build identity and the Markdown headings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct cmark_parser;

namespace qm::productdocs {

struct localizedText {
  std::string English;
  std::string Chinese;
};

struct releaseItem {
  std::string Kind;
  std::string Level;
  localizedText Title;
  localizedText Body;
  std::string Href;
  std::vector<int64_t> Refs;
};

struct releaseRecord {
  std::string Version;
  std::string Date;
  std::string Channel;
  std::string Status;
  localizedText Title;
  localizedText Summary;
  std::vector<std::string> Surfaces;
  std::vector<releaseItem> Guides;
  std::vector<releaseItem> Highlights;
  std::vector<releaseItem> Upgrade;
  std::vector<releaseItem> Risks;
  std::vector<std::string> Contributors;
  struct {
    std::vector<releaseItem> New;
    std::vector<releaseItem> Improved;
    std::vector<releaseItem> Fixed;
  } Changes;
};

struct renderedReleaseDocument {
  std::string path;    // "changelog/v<version>.md" or ".zh-CN.md"
  std::string source;  // "release-notes/releases.json#v<version>"
  std::string locale;
  std::string version;
  std::string content;
};

struct renderedReleases {
  std::vector<renderedReleaseDocument> documents;  // English, then Chinese, per record
  int64_t records = 0;
};

Result<renderedReleases> renderReleaseDocuments(std::string_view bytes);
bool validReleaseVersion(std::string_view version);
std::string renderReleaseMarkdown(std::string_view locale, const releaseRecord& r);

// What the build recorded of itself: the version and revision settings, and
// the checkout it was built from ("" when not built from one).
struct BuildSettings {
  std::string version;
  std::string revision;
  std::string moduleVersion;  // a release tag on the built commit, else ""
  std::string checkoutRevision;
  bool checkoutDirty = false;
};
BuildSettings RecordedBuildSettings();
// (version, revision) with "dev" and "unknown" for what is not known.
std::pair<std::string, std::string> buildIdentity(const BuildSettings& s);

struct headingNode {
  size_t start = 0;  // offset of the first "#" or of the setext text line
  int level = 0;
  std::string text;
};

// One CommonMark parser (no extensions) serving a whole catalog build.
class MarkdownParser {
 public:
  MarkdownParser();
  ~MarkdownParser();
  MarkdownParser(const MarkdownParser&) = delete;
  MarkdownParser& operator=(const MarkdownParser&) = delete;
  // The top-level headings of levels 1 to 4 with non-empty text, in order,
  // their text keeping escapes and character references as written.
  std::vector<headingNode> Headings(std::string_view text);

 private:
  cmark_parser* parser_;
};

}  // namespace qm::productdocs
