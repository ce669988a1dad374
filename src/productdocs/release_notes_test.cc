/*
 * Pins the exact output and error texts of the release notes renderer. Records go in as JSON
 * through renderReleaseDocuments, or as a releaseRecord built by hand through
 * renderReleaseMarkdown, which lets one record fill every section without a manifest. Whole
 * documents are compared, so a changed blank line or label fails a test. The last test goes
 * through BuildCatalog to show how a bad manifest affects the catalog built around it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "productdocs/productdocs.h"
#include "productdocs/productdocs_internal.h"

namespace qm::productdocs {
namespace {

using Json = nlohmann::json;

// Wraps an array of records in the manifest envelope, so a case states only its records. An empty
// array still yields a "releases" key, unlike the case below that leaves the key out.
std::string releases(const Json& records) { return Json{{"schemaVersion", 1}, {"releases", records}}.dump(); }

// A record with only a title and one fixed item; date, channel and status left empty.
const Json kFixedOnly = {
    {"version", "1.2.3"},
    {"title", {{"en", "T"}, {"zh", "T"}}},
    {"changes",
     {{"fixed", Json::array({{{"kind", "fixed"}, {"title", {{"en", "Bug"}, {"zh", "Bug"}}}, {"refs", {12}}}})}}}};

TEST(ReleaseNotesTest, ARecordRendersInBothLanguagesLineByLine) {
  auto r = renderReleaseDocuments(releases(Json::array({kFixedOnly})));
  ASSERT_TRUE(r) << r.error().Message();
  // One record gives two documents, English first and Chinese second; the indexes below rely on
  // that order.
  ASSERT_EQ(r->documents.size(), 2u);
  EXPECT_EQ(r->records, 1);
  const renderedReleaseDocument& en = r->documents[0];
  EXPECT_EQ(en.path, "changelog/v1.2.3.md");
  EXPECT_EQ(en.source, "release-notes/releases.json#v1.2.3");
  EXPECT_EQ(en.locale, "en");
  // Empty fields keep their label lines and the Summary heading, and only the text after them is
  // missing. The number 12 in refs is written as "#12".
  EXPECT_EQ(en.content,
            "# Quillmot v1.2.3 — T\n\nRelease date: \n\nChannel: \n\nStatus: \n\n## Summary\n\n\n\n## Changes\n\n"
            "### Fixed\n\n- **Bug** [fixed] (Refs: #12)\n");
  const renderedReleaseDocument& zh = r->documents[1];
  EXPECT_EQ(zh.path, "changelog/v1.2.3.zh-CN.md");
  EXPECT_EQ(zh.locale, "zh-CN");
  EXPECT_EQ(zh.content,
            "# Quillmot v1.2.3 — T\n\n发布日期：\n\n发布渠道：\n\n状态：\n\n## 摘要\n\n\n\n## 变更\n\n"
            "### 修复\n\n- **Bug** [fixed] (关联: #12)\n");
}

TEST(ReleaseNotesTest, EverySectionAndBulletForm) {
  releaseRecord r;
  r.Version = "2.0.0-rc-1";
  r.Date = "2026-01-02";
  r.Channel = "stable";
  r.Status = "published";
  r.Title = {"Big", "大"};
  // The padded English summary comes out as "Sum", so surrounding spaces are trimmed.
  r.Summary = {"  Sum  ", "总结"};
  r.Surfaces = {"desktop", "cli"};
  // Both leading strings are set here and the tag shows the first, [new]. In the next line the
  // first is empty, and the tag becomes [warning].
  r.Highlights = {{"new", "info", {"H", "亮"}, {"body", ""}, "", {}}};
  // The first item has no title but a body, so English prints "- ****" with the body. The second
  // has neither and gives no bullet, not even an empty one.
  r.Changes.New = {{"", "warning", {"", ""}, {"only body", ""}, "", {}}, {"", "", {"", ""}, {"", ""}, "", {}}};
  // The Chinese title and body are both empty, so the Chinese output has no bullet here: a link
  // and refs alone do not keep an item.
  r.Upgrade = {{"", "", {"Up", ""}, {"", ""}, "https://x/y", {1, 2}}};
  r.Risks = {{"", "", {"R", "险"}, {"", ""}, "", {}}};
  r.Guides = {{"", "", {"G", "指"}, {"", ""}, "docs/GUIDE.md", {}}};
  r.Contributors = {"@a", "@b"};
  EXPECT_EQ(
      renderReleaseMarkdown("en", r),
      "# Quillmot v2.0.0-rc-1 — Big\n\nRelease date: 2026-01-02\n\nChannel: stable\n\nStatus: published\n\n"
      "Surfaces: desktop, cli\n\n## Summary\n\nSum\n\n## Highlights\n\n- **H** [new]: body\n\n## Changes\n\n"
      "### New\n\n- **** [warning]: only body\n\n## Upgrade notes\n\n- **Up** [Open guide](https://x/y) (Refs: #1, "
      "#2)\n\n## Known risks\n\n- **R**\n\n## Related guides\n\n- **G** [Open guide](docs/GUIDE.md)\n\n"
      "## Contributors\n\n@a, @b\n");
  // Chinese texts only where the record has them: empty items vanish, the rest keep their places.
  EXPECT_EQ(renderReleaseMarkdown("zh-CN", r),
            "# Quillmot v2.0.0-rc-1 — 大\n\n发布日期：2026-01-02\n\n发布渠道：stable\n\n状态：published\n\n"
            "涉及产品面: desktop, cli\n\n## 摘要\n\n总结\n\n## 亮点\n\n- **亮** [new]\n\n## 变更\n\n### 新增\n\n"
            "## 升级说明\n\n## 已知风险\n\n- **险**\n\n## 相关指南\n\n- **指** [打开指南](docs/GUIDE.md)\n\n"
            "## 贡献者\n\n@a, @b\n");
}

// Each case must fail with no document returned, even when only one of several records is bad, as
// with the repeated "1.0" after a good "2.0".
TEST(ReleaseNotesTest, BadRecordsFailTheWholeRendering) {
  auto rec = [](const std::string& version) { return Json{{"version", version}}; };
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {releases(Json::array()), "release-notes/releases.json contains no releases"},
      {R"({"schemaVersion":1})", "release-notes/releases.json contains no releases"},
      {releases(Json::array({rec("1..2")})), R"(release-notes/releases.json has invalid version "1..2")"},
      {releases(Json::array({rec("1+2")})), R"(release-notes/releases.json has invalid version "1+2")"},
      {releases(Json::array({rec("1 2")})), R"(release-notes/releases.json has invalid version "1 2")"},
      {releases(Json::array({rec("1.é")})), R"(release-notes/releases.json has invalid version "1.é")"},
      {releases(Json::array({rec("")})), R"(release-notes/releases.json has invalid version "")"},
      {releases(Json::array({rec("1.0"), rec("2.0"), rec("1.0")})),
       R"(release-notes/releases.json has duplicate version "1.0")"},
      {R"({"releases":[{"version":3}]})", "decode release-notes/releases.json: json: cannot unmarshal number"},
      {R"({"releases":[{"version":"1","refs":1,"changes":{"fixed":[{"refs":["x"]}]}}]})",
       "decode release-notes/releases.json: json: cannot unmarshal string"},
      {R"({"releases":)", "decode release-notes/releases.json: unexpected end of JSON input"},
  };
  // Only the start of the message is compared, which leaves the decoder free to add detail after
  // it.
  for (const Case& c : cases) {
    auto r = renderReleaseDocuments(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  // A leading v in either case and hyphens inside a suffix are accepted. "V1.0" and "v1.0" count
  // as two different versions, so three records give six documents.
  auto ok = renderReleaseDocuments(releases(Json::array({rec("V1.0"), rec("v1.0"), rec("1.0.0-rc-2")})));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->records, 3);
  EXPECT_EQ(ok->documents.size(), 6u);
}

// In the catalog a duplicate release version leaves no documentation at all.
TEST(ReleaseNotesTest, ADuplicateVersionFailsTheCatalog) {
  const std::vector<File> docs = {{"A.md", "# A\n\ntext\n"}};
  const std::string bytes = releases(Json::array({kFixedOnly, kFixedOnly}));
  const std::vector<File> set = {{"releases.json", bytes}};
  auto c = BuildCatalog(docs, &set);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), R"(release-notes/releases.json has duplicate version "1.2.3")");
  // A null set means that no release notes are wanted, and the catalog builds. A set that is
  // present but empty is an error, because releases.json is then expected and not found.
  EXPECT_EQ(BuildCatalog(docs, nullptr).has_value(), true);
  const std::vector<File> none;
  EXPECT_EQ(BuildCatalog(docs, &none).error().Message(),
            "read release-notes/releases.json: open releases.json: file does not exist");
  const std::vector<File> bad = {{"releases.json", "\xff"}};
  EXPECT_EQ(BuildCatalog(docs, &bad).error().Message(), "read release-notes/releases.json: JSON is not valid UTF-8");
}

}  // namespace
}  // namespace qm::productdocs
