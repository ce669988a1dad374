#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "hash/hash.h"
#include "productdocs/productdocs.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::productdocs {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

struct headingNode {
  size_t start = 0;
  int level = 0;
  std::string text;
};

std::string stripSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

std::string defaultTitle(std::string_view name) { return stripSuffix(stripSuffix(std::string(name), ".md"), ".zh-CN"); }

// The heading of one line, if it is one: "#"-headings of level 1 to 4 (level
// 5 and 6 stay text) with the closing "#"s dropped.
std::optional<headingNode> atxHeading(std::string_view line, size_t offset) {
  size_t indent = 0;
  while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
  if (indent >= 4 || indent >= line.size() || line[indent] != '#') return std::nullopt;
  size_t level = 0;
  while (indent + level < line.size() && line[indent + level] == '#') ++level;
  if (level > 6) return std::nullopt;
  std::string_view rest = line.substr(indent + level);
  if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t' && rest[0] != '\r') return std::nullopt;
  if (level > 4) return std::nullopt;
  std::string_view body = text::TrimSpace(rest);
  // A closing sequence of "#" preceded by a blank (or making the whole body).
  size_t end = body.size();
  while (end > 0 && body[end - 1] == '#') --end;
  if (end == 0 || body[end - 1] == ' ' || body[end - 1] == '\t') body = text::TrimSpace(body.substr(0, end));
  return headingNode{offset + indent, static_cast<int>(level), std::string(body)};
}

// Headings at the top level of the text: outside fenced code, block quotes
// and list items (whose lines do not begin with "#" or a setext line).
std::vector<headingNode> collectHeadings(std::string_view text) {
  std::vector<headingNode> out;
  std::string fence;
  size_t pos = 0;
  std::string_view prevLine;
  size_t prevStart = 0;
  bool prevParagraph = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = text::TrimSpace(line);
    const size_t lead = line.find_first_not_of(' ');
    bool paragraph = false;
    if (!fence.empty()) {
      if (trimmed.starts_with(fence) && trimmed.find_first_not_of(fence[0]) == std::string_view::npos) fence.clear();
    } else if (lead != std::string_view::npos && lead < 4 &&
               (trimmed.starts_with("```") || trimmed.starts_with("~~~"))) {
      const char c = trimmed[0];
      fence = std::string(trimmed.substr(0, trimmed.find_first_not_of(c)));
    } else if (auto h = atxHeading(line, pos)) {
      if (!text::TrimSpace(h->text).empty()) out.push_back(std::move(*h));
    } else if (prevParagraph && lead != std::string_view::npos && lead < 4 && !trimmed.empty() &&
               (trimmed.find_first_not_of('=') == std::string_view::npos ||
                trimmed.find_first_not_of('-') == std::string_view::npos)) {
      const std::string head = text::Trimmed(prevLine);
      if (!head.empty()) out.push_back({prevStart + prevLine.find_first_not_of(' '), trimmed[0] == '=' ? 1 : 2, head});
    } else if (!trimmed.empty() && lead < 4) {
      const char c = trimmed[0];
      paragraph = c != '>' && c != '-' && c != '*' && c != '+' && c != '|' && !(c >= '0' && c <= '9');
    }
    prevParagraph = paragraph;
    prevLine = line;
    prevStart = pos;
    pos = end + 1;
  }
  return out;
}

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

retrieval::TermCounts countsOf(std::string_view text, int64_t* length) {
  retrieval::TermCounts out;
  const std::vector<std::string> tokens = retrieval::Tokens(text);
  for (const std::string& t : tokens) ++out[t];
  if (length) *length = static_cast<int64_t>(tokens.size());
  return out;
}

// The document and its sections, appended to the catalog's section list.
std::unique_ptr<Document> parseDocument(const File& f, std::vector<std::unique_ptr<Section>>& sections) {
  auto doc = std::make_unique<Document>();
  const std::string_view text = f.content;
  doc->path = f.name;
  doc->source = "docs/" + f.name;
  doc->title = defaultTitle(f.name);
  doc->locale = detectDocumentLanguage(f.name, text);
  doc->audience = documentAudience(f.name);
  const std::vector<headingNode> headings = collectHeadings(text);
  for (const headingNode& h : headings) {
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
    if (headings.front().start > 0) regions.push_back({0, headings.front().start, doc->title});
    std::array<std::string, 5> slots;
    for (size_t i = 0; i < headings.size(); ++i) {
      const headingNode& h = headings[i];
      slots[static_cast<size_t>(h.level)] = h.text;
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
    if (s >= e) continue;
    auto sec = std::make_unique<Section>();
    sec->id = text::Sprintf("%s::s%03d", doc->path, ++number);
    sec->document = doc.get();
    sec->heading = r.heading;
    sec->content = std::string(text.substr(s, e - s));
    sec->searchText = doc->title + "\n" + sec->heading + "\n" + sec->content;
    sec->counts = countsOf(sec->searchText, &sec->length);
    sec->headingHits = countsOf(doc->title + " " + sec->heading, nullptr);
    sec->startLine = sourceLineNumber(starts, s);
    sec->endLine = sourceLineNumber(starts, e - 1);
    doc->sections.push_back(sec.get());
    sections.push_back(std::move(sec));
  }
  return doc;
}

}  // namespace

std::string Document::sourceRange(int64_t start, int64_t end) const {
  return text::Sprintf("%s:%d-%d", source, start, end);
}

std::string Catalog::identityLine() const {
  return text::Sprintf("version=%s revision=%s digest=sha256:%s", version, revision, digest);
}

std::string detectDocumentLanguage(std::string_view name, std::string_view text) {
  if (text::ToLower(name).ends_with(".zh-cn.md")) return "zh-CN";
  int64_t cjk = 0, latin = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const text::DecodedRune d = text::DecodeRune(rest);
    rest.remove_prefix(d.size);
    if (retrieval::IsCJK(d.rune)) {
      ++cjk;
    } else if ((d.rune >= U'a' && d.rune <= U'z') || (d.rune >= U'A' && d.rune <= U'Z') ||
               (d.rune >= 0xC0 && d.rune <= 0x24F && d.rune != 0xD7 && d.rune != 0xF7)) {
      ++latin;
    }
  }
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

Result<std::shared_ptr<const Catalog>> BuildCatalog(const std::vector<File>& filesIn) {
  std::vector<File> files = filesIn;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  auto cat = std::make_shared<Catalog>();
  hash::Sha256Hasher h;
  h.Update(std::string_view("quillmot-product-docs-v1\0", 25));
  for (const File& f : files) {
    if (f.name.find('/') != std::string::npos || !text::ToLower(f.name).ends_with(".md")) continue;
    if (!text::ValidUTF8(f.content)) return Fail(text::GoErrorf("read %s: Markdown is not valid UTF-8", f.name));
    writeDigestRecord(h, f.name, f.content);
    std::unique_ptr<Document> doc = parseDocument(f, cat->sections);
    if (doc->sections.empty()) continue;
    if (cat->byPath.contains(doc->path)) {
      return Fail(text::GoErrorf("duplicate embedded documentation path %q", doc->path));
    }
    cat->byPath[doc->path] = doc.get();
    cat->byPath[doc->displayPath()] = doc.get();
    for (const Section* s : doc->sections) {
      if (!cat->byID.emplace(s->id, s).second) {
        return Fail(text::GoErrorf("duplicate embedded documentation section %q", s->id));
      }
    }
    cat->docs.push_back(std::move(doc));
  }
  if (cat->docs.empty() || cat->sections.empty()) return Fail(Error::New("embedded documentation corpus is empty"));
  cat->digest = h.SumHex();
  int64_t total = 0;
  for (const auto& s : cat->sections) {
    total += s->length;
    for (const auto& [term, _] : s->counts) ++cat->df[term];
  }
  cat->avgLen = static_cast<double>(total) / static_cast<double>(cat->sections.size());
  if (cat->avgLen <= 0) cat->avgLen = 1;
  return std::shared_ptr<const Catalog>(std::move(cat));
}

Result<std::shared_ptr<const Catalog>> DefaultCatalog() {
  static std::once_flag once;
  static Result<std::shared_ptr<const Catalog>>* built = nullptr;
  std::call_once(once, [] { built = new Result<std::shared_ptr<const Catalog>>(BuildCatalog(EmbeddedFiles())); });
  return *built;
}

}  // namespace qm::productdocs
