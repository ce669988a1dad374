/*
 * Turns Markdown files and rendered release notes into one searchable catalog: documents cut into
 * sections at their headings, with term counts for ranking and a digest over the input.
 * BuildCatalog drives it: each file is hashed, parsed into a document plus pending sections, and
 * then joined to the catalog by addDocument. Term statistics come last, since they need the full
 * list of sections. Sections and lookup maps hold raw pointers to objects that the catalog owns
 * through unique_ptr, so these stay valid while the owning vectors grow.
 */
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "hash/hash.h"
#include "path/path.h"
#include "productdocs/productdocs.h"
#include "productdocs/productdocs_internal.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::productdocs {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string stripSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// The inner call removes ".md" first, which exposes the language suffix: "GUIDE.zh-CN.md" becomes
// "GUIDE". Matching is case-sensitive, so "NOTES.MD" stays whole.
std::string defaultTitle(std::string_view name) { return stripSuffix(stripSuffix(std::string(name), ".md"), ".zh-CN"); }

// Byte offsets at which lines begin. The loop stops one byte early so that a final newline opens
// no extra line: "a\nb\n" gives 0 and 2.
std::vector<size_t> sourceLineStarts(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  return starts;
}

int64_t sourceLineNumber(const std::vector<size_t>& starts, size_t offset) {
  const auto n = std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin();
  return std::max<int64_t>(1, n);
}

// Lengths go in front of both strings so that moving a byte between them changes the hash: "ab"
// with "c" and "a" with "bc" would otherwise feed the same bytes.
void writeDigestRecord(hash::Sha256Hasher& h, std::string_view name, std::string_view content) {
  auto be64 = [&h](uint64_t v) {
    std::array<uint8_t, 8> b{};
    for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xff);
    h.Update(std::span<const uint8_t>(b));
  };
  be64(name.size());
  h.Update(name);
  be64(content.size());
  h.Update(content);
}

// length receives the number of tokens with repeats, not the number of distinct terms; pass null
// when it is not needed.
retrieval::TermCounts countsOf(std::string_view text, int64_t* length) {
  retrieval::TermCounts out;
  const std::vector<std::string> tokens = retrieval::Tokens(text);
  for (const std::string& t : tokens) ++out[t];
  if (length) *length = static_cast<int64_t>(tokens.size());
  return out;
}

// The document and its sections (owned by sections until it joins the catalog).
std::unique_ptr<Document> parseDocumentWithParser(std::string_view name, std::string_view text, MarkdownParser& parser,
                                                  std::vector<std::unique_ptr<Section>>& sections) {
  auto doc = std::make_unique<Document>();
  doc->path = path::Clean(name, path::PathStyle::Posix);
  doc->title = defaultTitle(name);
  doc->locale = detectDocumentLanguage(name, text);
  doc->audience = documentAudience(name);
  const std::vector<headingNode> headings = parser.Headings(text);
  for (const headingNode& h : headings) {
    // The first level-1 heading replaces the title taken from the file name, even if deeper
    // headings precede it.
    if (h.level == 1) {
      doc->title = h.text;
      break;
    }
  }
  struct region {
    size_t start, end;
    std::string heading;
  };
  std::vector<region> regions;
  if (headings.empty()) {
    regions.push_back({0, text.size(), doc->title});
  } else {
    // Text ahead of the first heading becomes a region of its own, filed under the title.
    if (headings.front().start > 0) regions.push_back({0, headings.front().start, doc->title});
    // Indexed by heading level, with slot 0 left out of the joined path; a level above 4 would run
    // past the array.
    std::array<std::string, 5> slots;
    for (size_t i = 0; i < headings.size(); ++i) {
      const headingNode& h = headings[i];
      slots[static_cast<size_t>(h.level)] = h.text;
      // A heading ends the deeper ones before it: after A > B > C, a new level-2 heading D gives
      // "A > D", not "A > D > C".
      for (size_t l = static_cast<size_t>(h.level) + 1; l <= 4; ++l) slots[l].clear();
      std::vector<std::string> parts;
      for (size_t l = 1; l <= 4; ++l)
        if (!slots[l].empty()) parts.push_back(slots[l]);
      regions.push_back(
          {h.start, i + 1 < headings.size() ? headings[i + 1].start : text.size(), text::Join(parts, " > ")});
    }
  }
  const std::vector<size_t> starts = sourceLineStarts(text);
  int number = 0;
  for (const region& r : regions) {
    size_t s = std::min(r.start, text.size()), e = std::min(r.end, text.size());
    while (s < e && kBlanks.find(text[s]) != std::string_view::npos) ++s;
    while (e > s && kBlanks.find(text[e - 1]) != std::string_view::npos) --e;
    // Blank regions are skipped before the number is raised, so section ids run without gaps.
    if (s >= e) continue;
    auto sec = std::make_unique<Section>();
    sec->id = text::Sprintf("%s::s%03d", doc->path, ++number);
    // Holds across the later move into the catalog, because only the unique_ptr moves and not the
    // document.
    sec->document = doc.get();
    sec->heading = r.heading;
    sec->content = std::string(text.substr(s, e - s));
    sec->searchText = doc->title + "\n" + sec->heading + "\n" + sec->content;
    sec->counts = countsOf(sec->searchText, &sec->length);
    sec->headingHits = countsOf(doc->title + " " + sec->heading, nullptr);
    sec->startLine = sourceLineNumber(starts, s);
    // Uses the last kept byte; e itself may already lie on the following line.
    sec->endLine = sourceLineNumber(starts, e - 1);
    doc->sections.push_back(sec.get());
    sections.push_back(std::move(sec));
  }
  return doc;
}

// Joins a parsed document and its sections to the catalog.
Result<> addDocument(Catalog& cat, std::unique_ptr<Document> doc, std::vector<std::unique_ptr<Section>>& sections) {
  if (cat.byPath.contains(doc->path)) {
    return Fail(text::GoErrorf("duplicate embedded documentation path %q", doc->path));
  }
  cat.byPath[doc->path] = doc.get();
  cat.byPath[doc->displayPath()] = doc.get();
  for (auto& s : sections) {
    // The key must be new, and the pointer is taken before ownership moves to cat.sections below.
    if (!cat.byID.emplace(s->id, s.get()).second) {
      return Fail(text::GoErrorf("duplicate embedded documentation section %q", s->id));
    }
    cat.sections.push_back(std::move(s));
  }
  // Drops the moved-from pointers, so the caller can reuse the vector for the next document.
  sections.clear();
  cat.docs.push_back(std::move(doc));
  return {};
}

const File* findFile(const std::vector<File>& set, std::string_view name) {
  for (const File& f : set)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

std::string Document::sourceRange(int64_t start, int64_t end) const {
  // Release notes are rendered from JSON, so their line numbers refer to the rendered text and are
  // labelled as such.
  if (releaseNote) return text::Sprintf("%s rendered-lines=%d-%d", source, start, end);
  return text::Sprintf("%s:%d-%d", source, start, end);
}

Manifest Catalog::manifest() const {
  return {version,
          revision,
          "sha256:" + digest,
          static_cast<int64_t>(docs.size()),
          static_cast<int64_t>(sections.size()),
          releaseNotes};
}

std::string Catalog::identityLine() const {
  const Manifest m = manifest();
  return text::Sprintf("version=%s revision=%s digest=%s", m.version, m.revision, m.digest);
}

std::string detectDocumentLanguage(std::string_view name, std::string_view text) {
  // The file name settles the language without looking at the text.
  if (text::ToLower(name).ends_with(".zh-cn.md")) return "zh-CN";
  int64_t cjk = 0, latin = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const text::DecodedRune d = text::DecodeRune(rest);
    rest.remove_prefix(d.size);
    // ASCII digits, blanks and punctuation count for neither side.
    if (d.rune < 0x80) {
      latin += (d.rune >= U'a' && d.rune <= U'z') || (d.rune >= U'A' && d.rune <= U'Z');
      continue;
    }
    if (retrieval::IsCJK(d.rune)) {
      ++cjk;
      continue;
    }
    UErrorCode err = U_ZERO_ERROR;
    if (uscript_getScript(static_cast<UChar32>(d.rune), &err) == USCRIPT_LATIN && U_SUCCESS(err)) ++latin;
  }
  // Chinese needs more than 100 CJK characters and fewer than four Latin letters for each: with
  // 120 CJK characters, 479 letters give "zh-CN" and 480 give "en".
  return cjk <= 100 || latin >= 4 * cjk ? "en" : "zh-CN";
}

std::string documentAudience(std::string_view name) {
  const std::string key = text::ToUpper(defaultTitle(name));
  static const std::set<std::string> developer = {
      "SPEC", "CHECKPOINTS", "TASK_CONTRACT", "TOOL_CONTRACT", "GOAL_ENFORCEMENT", "SESSION_REFERENCE_ARCHITECTURE"};
  static const std::set<std::string> maintainer = {"RELEASING", "THEME_ASSETS", "PRODUCTION_CHECKLIST",
                                                   "SIGNPATH_WINDOWS_ADMIN_SOP"};
  if (developer.contains(key)) return "developer";
  if (maintainer.contains(key)) return "maintainer";
  return "user";
}

std::pair<std::string, std::string> buildIdentity(const BuildSettings& s) {
  std::string version = text::Trimmed(s.version), revision = text::Trimmed(s.revision);
  if (version.empty()) version = "dev";
  const std::string module = text::Trimmed(s.moduleVersion);
  // A version given as "dev" is treated like a missing one, so a real module version replaces it.
  if (version == "dev" && !module.empty() && module != "(devel)") version = module;
  if (revision.empty()) {
    revision = text::Trimmed(s.checkoutRevision);
    // The mark applies only to a revision taken from the checkout; one given explicitly stays as
    // it is.
    if (!revision.empty() && s.checkoutDirty) revision += "+dirty";
  }
  if (revision.empty()) revision = "unknown";
  return {version, revision};
}

Result<std::shared_ptr<const Catalog>> BuildCatalog(const std::vector<File>& docsIn,
                                                    const std::vector<File>* releases) {
  std::vector<File> files = docsIn;
  // The digest and the document order depend on this order, so the caller's order must not matter.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  auto cat = std::make_shared<Catalog>();
  std::tie(cat->version, cat->revision) = buildIdentity(RecordedBuildSettings());
  hash::Sha256Hasher h;
  // The explicit length keeps the zero byte after the 24 characters of the prefix.
  h.Update(std::string_view("quillmot-product-docs-v1\0", 25));
  MarkdownParser parser;
  std::vector<std::unique_ptr<Section>> pending;
  for (const File& f : files) {
    // Only the Markdown files at the set's root.
    if (f.name.find('/') != std::string::npos || !text::ToLower(f.name).ends_with(".md")) continue;
    if (!text::ValidUTF8(f.content)) return Fail(text::GoErrorf("read %s: Markdown is not valid UTF-8", f.name));
    // Hashed before the check for sections, so a file that adds no document still changes the
    // digest.
    writeDigestRecord(h, f.name, f.content);
    std::unique_ptr<Document> doc = parseDocumentWithParser(f.name, f.content, parser, pending);
    doc->source = "docs/" + f.name;
    if (doc->sections.empty()) continue;
    QM_TRY(addDocument(*cat, std::move(doc), pending));
  }
  if (releases) {
    constexpr std::string_view kName = "release-notes/releases.json";
    // A null releases pointer leaves the notes out, but a given set without this file is an error.
    const File* rf = findFile(*releases, "releases.json");
    if (!rf) return Fail(text::GoErrorf("read %s: open releases.json: file does not exist", kName));
    if (!text::ValidUTF8(rf->content)) return Fail(text::GoErrorf("read %s: JSON is not valid UTF-8", kName));
    writeDigestRecord(h, kName, rf->content);
    QM_ASSIGN_OR_RETURN(renderedReleases rendered, renderReleaseDocuments(rf->content));
    for (const renderedReleaseDocument& r : rendered.documents) {
      std::unique_ptr<Document> doc = parseDocumentWithParser(r.path, r.content, parser, pending);
      doc->source = r.source;
      // The record's own language replaces the one guessed from name and text.
      doc->locale = r.locale;
      doc->audience = "user";
      doc->releaseNote = true;
      doc->releaseVersion = r.version;
      if (doc->sections.empty()) return Fail(text::GoErrorf("rendered release note %s contains no sections", r.path));
      QM_TRY(addDocument(*cat, std::move(doc), pending));
    }
    cat->releaseNotes = rendered.records;
  }
  if (cat->docs.empty() || cat->sections.empty()) return Fail(Error::New("embedded documentation corpus is empty"));
  cat->digest = h.SumHex();
  int64_t total = 0;
  for (const auto& s : cat->sections) {
    total += s->length;
    // counts holds a term once per section, so df is the number of sections with the term, not its
    // occurrences.
    for (const auto& [term, _] : s->counts) ++cat->df[term];
  }
  cat->avgLen = static_cast<double>(total) / static_cast<double>(cat->sections.size());
  // Keeps the average positive when no section yielded a token.
  if (!(cat->avgLen > 0)) cat->avgLen = 1;
  return std::shared_ptr<const Catalog>(std::move(cat));
}

std::vector<File> EmbeddedFiles() {
  std::vector<File> out;
  for (const File& f : EmbeddedSet())
    if (f.name.find('/') == std::string::npos) out.push_back(f);
  return out;
}

std::vector<File> EmbeddedReleaseFiles() {
  constexpr std::string_view kFolder = "release-notes/";
  std::vector<File> out;
  // The folder is cut from the name because BuildCatalog looks for plain "releases.json".
  for (const File& f : EmbeddedSet())
    if (f.name.starts_with(kFolder)) out.push_back({f.name.substr(kFolder.size()), f.content});
  return out;
}

Result<std::shared_ptr<const Catalog>> DefaultCatalog() {
  // Built on first use and kept for the life of the process. A failure is kept as well, so later
  // calls return the same error without trying again.
  static std::once_flag once;
  static Result<std::shared_ptr<const Catalog>>* built = nullptr;
  std::call_once(once, [] {
    const std::vector<File> releases = EmbeddedReleaseFiles();
    built = new Result<std::shared_ptr<const Catalog>>(BuildCatalog(EmbeddedFiles(), &releases));
  });
  return *built;
}

}  // namespace qm::productdocs
