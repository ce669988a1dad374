/*
 * Checks the catalog both on the embedded documentation and on small sets written in the tests.
 * The embedded set is compared with a table of expected files, languages and audiences, and its
 * wording is searched for claims that a present feature is missing. Search is exercised through
 * the tool's text output, from which scores and paths are parsed back. The remaining tests fix the
 * digest's byte layout, the cutting into sections, and the rules for language, audience and build
 * identity.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "productdocs/productdocs.h"
#include "productdocs/productdocs_internal.h"

namespace qm::productdocs {
namespace {

// What the catalog should report for one embedded file; name includes the extension.
struct Shipped {
  std::string name;
  std::string locale;
  std::string audience;
};

// The documentation set as the program ships it, file by file.
std::vector<Shipped> shippedTable() {
  // files tells which names a stem expands to: "both" gives STEM.md and STEM.zh-CN.md, "en" only
  // the first and "zh" only the second. "single" is one file without a language suffix whose text
  // is Chinese.
  struct Row {
    std::string stem, files, audience;
  } rows[] = {
      {"ACP", "both", "user"},
      {"BILLING", "both", "user"},
      {"BOT_GUIDE", "both", "user"},
      {"CAPABILITY_DIAGNOSTICS", "both", "user"},
      {"CHECKPOINTS", "both", "developer"},
      {"CLI", "both", "user"},
      {"COLLABORATION_MODES", "zh", "user"},
      {"CONFIG_PATHS", "both", "user"},
      {"DESKTOP_CRASH_DIAGNOSTICS_RUNBOOK", "both", "user"},
      {"DESKTOP_HOOKS", "zh", "user"},
      {"EXTENSIONS", "both", "user"},
      {"EXTENSION_PROTOCOL", "both", "user"},
      {"EXTENSION_PROTOCOL.generated", "en", "user"},
      {"EXTENSION_RUNTIME_V2", "both", "user"},
      {"EXTENSION_RUNTIME_V2_PERF", "both", "user"},
      {"GOAL_ENFORCEMENT", "zh", "developer"},
      {"GUIDE", "both", "user"},
      {"HISTORY_SEARCH_CATALOG", "both", "user"},
      {"MIGRATING", "both", "user"},
      {"PLUGIN_PACKAGES", "both", "user"},
      {"REASONING_LANGUAGE", "both", "user"},
      {"REASONING_PROVIDERS", "both", "user"},
      {"RECOVERY", "both", "user"},
      {"RELEASING", "en", "maintainer"},
      {"SESSION_MEMORY_RETRIEVAL", "both", "user"},
      {"SESSION_REFERENCE_ARCHITECTURE", "single", "developer"},
      {"SIGNPATH_WINDOWS_ADMIN_SOP", "single", "maintainer"},
      {"SPEC", "both", "developer"},
      {"KESTRY_RELEASE", "en", "user"},
      {"SUBAGENT_PROFILES", "both", "user"},
      {"SUBAGENT_PROGRESS", "both", "user"},
      {"TASK_CONTRACT", "both", "developer"},
      {"THEME_ASSETS", "both", "maintainer"},
      {"THEME_PACK", "both", "user"},
      {"TOOL_APPROVAL_MODES", "both", "user"},
      {"TOOL_CONTRACT", "both", "developer"},
      {"USAGE_CATALOG", "both", "user"},
      {"WINDOWS_LTSC_2019_CRASH_RUNBOOK", "both", "user"},
      {"production_checklist", "both", "maintainer"},
  };
  std::vector<Shipped> out;
  for (const Row& r : rows) {
    if (r.files == "both" || r.files == "en") out.push_back({r.stem + ".md", "en", r.audience});
    if (r.files == "both" || r.files == "zh") out.push_back({r.stem + ".zh-CN.md", "zh-CN", r.audience});
    // The name says nothing about the language here, so "zh-CN" has to come from counting the
    // characters of the text.
    if (r.files == "single") out.push_back({r.stem + ".md", "zh-CN", r.audience});
  }
  return out;
}

// Builds a new catalog on each call instead of using the shared one. A failed build is reported
// here and returns null, so callers assert on the pointer before using it.
std::shared_ptr<const Catalog> shipped() {
  const std::vector<File> releases = EmbeddedReleaseFiles();
  auto c = BuildCatalog(EmbeddedFiles(), &releases);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// The shipped set holds exactly the listed files, each with its language,
// audience and a level-1 title, and the release notes of every record.
TEST(CatalogTest, TheShippedSetIsTheListedSetWithItsReleaseNotes) {
  const std::vector<Shipped> table = shippedTable();
  // 31 stems exist in both languages, which makes 62 files, and the other 8 stems add one each.
  // Adding or removing a document means changing the table and the counts in this test together.
  ASSERT_EQ(table.size(), 70u);
  std::vector<std::string> embedded, listed;
  for (const File& f : EmbeddedFiles()) embedded.push_back(f.name);
  for (const Shipped& s : table) listed.push_back(s.name);
  // Both lists are sorted because only membership matters, not the order of the table or of the
  // embedded set.
  std::sort(embedded.begin(), embedded.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(embedded, listed);

  auto c = shipped();
  ASSERT_TRUE(c);
  for (const Shipped& s : table) {
    auto it = c->byPath.find(s.name);
    ASSERT_NE(it, c->byPath.end()) << s.name;
    const Document& d = *it->second;
    EXPECT_EQ(d.locale, s.locale) << s.name;
    EXPECT_EQ(d.audience, s.audience) << s.name;
    EXPECT_EQ(d.source, "docs/" + s.name);
    // Both spellings of the path must lead to the same object, not to two equal ones.
    EXPECT_EQ(c->byPath.at("docs/" + s.name), &d);
    EXPECT_FALSE(d.releaseNote);
    // A level-1 heading gave the title, not the file name.
    ASSERT_FALSE(d.sections.empty()) << s.name;
    EXPECT_NE(d.title + ".md", s.name) << s.name;
    // The first section opens with the level-1 heading itself, so no text may stand above it.
    EXPECT_TRUE(d.sections.front()->content.starts_with("# ")) << s.name;
  }
  EXPECT_EQ(c->byPath.at("GUIDE.md")->sections.front()->id, "GUIDE.md::s001");
  EXPECT_EQ(c->byPath.at("GUIDE.md")->title, "Quillmot user guide");

  // One record so far: the program's current version, in both languages.
  EXPECT_EQ(c->releaseNotes, 1);
  EXPECT_EQ(c->docs.size(), 72u);
  // Release notes are appended after the 70 files, the English text of a record before the Chinese
  // one, so the two take positions 70 and 71.
  const Document& en = *c->docs[70];
  const Document& zh = *c->docs[71];
  EXPECT_EQ(en.path, "changelog/v2.9.0.md");
  EXPECT_EQ(zh.path, "changelog/v2.9.0.zh-CN.md");
  for (const Document* d : {&en, &zh}) {
    EXPECT_TRUE(d->releaseNote);
    EXPECT_EQ(d->releaseVersion, "2.9.0");
    EXPECT_EQ(d->audience, "user");
    EXPECT_EQ(d->displayPath(), d->path);
    EXPECT_EQ(d->source, "release-notes/releases.json#v2.9.0");
  }
  EXPECT_EQ(zh.locale, "zh-CN");
  EXPECT_TRUE(en.title.starts_with("Quillmot v2.9.0 — ")) << en.title;
  // Section 0 belongs to the title heading; the next one carries the path of headings down to it.
  EXPECT_EQ(en.sections[1]->heading, en.title + " > Summary");
  // A rendered note has no lines of its own in the JSON file, so the range is labelled instead of
  // following a colon.
  EXPECT_TRUE(en.sourceRange(3, 4) == "release-notes/releases.json#v2.9.0 rendered-lines=3-4");

  const Manifest m = c->manifest();
  EXPECT_EQ(m.digest, "sha256:" + c->digest);
  EXPECT_EQ(m.documents, 72);
  EXPECT_EQ(m.sections, static_cast<int64_t>(c->sections.size()));
  EXPECT_EQ(m.releases, 1);
}

// The documents describe this build: a sentence that says something is absent
// ("not built", "not yet", "尚未" and the like) may not name a feature the
// program has. The absences that stay true are listed on purpose.
TEST(CatalogTest, NoDocumentSaysAFeatureOfThisBuildIsMissing) {
  // Phrases that claim an absence, in English and Chinese. A bare "yet" is enough to match, so
  // harmless sentences match too; they count only if they also name a feature below.
  const std::regex absent(
      R"((not (yet )?built|not (yet )?(available|possible|started|supported|implemented)|\byet\b|not in this build|)"
      R"(does not have|there is no|尚未|还没有|未构建|不会启动|无法安装|没有窗口|暂不))",
      std::regex::icase);
  struct Feature {
    std::string name;
    std::regex words;
  };
  // A new feature gets an entry here with the words the documents use for it, in both languages
  // where both occur.
  const std::vector<Feature> built = {
      {"the desktop window", std::regex(R"(desktop (window|program|edition)|桌面(窗口|程序))", std::regex::icase)},
      {"the tray", std::regex(R"(\btray\b|托盘)", std::regex::icase)},
      {"notifications", std::regex(R"(notification|通知)", std::regex::icase)},
      {"self-update", std::regex(R"(self-update|update index|自动更新)", std::regex::icase)},
      {"theme packs", std::regex(R"(theme pack|theme assets|主题包|主题素材)", std::regex::icase)},
      {"automatic recall", std::regex(R"(recall|/memory|召回)", std::regex::icase)},
      {"capability routing", std::regex(R"(routing|route block|capability diagnostics|能力诊断|路由)", std::regex::icase)},
      {"the history search catalog", std::regex(R"(history search|历史搜索)", std::regex::icase)},
      {"MCP over HTTP and SSE", std::regex(R"(MCP servers over HTTP|\bSSE\b)", std::regex::icase)},
      {"extensions", std::regex(R"(extension|sidecar|扩展)", std::regex::icase)},
      {"installing from the network", std::regex(R"(install(ing)? (plugins|skills|a package)|安装插件|安装)", std::regex::icase)},
      {"sub-agent progress and profiles", std::regex(R"(sub-agent (progress|profile)|子智能体(进度|配置))", std::regex::icase)},
      {"display currency", std::regex(R"(display currency|显示币种)", std::regex::icase)},
  };
  std::vector<std::string> faults;
  for (const File& f : EmbeddedFiles()) {
    // Sentences end at ". ", "。" or a blank line; a wrapped line belongs to its sentence.
    std::string text(f.content);
    for (char& c : text)
      if (c == '\n') c = ' ';
    std::vector<std::string> sentences;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      // A full stop ends a sentence only before a space, so "2.9.0" stays in one piece. The
      // Chinese full stop and the full-width colon take three bytes each in UTF-8, hence the
      // comparison of three bytes.
      const bool end = i == text.size() || (text[i] == '.' && i + 1 < text.size() && text[i + 1] == ' ') ||
                       text.compare(i, 3, "。") == 0 || text.compare(i, 3, "：") == 0;
      if (!end) continue;
      sentences.push_back(text.substr(from, i - from));
      from = i + 1;
    }
    for (const std::string& s : sentences) {
      if (!std::regex_search(s, absent)) continue;
      for (const Feature& feat : built) {
        // One sentence may be listed several times, once for each feature it names.
        if (std::regex_search(s, feat.words)) faults.push_back(f.name + " (" + feat.name + "): " + s);
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

std::string search(const Catalog& c, const std::string& query) {
  // The shared_ptr has an empty deleter and owns nothing, so the caller's catalog must outlive the
  // call. The tool is a temporary and is gone when the statement ends.
  auto r = NewTool(std::shared_ptr<const Catalog>(&c, [](const Catalog*) {
           }))->Execute(Context(), nlohmann::json{{"operation", "search"}, {"query", query}, {"limit", 10}}.dump());
  // An error comes back as text without any score, so the caller's check for an empty result
  // fails.
  return r ? *r : "ERR: " + r.error().Message();
}

// Reads the scores in output order and, if asked, the path that follows each one, so both vectors
// share their indexes.
std::vector<double> scores(const std::string& text, std::vector<std::string>* paths = nullptr) {
  std::vector<double> out;
  for (size_t at = text.find(" score="); at != std::string::npos; at = text.find(" score=", at + 1)) {
    // The marker " score=" is 7 characters long; stod stops by itself at the first character after
    // the number.
    out.push_back(std::stod(text.substr(at + 7)));
    if (paths) {
      // The marker " path=" has 6 characters, and the value runs to the next space, so this relies
      // on paths without spaces.
      const size_t p = text.find(" path=", at) + 6;
      paths->push_back(text.substr(p, text.find(' ', p) - p));
    }
  }
  return out;
}

TEST(CatalogTest, AVersionInTheQueryRanksThatReleaseFirst) {
  auto c = shipped();
  ASSERT_TRUE(c);
  std::vector<std::string> paths;
  const std::vector<double> s = scores(search(*c, "changelog 2.9.0"), &paths);
  ASSERT_FALSE(s.empty());
  // With the version in the query, each result must come from that release and score at least 100.
  // The first score also sets a floor of 15 percent: after 1000, nothing under 150 may follow.
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_GE(s[i], 100) << paths[i];
    EXPECT_TRUE(paths[i].starts_with("changelog/v2.9.0")) << paths[i];
    EXPECT_GE(s[i], 0.15 * s[0]);
  }
  // Both languages match; the English query prefers the English notes.
  EXPECT_EQ(paths.front(), "changelog/v2.9.0.md");
  EXPECT_NE(std::find(paths.begin(), paths.end(), "changelog/v2.9.0.zh-CN.md"), paths.end());
}

TEST(CatalogTest, TheDigestCoversEveryByteOfTheSet) {
  const std::string bytes = R"({"releases":[{"version":"1.0.0","title":{"en":"A","zh":"A"}}]})";
  // The release bytes go in under the plain name, although the digest records them with their
  // folder.
  auto build = [](std::vector<File> docs, const std::string& releases) {
    const std::vector<File> set = {{"releases.json", releases}};
    auto c = BuildCatalog(docs, &set);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? (*c)->digest : "";
  };
  // A.md yields a section and B.md only a blank line, so the base covers a file that enters the
  // digest but not the catalog.
  const std::string base = build({{"A.md", "# A\n\ntext\n"}, {"B.md", "\n"}}, bytes);
  // Differs from the base in the case of a single letter.
  EXPECT_NE(build({{"A.md", "# A\n\ntexT\n"}, {"B.md", "\n"}}, bytes), base);
  // A file that yields no section still counts.
  EXPECT_NE(build({{"A.md", "# A\n\ntext\n"}, {"B.md", " \n"}}, bytes), base);
  // This record has no title, and the build must still succeed.
  EXPECT_NE(build({{"A.md", "# A\n\ntext\n"}, {"B.md", "\n"}}, R"({"releases":[{"version":"1.0.1"}]})"), base);
  // The same files in another order must give the same digest, since the names are sorted first.
  EXPECT_EQ(build({{"B.md", "\n"}, {"A.md", "# A\n\ntext\n"}}, bytes), base);

  // The records, by hand: the prefix and its zero byte, then each name and
  // content behind its length as eight big-endian bytes.
  auto rec = [](std::string_view name, std::string_view content) {
    auto be64 = [](uint64_t n) {
      std::string len(8, '\0');
      // Fills from the last byte backwards: the 10 bytes of A.md's content give seven zero bytes
      // and then 0x0a.
      for (int i = 7; i >= 0; --i, n >>= 8) len[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
      return len;
    };
    return be64(name.size()) + std::string(name) + be64(content.size()) + std::string(content);
  };
  // The order matters: the documents by name first, then the release file under its full path.
  EXPECT_EQ(base, hash::Sha256Hex(std::string("quillmot-product-docs-v1\0", 25) + rec("A.md", "# A\n\ntext\n") +
                                  rec("B.md", "\n") + rec("release-notes/releases.json", bytes)));
}

TEST(CatalogTest, HeadingsKeepTheirSourceTextAndNumberSections) {
  // Covers inline markup, a two-line heading marked by its underline, and an indented heading with
  // closing marks and CRLF line ends.
  const std::string doc =
      "# Use `cfg` with *care* \\* &amp; [links](http://x) &copy;\n\n"
      "Setext title\nover two lines\n---\n\n"
      "  ## Indented ##\r\n\r\ntext\n";
  std::string many = "# Many\n";
  // Together with the level-1 heading this makes 1001 sections.
  for (int i = 0; i < 1000; ++i) many += "\n## H" + std::to_string(i) + "\n\nbody\n";
  auto c =
      BuildCatalog({{"Doc.md", doc}, {"MANY.md", many}, {"NOTES.MD", "no headings at all\n"}, {"sub/X.md", "# X"}});
  ASSERT_TRUE(c) << c.error().Message();
  const Document& d = *(*c)->byPath.at("Doc.md");
  ASSERT_EQ(d.sections.size(), 3u);
  // The marks for code, emphasis and links are gone, while the backslash escape and the entities
  // stay as written.
  EXPECT_EQ(d.title, "Use cfg with care \\* &amp; links &copy;");
  // The dashes make it a level-2 heading, so it stands below the title, and its line break is
  // kept.
  EXPECT_EQ(d.sections[1]->heading, d.title + " > Setext title\nover two lines");
  EXPECT_EQ(d.sections[1]->startLine, 3);
  EXPECT_EQ(d.sections[1]->endLine, 5);
  EXPECT_EQ(d.sections[2]->heading, d.title + " > Indented");
  EXPECT_EQ(d.sections[2]->startLine, 7);
  // The two spaces before the heading are not part of the content.
  EXPECT_TRUE(d.sections[2]->content.starts_with("## Indented")) << d.sections[2]->content;
  // Four digits past 999.
  const Document& m = *(*c)->byPath.at("MANY.md");
  EXPECT_EQ(m.sections.back()->id, "MANY.md::s1001");
  // Sections count from 1, so index 9 is number 10, padded to three digits.
  EXPECT_EQ(m.sections[9]->id, "MANY.md::s010");
  // An upper-case extension is read; the title keeps it, as the rule strips only ".md".
  const Document& notes = *(*c)->byPath.at("NOTES.MD");
  EXPECT_EQ(notes.title, "NOTES.MD");
  EXPECT_EQ(notes.sections.front()->id, "NOTES.MD::s001");
  EXPECT_EQ(notes.sections.front()->heading, "NOTES.MD");
  // Files in folders are not part of the set.
  EXPECT_FALSE((*c)->byPath.contains("sub/X.md"));
  // The byte 0xff cannot occur in UTF-8, and one such file fails the whole build instead of being
  // left out.
  EXPECT_FALSE(BuildCatalog({{"A.md", "# A\n\xff"}}).has_value());
}

TEST(CatalogTest, LanguageAndAudienceRules) {
  const std::string han(101, 'x');
  std::string chinese;
  // 120 characters lie above the limit of 100, so the number of Latin letters decides.
  for (int i = 0; i < 120; ++i) chinese += "中";
  // 120 characters times four is 480: that many letters turn the text English, one fewer leaves it
  // Chinese. In Y.md the digits count for nothing and three characters are too few for Chinese.
  // "Spec.MD" keeps its extension when the title is formed, so it misses the developer list.
  struct Case {
    std::string name, text, locale, audience;
  } cases[] = {
      {"a.zh-cn.md", "plain", "zh-CN", "user"},
      {"SPEC.zh-CN.md", "plain", "zh-CN", "developer"},
      {"spec.md", chinese, "zh-CN", "developer"},
      {"Spec.MD", "x", "en", "user"},
      {"production_checklist.md", chinese + std::string(480, 'a'), "en", "maintainer"},
      {"X.md", chinese + std::string(479, 'a'), "zh-CN", "user"},
      {"Y.md", std::string(300, '1') + "中中中", "en", "user"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectDocumentLanguage(c.name, c.text), c.locale) << c.name;
    EXPECT_EQ(documentAudience(c.name), c.audience) << c.name;
  }
}

TEST(CatalogTest, BuildIdentity) {
  // The second case shows that given values are trimmed and win over module and checkout, without
  // the dirty mark. In the fourth, "(devel)" is no usable version. In the last, a dirty checkout
  // without a revision stays "unknown", with no mark added.
  struct Case {
    BuildSettings s;
    std::string version, revision;
  } cases[] = {
      {{}, "dev", "unknown"},
      {{" 3.1.0 ", " abc ", "v9", "def", true}, "3.1.0", "abc"},
      {{"", "", "v2.9.0", "abc123", false}, "v2.9.0", "abc123"},
      {{"", "", "(devel)", "abc123", true}, "dev", "abc123+dirty"},
      {{"dev", "", "", "", true}, "dev", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildIdentity(c.s), std::make_pair(c.version, c.revision)) << c.version;
  }
}

}  // namespace
}  // namespace qm::productdocs
