// The release records of releases.json, each rendered as one English and one
// Chinese Markdown document for the catalog.
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "productdocs/productdocs_internal.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::productdocs {

namespace {

// Opens the error messages below. The rendered documents spell out the same path in their source
// field, so a rename has to touch both.
constexpr std::string_view kReleasesName = "release-notes/releases.json";

Result<> readLocalized(const json::Record& r, std::string_view key, localizedText& out) {
  return r.Object(key, r.Type(), "productdocs.localizedText", [&](const json::Record& l) -> Result<> {
    QM_TRY(l.String("en", out.English));
    return l.String("zh", out.Chinese);
  });
}

// Each item is filled in a local and appended only after its last field has been read, so a
// failing item never leaves a half-filled entry in out. The order of the source list is kept.
Result<> readItems(const json::Record& r, std::string_view key, std::vector<releaseItem>& out) {
  return r.Records(key, r.Type(), "productdocs.releaseItem", [&](const json::Record& i) -> Result<> {
    releaseItem item;
    QM_TRY(i.String("kind", item.Kind));
    QM_TRY(i.String("level", item.Level));
    QM_TRY(readLocalized(i, "title", item.Title));
    QM_TRY(readLocalized(i, "body", item.Body));
    QM_TRY(i.String("href", item.Href));
    if (const nlohmann::json* refs = i.Find("refs")) {
      // The two mismatches name different types: "[]int" when refs as a whole is no list, "int"
      // when a single element is wrong.
      if (!refs->is_array()) return Fail(i.Mismatch(*refs, "refs", "[]int"));
      for (const nlohmann::json& v : *refs) {
        int64_t n = 0;
        // A null element skips the decoding and keeps the zero set above, so [12, null] is stored
        // as 12 and 0 rather than refused.
        if (!v.is_null() && !json::DecodeInt(v, n)) return Fail(i.Mismatch(v, "refs", "int"));
        item.Refs.push_back(n);
      }
    }
    out.push_back(std::move(item));
    return {};
  });
}

// Decodes the whole file or nothing: the first field that fails ends the decoding with its error,
// and the records read before it are discarded.
Result<std::vector<releaseRecord>> decodeReleases(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(bytes));
  QM_ASSIGN_OR_RETURN(json::Record root, json::Record::Root(doc, "releaseFile", "productdocs.releaseFile"));
  std::vector<releaseRecord> out;
  QM_TRY(root.Records("releases", "releaseFile", "productdocs.releaseRecord", [&](const json::Record& r) -> Result<> {
    releaseRecord rec;
    QM_TRY(r.String("version", rec.Version));
    QM_TRY(r.String("date", rec.Date));
    QM_TRY(r.String("channel", rec.Channel));
    QM_TRY(r.String("status", rec.Status));
    QM_TRY(readLocalized(r, "title", rec.Title));
    QM_TRY(readLocalized(r, "summary", rec.Summary));
    QM_TRY(r.Strings("surfaces", rec.Surfaces));
    QM_TRY(readItems(r, "guides", rec.Guides));
    QM_TRY(readItems(r, "highlights", rec.Highlights));
    QM_TRY(readItems(r, "upgrade", rec.Upgrade));
    QM_TRY(readItems(r, "risks", rec.Risks));
    QM_TRY(r.Strings("contributors", rec.Contributors));
    // The three change lists sit one object deeper in the JSON. The callback fills rec by
    // reference, so this has to run before rec is moved into out.
    QM_TRY(r.Object("changes", r.Type(), "productdocs.releaseChanges", [&](const json::Record& c) -> Result<> {
      QM_TRY(readItems(c, "new", rec.Changes.New));
      QM_TRY(readItems(c, "improved", rec.Changes.Improved));
      return readItems(c, "fixed", rec.Changes.Fixed);
    }));
    out.push_back(std::move(rec));
    return {};
  }));
  return out;
}

// Picks the text or label of the document's language; no fallback.
struct pickers {
  bool chinese;
  std::string text(const localizedText& t) const { return text::Trimmed(chinese ? t.Chinese : t.English); }
  // Returns one of its two arguments as a view, so both must outlive the use of the result; the
  // callers pass literals.
  std::string_view label(std::string_view en, std::string_view zh) const { return chinese ? zh : en; }
};

// Appends one bullet per item, with a blank line before each, since a bullet both starts and ends
// with a newline. An item with neither title nor body in the chosen language is left out, so the
// English and Chinese documents of one release can differ in length.
void renderReleaseItemBullets(std::string& b, const std::vector<releaseItem>& items, const pickers& p) {
  for (const releaseItem& item : items) {
    const std::string title = p.text(item.Title), body = p.text(item.Body);
    if (title.empty() && body.empty()) continue;
    b += "\n- **" + title + "**";
    // Only one tag is shown: the kind wins, and the level appears just when there is no kind.
    if (!item.Kind.empty()) {
      b += " [" + item.Kind + "]";
    } else if (!item.Level.empty()) {
      b += " [" + item.Level + "]";
    }
    if (!body.empty()) b += ": " + body;
    if (!item.Href.empty()) b += text::Sprintf(" [%s](%s)", p.label("Open guide", "打开指南"), item.Href);
    // Title "Faster start", kind "perf" and refs 12 and 15, with no body or link, give "- **Faster
    // start** [perf] (Refs: #12, #15)".
    if (!item.Refs.empty()) {
      std::vector<std::string> refs;
      for (int64_t n : item.Refs) refs.push_back(text::Sprintf("#%d", n));
      b += text::Sprintf(" (%s: %s)", p.label("Refs", "关联"), text::Join(refs, ", "));
    }
    b += "\n";
  }
}

void renderReleaseItems(std::string& b, std::string_view title, const std::vector<releaseItem>& items,
                        const pickers& p) {
  // An empty list adds nothing, not even its heading, so the caller can pass its lists without
  // checking them.
  if (items.empty()) return;
  b += text::Sprintf("\n## %s\n", title);
  renderReleaseItemBullets(b, items, p);
}

// Differs from renderReleaseItems only in the heading level: three, so that the group nests under
// the level 2 "Changes" heading.
void renderReleaseItemGroup(std::string& b, std::string_view title, const std::vector<releaseItem>& items,
                            const pickers& p) {
  if (items.empty()) return;
  b += text::Sprintf("\n### %s\n", title);
  renderReleaseItemBullets(b, items, p);
}

}  // namespace

// The version becomes part of a document path and of a source label, so only ASCII letters,
// digits, dots and hyphens pass, and no two dots in a row. "1.19.5" and "2.0.0-rc.1" are accepted;
// an empty string, "1..2" and "1/2" are refused.
bool validReleaseVersion(std::string_view v) {
  if (v.empty() || v.find("..") != std::string_view::npos) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string renderReleaseMarkdown(std::string_view locale, const releaseRecord& r) {
  // Any locale other than exactly "zh-CN" renders in English.
  const pickers p{locale == "zh-CN"};
  std::string b = text::Sprintf("# Quillmot v%s — %s\n\n", r.Version, p.text(r.Title));
  if (p.chinese) {
    b += text::Sprintf("发布日期：%s\n\n发布渠道：%s\n\n状态：%s\n", r.Date, r.Channel, r.Status);
  } else {
    b += text::Sprintf("Release date: %s\n\nChannel: %s\n\nStatus: %s\n", r.Date, r.Channel, r.Status);
  }
  if (!r.Surfaces.empty())
    b += text::Sprintf("\n%s: %s\n", p.label("Surfaces", "涉及产品面"), text::Join(r.Surfaces, ", "));
  b += text::Sprintf("\n## %s\n\n%s\n", p.label("Summary", "摘要"), p.text(r.Summary));
  renderReleaseItems(b, p.label("Highlights", "亮点"), r.Highlights, p);
  // The parent heading is written only when at least one of the three groups has items; each group
  // then drops out by itself if empty.
  if (!r.Changes.New.empty() || !r.Changes.Improved.empty() || !r.Changes.Fixed.empty()) {
    b += text::Sprintf("\n## %s\n", p.label("Changes", "变更"));
    renderReleaseItemGroup(b, p.label("New", "新增"), r.Changes.New, p);
    renderReleaseItemGroup(b, p.label("Improved", "改进"), r.Changes.Improved, p);
    renderReleaseItemGroup(b, p.label("Fixed", "修复"), r.Changes.Fixed, p);
  }
  renderReleaseItems(b, p.label("Upgrade notes", "升级说明"), r.Upgrade, p);
  renderReleaseItems(b, p.label("Known risks", "已知风险"), r.Risks, p);
  renderReleaseItems(b, p.label("Related guides", "相关指南"), r.Guides, p);
  if (!r.Contributors.empty()) {
    b += text::Sprintf("\n## %s\n\n%s\n", p.label("Contributors", "贡献者"), text::Join(r.Contributors, ", "));
  }
  // The parts bring their own newlines, so the end is trimmed to leave exactly one.
  return text::Trimmed(b) + "\n";
}

// One bad record fails the whole set, and so does a file without records; no partial result is
// returned.
Result<renderedReleases> renderReleaseDocuments(std::string_view bytes) {
  auto records = decodeReleases(bytes);
  if (!records) return Fail(text::GoErrorf("decode %s: %w", kReleasesName, records.error()));
  if (records->empty()) return Fail(text::GoErrorf("%s contains no releases", kReleasesName));
  renderedReleases out;
  std::vector<std::string> seen;
  for (const releaseRecord& r : *records) {
    // Checked before the version is put into any path.
    if (!validReleaseVersion(r.Version))
      return Fail(text::GoErrorf("%s has invalid version %q", kReleasesName, r.Version));
    // Two records with one version would produce documents with the same path and source.
    if (text::ListContains(seen, r.Version)) {
      return Fail(text::GoErrorf("%s has duplicate version %q", kReleasesName, r.Version));
    }
    seen.push_back(r.Version);
    for (const std::string_view locale : {"en", "zh-CN"}) {
      const std::string suffix = locale == "en" ? ".md" : ".zh-CN.md";
      // Version 1.19.5 gives "changelog/v1.19.5.md" and "changelog/v1.19.5.zh-CN.md", which share
      // the source "release-notes/releases.json#v1.19.5".
      out.documents.push_back({"changelog/v" + r.Version + suffix, "release-notes/releases.json#v" + r.Version,
                               std::string(locale), r.Version, renderReleaseMarkdown(locale, r)});
    }
  }
  // Counts releases, not documents, of which there are twice as many.
  out.records = static_cast<int64_t>(records->size());
  return out;
}

}  // namespace qm::productdocs
