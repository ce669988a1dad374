/*
 * Checks the HTML tokenizer by running whole inputs through it and comparing the tokens that come
 * out. Tokens() drains a Tokenizer until the error token and renders each token as one string, so
 * a table row reads as input beside expected strings. The table tests differ mainly in their rows:
 * markup, character references, and elements whose content is not parsed as tags. The last test
 * calls Next() by hand, because it looks at the attribute list and the end state directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htmltoken/htmltoken.h"

namespace qm::htmltoken {
namespace {

// One line per token: T"text" (R when raw), <a k=v>, <a/>, </a>, C"..", D"..".
std::vector<std::string> Tokens(std::string_view html) {
  std::vector<std::string> out;
  Tokenizer z(html);
  // kError also marks the plain end of input, so stopping here is no failure; the unclosed tag in
  // "<div unclosed" gives an empty list.
  for (const Token* t = &z.Next(); t->type != TokenType::kError; t = &z.Next()) {
    std::string s;
    switch (t->type) {
      case TokenType::kText: s = std::string(t->raw ? "R" : "T") + "\"" + t->data + "\""; break;
      case TokenType::kStartTag:
      case TokenType::kSelfClosingTag:
        s = "<" + t->data;
        for (const auto& a : t->attr) s += " " + a.key + "=" + a.val;
        s += t->type == TokenType::kSelfClosingTag ? "/>" : ">";
        break;
      case TokenType::kEndTag: s = "</" + t->data + ">"; break;
      case TokenType::kComment: s = "C\"" + t->data + "\""; break;
      case TokenType::kDoctype: s = "D\"" + t->data + "\""; break;
      case TokenType::kError: break;
    }
    out.push_back(s);
  }
  return out;
}

using V = std::vector<std::string>;

// A < before a space or digit stays text and </> vanishes, so "a < b <3 </>c" is one text token.
// Of two equal attribute names the first wins, even if their case differs. A doctype ends at its
// first >, quoted or not.
TEST(Tokenizer, TagsTextAndAttributes) {
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"<P Class=x>Hi</P >", {"<p class=x>", "T\"Hi\"", "</p>"}},
      {"<a href='/d?a=1&amp;b=2' HREF=dup title=\"q&quot;\">x</a>",
       {"<a href=/d?a=1&b=2 title=q\">", "T\"x\"", "</a>"}},
      {"<br/><img src=a.png />", {"<br/>", "<img src=a.png/>"}},
      {"<input disabled value=>", {"<input disabled= value=>"}},
      {"a < b <3 </>c", {"T\"a < b <3 c\""}},
      {"x\r\ny\rz", {"T\"x\ny\nz\""}},
      {"<p\r\nid='a\r\nb'\rc=d\r>", {"<p id=a\nb c=d>"}},
      {"<!--a\r\nb--><?x\ry>", {"C\"a\nb\"", "C\"?x\ny\""}},
      {"<!DOCTYPE HTML PUBLIC \"a>b\">t", {"D\"html\"", "T\"b\">t\""}},
      {"<!-- c -- d --><!---->", {"C\" c -- d \"", "C\"\""}},
      {"<!--a--!>b", {"C\"a\"", "T\"b\""}},
      {"<?xml v?><![CDATA[x]]>", {"C\"?xml v?\"", "C\"[CDATA[x]]\""}},
      {"</3x>after", {"C\"3x\"", "T\"after\""}},
      {"<div unclosed", {}},
      {"text<", {"T\"text<\""}},
      {"<a =b c=\"1\" c=2>", {"<a =b= c=1>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

// In text, &notit; decodes its leading &not and gives ¬it;, but in an attribute value &copy
// followed by = stays as written, which keeps query strings whole. Zero, surrogate and
// out-of-range numbers become U+FFFD.
TEST(Tokenizer, CharacterReferences) {
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"&amp;lt; &lt;&gt &notit; &notin; &NotAReal;", {"T\"&lt; <> ¬it; ∉ &NotAReal;\""}},
      {"&#65;&#x42;&#X43 &#0; &#x110000; &#128; &#xD800; &#; &#x;",
       {"T\"ABC \xEF\xBF\xBD \xEF\xBF\xBD € \xEF\xBF\xBD &#; &#x;\""}},
      {"<a href=\"?x=1&copy=2&copy;\">", {"<a href=?x=1&copy=2©>"}},
      {"&nbsp;", {"T\"\xC2\xA0\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
  // Decoding is a single pass: &amp;amp; becomes &amp; and is not decoded again.
  EXPECT_EQ(DecodeReferences("&lt;b&gt; &amp;amp; &zwnj;&x"), "<b> &amp; \u200C&x");
}

// R marks text left undecoded, as in script and style; title and textarea ignore tags too but
// decode references, hence T.
TEST(Tokenizer, RawTextElements) {
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"<script>if (a<b) x='</scr'+'ipt>'</script>z",
       {"<script>", "R\"if (a<b) x='</scr'+'ipt>'\"", "</script>", "T\"z\""}},
      {"<style>p > a{}</STYLE>", {"<style>", "R\"p > a{}\"", "</style>"}},
      {"<title>A &amp; <b>B</b></title>", {"<title>", "T\"A & <b>B</b>\"", "</title>"}},
      {"<textarea></textarea2></textarea>", {"<textarea>", "T\"</textarea2>\"", "</textarea>"}},
      {"<xmp><p>&amp;</xmp>", {"<xmp>", "R\"<p>&amp;\"", "</xmp>"}},
      {"<noscript><a>x</a></noscript>", {"<noscript>", "R\"<a>x</a>\"", "</noscript>"}},
      {"<plaintext></plaintext><p>", {"<plaintext>", "R\"</plaintext><p>\""}},
      {"<script/>x</script>y", {"<script/>", "R\"x\"", "</script>", "T\"y\""}},
      // An escaped script that opens another script hides its first end tag.
      {"<script><!--<script></script>x--></script>y",
       {"<script>", "R\"<!--<script></script>x-->\"", "</script>", "T\"y\""}},
      {"<script><!-- a </script>b", {"<script>", "R\"<!-- a \"", "</script>", "T\"b\""}},
      {"<script>unterminated", {"<script>", "R\"unterminated\""}},
      {"<script>a\r\nb</script\r\n>c", {"<script>", "R\"a\nb\"", "</script>", "T\"c\""}},
      {"<title>a\r\r\nb</title\r>", {"<title>", "T\"a\n\nb\"", "</title>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

TEST(Tokenizer, ManyAttributesAreBounded) {
  std::string in = "<p";
  // Ten more attributes than the cap: the tag must still arrive, with the surplus dropped.
  for (size_t i = 0; i < kMaxAttributes + 10; ++i) in += " a" + std::to_string(i) + "=v";
  in += ">";
  Tokenizer z(in);
  const Token& t = z.Next();
  ASSERT_EQ(t.type, TokenType::kStartTag);
  EXPECT_EQ(t.attr.size(), kMaxAttributes);
  EXPECT_EQ(z.Next().type, TokenType::kError);
  // A further call after the end must give kError again.
  EXPECT_EQ(z.Next().type, TokenType::kError);
}

}  // namespace
}  // namespace qm::htmltoken
