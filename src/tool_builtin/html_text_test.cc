/*
 * Checks the HTML conversion at three levels: whole snippets through htmlToText, the two text
 * helpers by themselves, and the in-place normalisation against a slower version built on regular
 * expressions. The snippet table also covers broken markup, such as stray end tags and unclosed
 * list items.
 */
#include "tool_builtin/html_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <re2/re2.h>

#include "text/strings.h"

namespace qm::tool::builtin {
namespace {

TEST(HTMLToText, Conversions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<h1>Title</h1><p>Hello <b>world</b>.</p><ul><li>One</li><li>Two</li></ul>",
       "# Title\n\nHello world.\n- One\n- Two"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "A | B\n1 | 2"},
      {"<p>See <a href=\"/docs\">the docs</a>.</p>", "See the docs (/docs)."},
      {"<a href=\"\">empty</a> <a>bare</a> <a href=' #top '>t</a>", "empty bare t (#top)"},
      {"&amp;lt;", "&lt;"},
      {"&amp; x", "& x"},
      {"<b>foo</b>bar<i>baz</i>, done", "foo bar baz, done"},
      {"<pre>  a\n    b</pre>after", "```\n  a\n    b\n```\n\nafter"},
      {"x<script>var a = '<b>';</script><style>p{}</style>y", "x y"},
      {"<script/>shown</script>", "shown"},
      {"<noscript><a>n</a></noscript> <xmp><b>&amp;</b></xmp>", "<a>n</a> <b>&</b>"},
      {"<p>a</p>\n\n  \n\t\n<p>b   </p>", "a\nb"},
      {"   \n\t ", ""},
      {"<title>T &amp; U</title><h4>four</h4><h6>six</h6>", "# T & U\n\n#### four\n\n#### six"},
      {"<blockquote>q</blockquote>tail", "> q\n\ntail"},
      {"a<br>b<hr/>c<div/>d", "a\nb\nc\nd"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"</a></p>stray</li>x", "stray\nx"},
      {"<ol><li>1<li>2</ol>", "- 1\n- 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToText(c.in), c.want) << c.in;
}

TEST(HTMLToText, OnlyScriptsGiveNothing) {
  // The blank in the body does reach the writer, but the final trim removes it.
  EXPECT_EQ(htmlToText("<html><head><script>x()</script><style>a{}</style></head><body> </body></html>"), "");
}

TEST(HTMLToText, DeepLinkNestingIsBounded) {
  std::string in;
  // Opens 1074 links, numbered 0 to 1073. Targets 0 to 1023 are stored and the innermost 50 are
  // only counted, so the first target printed is /1023 and the last is /0.
  for (size_t i = 0; i < kMaxHTMLLinkDepth + 50; ++i) in += "<a href=\"/" + std::to_string(i) + "\">";
  in += "x";
  for (size_t i = 0; i < kMaxHTMLLinkDepth + 50; ++i) in += "</a>";
  const std::string out = htmlToText(in);
  EXPECT_TRUE(out.starts_with("x (/1023) (/1022)")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("(/0)"));
}

TEST(HTMLToText, TextHelpers) {
  EXPECT_EQ(collapseHTMLInlineText(""), "");
  EXPECT_EQ(collapseHTMLInlineText(" \n\t"), " ");
  EXPECT_EQ(collapseHTMLInlineText("  a \n b  "), " a b ");
  // The em space takes several bytes, so this goes through rune decoding and not the ASCII path.
  EXPECT_EQ(collapseHTMLInlineText("a\u2003b"), "a b");
  // The four line ends after b shrink to two, while the space before c stays because no line end
  // follows it directly.
  EXPECT_EQ(normalizeHTMLText("a  \r\nb\n \n\t\n\n c \n"), "a\nb\n\n c");
}

// The one-pass normalisation against the two patterns it stands for.
TEST(HTMLToText, NormalizeMatchesBlankLinePatterns) {
  const RE2 trailing(R"([\t ]+\n)");
  const RE2 blankRun(R"(\n[\t ]*\n([\t ]*\n)+)");
  auto reference = [&](std::string s) {
    // The search resumes at the line feed that moved to i, so "\r\r\n" loses only one carriage
    // return, as in the single pass.
    for (size_t i = s.find("\r\n"); i != std::string::npos; i = s.find("\r\n", i)) s.erase(i, 1);
    RE2::GlobalReplace(&s, trailing, "\n");
    RE2::GlobalReplace(&s, blankRun, "\n\n");
    return std::string(text::TrimSpace(s));
  };
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Blanks and line feeds appear twice to make runs likely. The vertical tab is trimmed at the
  // ends but is no blank to the patterns, and the last two bytes can form a no-break space or
  // stand alone as invalid UTF-8.
  const std::string alphabet = "  \t\n\n\r\va\xC2\xA0";
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(normalizeHTMLText(s), reference(s)) << ::testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace qm::tool::builtin
