/*
 * Checks the documentation catalog and its docs tool through their public entry points. A small
 * in-memory set of documents is built into a new catalog for each tool call, the arguments go in
 * as dumped JSON, and the answer or the error comes back as one string to compare. Section
 * cutting, lookup keys and the digest are read straight from the catalog instead. The last test
 * uses the compiled-in set, so its expectations also depend on the real documents.
 */
#include "productdocs/productdocs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::productdocs {
namespace {

constexpr std::string_view kGuide =
    "Intro before any heading.\n\n"
    "# Quillmot Guide\n\nWelcome.\n\n"
    "## Install\n\nRun the installer.\n\n"
    "### Windows\n\nUse the MSI package for frobnication.\n\n"
    "##### Deep note stays text\n\n"
    "> # quoted heading is no section\n\n"
    "```\n# not a heading\n```\n\n"
    "#   \n\n"
    "## Configuration\n\nSet default_model in config.toml.\n";

std::shared_ptr<const Catalog> catalog() {
  // File holds only a view of its content, so these texts are literals that outlive the catalog.
  // Five files go in and three documents come out: notes.txt and the blank EMPTY.md are dropped
  // without failing the build.
  auto c = BuildCatalog({{"GUIDE.md", kGuide},
                         {"SPEC.md", "# Engineering spec\n\nInternals of frobnication.\n"},
                         {"GUIDE.zh-CN.md", "# 指南\n\n安装说明。\n"},
                         {"notes.txt", "ignored"},
                         {"EMPTY.md", " \n\n"}});
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// The "ERR: " prefix lets a test tell a failure from an answer by the string alone.
std::string call(const nlohmann::json& args) {
  auto r = NewTool(catalog())->Execute(Context(), args.dump());
  return r ? *r : "ERR: " + r.error().Message();
}

TEST(ProductDocsTest, SectionsFollowTopLevelHeadings) {
  auto c = catalog();
  ASSERT_EQ(c->docs.size(), 3u);
  // A document is found by its bare path and by its "docs/" path; the lookups here use both forms.
  const Document& guide = *c->byPath.at("docs/GUIDE.md");
  EXPECT_EQ(guide.title, "Quillmot Guide");
  EXPECT_EQ(guide.audience, "user");
  EXPECT_EQ(c->byPath.at("SPEC.md")->audience, "developer");
  EXPECT_EQ(c->byPath.at("GUIDE.zh-CN.md")->locale, "zh-CN");
  std::vector<std::string> headings;
  for (const Section* s : guide.sections) headings.push_back(s->id + " " + s->heading);
  // The text before the first heading becomes s001 under the document title, so the first real
  // heading is s002. Configuration is a level 2 heading and drops Install and Windows from its
  // trail.
  EXPECT_EQ(headings, (std::vector<std::string>{"GUIDE.md::s001 Quillmot Guide", "GUIDE.md::s002 Quillmot Guide",
                                                "GUIDE.md::s003 Quillmot Guide > Install",
                                                "GUIDE.md::s004 Quillmot Guide > Install > Windows",
                                                "GUIDE.md::s005 Quillmot Guide > Configuration"}));
  const Section& windows = *c->byID.at("GUIDE.md::s004");
  EXPECT_EQ(windows.startLine, 11);
  // Deep, quoted, fenced and empty headings stay text of the section before them.
  EXPECT_TRUE(
      windows.content.ends_with("##### Deep note stays text\n\n> # quoted heading is no section\n\n```\n# not a "
                                "heading\n```\n\n#"))
      << windows.content;
  EXPECT_EQ(c->digest.size(), 64u);
  auto changed = BuildCatalog({{"GUIDE.md", kGuide}, {"SPEC.md", "# Engineering spec\n\nchanged\n"}});
  // Both the SPEC text and the set of files differ here, and the digest must differ with them.
  EXPECT_NE((*changed)->digest, c->digest);
  // One blank file among others is skipped, but a set with nothing else in it is an error.
  EXPECT_EQ(BuildCatalog({{"EMPTY.md", "\n"}}).error().Message(), "embedded documentation corpus is empty");
}

TEST(ProductDocsTest, SearchReadAndList) {
  const std::string found = call({{"operation", "search"}, {"query", "frobnication"}});
  EXPECT_TRUE(found.starts_with("Embedded Quillmot documentation results for \"frobnication\" (version=")) << found;
  EXPECT_NE(found.find("source=docs/GUIDE.md:11-"), std::string::npos) << found;
  EXPECT_NE(found.find("section_id=SPEC.md::s001"), std::string::npos);
  // The audience filter ignores case, and SPEC.md is a developer document, so the same query no
  // longer finds it.
  const std::string userOnly = call({{"operation", "search"}, {"query", "frobnication"}, {"audience", "USER"}});
  EXPECT_EQ(userOnly.find("SPEC.md"), std::string::npos);
  EXPECT_TRUE(call({{"operation", "search"}, {"query", "zzzz"}}).starts_with("No embedded Quillmot documentation"));

  const std::string section = call({{"operation", "read"}, {"section_id", "GUIDE.md::s005"}});
  EXPECT_NE(section.find("heading: Quillmot Guide > Configuration\n\n## Configuration\n\nSet default_model"),
            std::string::npos)
      << section;
  // The displayed path can be passed back to read and gives the same answer as the bare one.
  EXPECT_EQ(call({{"operation", "read"}, {"path", "GUIDE.md"}}),
            call({{"operation", "read"}, {"path", "docs/GUIDE.md"}}));
  const std::string listed = call({{"operation", "list"}, {"audience", "developer"}});
  EXPECT_NE(listed.find("- path=docs/SPEC.md locale=en audience=developer sections=1 title=Engineering spec"),
            std::string::npos);
  EXPECT_EQ(listed.find("GUIDE"), std::string::npos);
}

TEST(ProductDocsTest, ArgumentErrors) {
  struct Case {
    nlohmann::json args;
    // An empty want stands for a decoding failure, where only the start of the message is
    // compared.
    std::string want;
  } cases[] = {
      {{{"operation", "read"}, {"language", "ja"}}, R"(ERR: unknown language "ja"; use auto, all, en, or zh-CN)"},
      {{{"operation", "list"}, {"audience", "ops"}},
       R"(ERR: unknown audience "ops"; use all, user, developer, or maintainer)"},
      {{{"operation", ""}}, "ERR: operation is required"},
      {{{"operation", "Fetch"}}, R"(ERR: unknown operation "Fetch")"},
      {{{"operation", "read"}}, "ERR: section_id or path is required for operation=read"},
      {{{"operation", "read"}, {"section_id", "X::s001"}, {"path", "GUIDE.md"}},
       R"(ERR: unknown section_id "X::s001"; use operation=search or read with an exact path to list section ids)"},
      {{{"operation", "search"}, {"query", "?!"}}, "ERR: query must contain at least one letter or number"},
      {{{"operation", "search"}, {"query", std::string(4097, 'a')}}, "ERR: query is too long: maximum 4096 characters"},
      {{{"operation", "search"}, {"limit", "3"}}, ""},
  };
  // The cases also pin the order of checks: a bad language is reported before the missing read
  // target, and an unknown section_id fails even beside a valid path.
  for (const auto& c : cases) {
    const std::string got = call(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("ERR: invalid arguments: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Exactly 4096 characters is still accepted, one fewer than the failing case above; a search
  // without hits is no error.
  EXPECT_FALSE(call({{"operation", "search"}, {"query", std::string(4096, 'a')}}).starts_with("ERR"));
}

TEST(ProductDocsTest, EmbeddedSetAndCommandOverview) {
  auto overview = CommandOverviewFor("en", "docs");
  ASSERT_TRUE(overview) << overview.error().Message();
  EXPECT_TRUE(overview->starts_with("Embedded Quillmot documentation\nversion=")) << *overview;
  EXPECT_NE(overview->find("\nUsage: /docs <question>\nExample: /docs 1.19.5 changelog\n"), std::string::npos);
  // The language matches in any case, and one without its own text, such as "ja", gets the English
  // overview.
  EXPECT_TRUE(CommandOverviewFor("ZH-CN", "/docs")->starts_with("内置 Quillmot 文档\n"));
  EXPECT_TRUE(CommandOverviewFor("ja", "/")->starts_with("Embedded Quillmot documentation\n"));
  auto hits = SearchEmbedded(Context(), "config.toml default_model");
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_NE(hits->find("path=docs/GUIDE.md"), std::string::npos) << *hits;
}

}  // namespace
}  // namespace qm::productdocs
