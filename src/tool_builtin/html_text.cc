/*
 * Turns HTML into plain text in a single loop over tokens. htmlToText feeds tags and text to an
 * htmlTextWriter, which decides on spaces, line breaks and cell separators by looking at the end
 * of what it has written so far. Two counters steer the loop: one drops the content of script and
 * style elements, the other keeps white space inside pre. When the tokens end, the collected text
 * goes through normalizeHTMLText, which removes surplus blank lines, so the writer may leave extra
 * white space behind.
 */
#include "tool_builtin/html_text.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "htmltoken/htmltoken.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::tool::builtin {

namespace {

namespace ht = htmltoken;

// The comparison is exact, so names must arrive in lower case.
bool htmlBlockTag(std::string_view n) {
  static constexpr std::string_view kBlock[] = {
      "address", "article", "aside", "blockquote", "body",       "caption", "dd",     "details", "dialog",
      "div",     "dl",      "dt",    "fieldset",   "figcaption", "figure",  "footer", "form",    "h1",
      "h2",      "h3",      "h4",    "h5",         "h6",         "head",    "header", "html",    "li",
      "main",    "nav",     "ol",    "p",          "pre",        "section", "table",  "tbody",   "td",
      "tfoot",   "th",      "thead", "tr",         "ul"};
  for (std::string_view b : kBlock) {
    if (b == n) return true;
  }
  return false;
}

bool htmlBreakTag(std::string_view n) { return n == "br" || n == "hr"; }

// A white-space rune at p (ASCII fast path); its width in *w.
bool spaceAt(std::string_view s, size_t i, size_t* w) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < text::kRuneSelf) {
    *w = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  // Beyond ASCII the whole rune must be decoded, so that callers step over all its bytes by the
  // width in w.
  const text::DecodedRune d = text::DecodeRune(s.substr(i));
  *w = d.size;
  return text::IsSpace(d.rune);
}

bool hasNonSpace(std::string_view s) {
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    if (!spaceAt(s, i, &w)) return true;
  }
  return false;
}

bool startsWithSpaceOrPunct(std::string_view s) {
  if (s.empty()) return false;
  size_t w = 0;
  if (spaceAt(s, 0, &w)) return true;
  // Closing marks only: text that starts with one of them attaches to the word before it, as in
  // "world" followed by ".". An opening bracket is not listed and gets a space.
  return std::string_view(".,;:!?)]}").find(s[0]) != std::string_view::npos;
}

// Builds the output by appending only. There is no tree of open elements; apart from links, all
// state is the tail of out_, which is why unbalanced tags do no harm.
class htmlTextWriter {
 public:
  explicit htmlTextWriter(size_t hint) { out_.reserve(hint); }

  void StartTag(std::string_view name) {
    if (name == "h1" || name == "title") {
      ensureBlankLine();
      out_ += "# ";
    } else if (name == "h2") {
      ensureBlankLine();
      out_ += "## ";
    } else if (name == "h3") {
      ensureBlankLine();
      out_ += "### ";
    } else if (name == "h4" || name == "h5" || name == "h6") {
      ensureBlankLine();
      out_ += "#### ";
    } else if (name == "pre") {
      ensureBlankLine();
      out_ += "```\n";
    } else if (name == "blockquote") {
      ensureBlankLine();
      out_ += "> ";
    } else if (name == "li") {
      ensureNewline();
      out_ += "- ";
    } else if (name == "td" || name == "th") {
      // The separator is written before a cell rather than after it, so a row does not end in a
      // dangling " | ".
      ensureCellBoundary();
    } else if (name == "tr" || htmlBreakTag(name) || htmlBlockTag(name)) {
      ensureNewline();
    }
  }

  void EndTag(std::string_view name) {
    if (name == "a") {
      EndLink();
    } else if (name == "p" || name == "li" || name == "tr") {
      ensureNewline();
    } else if ((name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') || name == "title" ||
               name == "blockquote") {
      ensureBlankLine();
    } else if (name == "pre") {
      ensureNewline();
      out_ += "```\n";
      ensureBlankLine();
    } else if (name == "td" || name == "th") {
      // cells are separated when the next one starts
    } else if (htmlBlockTag(name)) {
      ensureNewline();
    }
  }

  void SelfClosingTag(std::string_view name) {
    if (htmlBreakTag(name) || htmlBlockTag(name)) ensureNewline();
  }

  void StartLink(std::string target) {
    // Links beyond the limit are only counted. They are the innermost ones, so their end tags
    // arrive first and EndLink uses up overflow_ before it pops a stored target.
    if (links_.size() >= kMaxHTMLLinkDepth) {
      ++overflow_;
      return;
    }
    links_.push_back(std::move(target));
  }

  void EndLink() {
    if (overflow_ > 0) {
      --overflow_;
      return;
    }
    // A stray end tag with no open link is ignored.
    if (links_.empty()) return;
    std::string target = std::move(links_.back());
    links_.pop_back();
    if (!target.empty()) {
      out_ += " (";
      out_ += target;
      out_ += ')';
    }
  }

  void Text(std::string_view t, bool raw, bool pre) {
    // The view t is pointed at decoded and later at collapsed, so both strings must live until the
    // end of the method.
    std::string decoded;
    if (raw && t.find('&') != std::string_view::npos) {
      // References are decoded once only: "&amp;lt;" becomes "&lt;" and stays that way. Decoding
      // comes before the search for no-break spaces so that "&nbsp;" is caught as well.
      decoded = htmltoken::DecodeReferences(t);
      t = decoded;
    }
    if (t.find("\xC2\xA0") != std::string_view::npos) {
      // A separate buffer is needed because t may still be a view of decoded, which is replaced
      // only after the loop has finished reading.
      std::string spaced;
      spaced.reserve(t.size());
      for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') {
          spaced += ' ';
          ++i;
        } else {
          spaced += t[i];
        }
      }
      decoded = std::move(spaced);
      t = decoded;
    }
    std::string collapsed;
    if (!pre) {
      collapsed = collapseHTMLInlineText(t);
      t = collapsed;
    }
    if (hasNonSpace(t)) {
      // Text from neighbouring inline elements is set apart even if the page has no space there:
      // "foo" in a b element followed by "bar" gives "foo bar". Preformatted text is appended
      // untouched.
      if (!pre && !out_.empty() && !lastIsSpace() && !startsWithSpaceOrPunct(t)) out_ += ' ';
      out_ += t;
      return;
    }
    // Text of white space alone shrinks to one space, inside pre too. It may be written at the
    // very start, where the final trim removes it.
    if (!lastIsSpace()) out_ += ' ';
  }

  std::string Take() { return std::move(out_); }

 private:
  int lastByte() const { return out_.empty() ? -1 : static_cast<unsigned char>(out_.back()); }

  bool lastIsSpace() const {
    if (out_.empty()) return false;
    const auto c = static_cast<unsigned char>(out_.back());
    if (c < text::kRuneSelf) return c == ' ' || (c >= '\t' && c <= '\r');
    return text::IsSpace(text::DecodeLastRune(out_).rune);
  }

  void ensureNewline() {
    if (!out_.empty() && lastByte() != '\n') out_ += '\n';
  }

  void ensureBlankLine() {
    // Writes nothing at the start of the output, so a page that opens with a heading gets no empty
    // lines. Otherwise "a" gains two line feeds and "a\n" gains one.
    if (out_.empty() || out_.ends_with("\n\n")) return;
    if (lastByte() != '\n') out_ += '\n';
    out_ += '\n';
  }

  void ensureCellBoundary() {
    // The first cell of a row follows the line feed written for tr, or an empty output, and so
    // gets no separator.
    if (!out_.empty() && lastByte() != '\n' && !out_.ends_with(" | ")) out_ += " | ";
  }

  std::string out_;
  std::vector<std::string> links_;
  size_t overflow_ = 0;
};

// The value of the first attribute of that name, already decoded by the tokenizer.
std::string_view htmlAttr(const ht::Token& t, std::string_view name) {
  for (const ht::Attribute& a : t.attr) {
    if (text::EqualFold(a.key, name)) return a.val;
  }
  return {};
}

}  // namespace

std::string collapseHTMLInlineText(std::string_view s) {
  if (s.empty()) return {};
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  bool any_word = false;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    if (spaceAt(s, i, &w)) {
      in_space = true;
      continue;
    }
    // A run of white space is written only once the next visible rune is found. For "  a" that
    // happens at index 2, which gives " a".
    if (in_space && (any_word || i > 0)) out += ' ';
    in_space = false;
    any_word = true;
    out.append(s.data() + i, w);
  }
  // Input of nothing but white space still yields one space, so that the words on either side of
  // it stay apart.
  if (!any_word) return " ";
  if (in_space) out += ' ';
  return out;
}

// One pass with the effect of the two blank-line patterns applied in turn,
// `[\t ]+\n` -> "\n" and then `\n[\t ]*\n([\t ]*\n)+` -> "\n\n": once blanks
// before line feeds are gone, the second only shortens runs of three or more
// line feeds to two (the test holds it to the patterns).
std::string normalizeHTMLText(std::string s) {
  // Compacts in place: the write position never passes the read position.
  const size_t n = s.size();
  char* const d = s.data();
  auto blank = [&](size_t i) { return i < n && (d[i] == ' ' || d[i] == '\t'); };
  // A carriage return before a line feed goes first, as if the text had none.
  auto feed = [&](size_t i) -> size_t {
    if (i < n && d[i] == '\n') return 1;
    // A carriage return without a line feed is not a line end; it returns 0 and is copied like
    // ordinary text.
    if (i + 1 < n && d[i] == '\r' && d[i + 1] == '\n') return 2;
    return 0;
  };
  size_t w = 0;
  size_t i = 0;
  while (i < n) {
    const char c = d[i];
    if (c == ' ' || c == '\t') {
      size_t j = i;
      while (blank(j)) ++j;
      // Blanks are dropped when a line end follows and copied unchanged otherwise, which keeps
      // indentation and inner spacing.
      if (feed(j) == 0) {
        std::memmove(d + w, d + i, j - i);
        w += j - i;
      }
      i = j;
      continue;
    }
    if (size_t f = feed(i); f > 0) {
      size_t j = i + f;
      int feeds = 1;
      for (;;) {
        // Looks past blanks with k while j stays behind the last line feed found. If text follows
        // instead of another feed, j has not moved, so the indentation of that text is kept.
        size_t k = j;
        while (blank(k)) ++k;
        const size_t g = feed(k);
        if (g == 0) break;
        ++feeds;
        j = k + g;
      }
      // A single line feed stays single and longer runs become two. At least as many bytes were
      // read as are written here, so w does not overtake i.
      for (int m = 0; m < std::min(feeds, 2); ++m) d[w++] = '\n';
      i = j;
      continue;
    }
    // Starting at i + 1 guarantees progress even when the current byte is a lone carriage return,
    // on which the scan itself would stop.
    size_t end = i + 1;
    while (end < n && d[end] != ' ' && d[end] != '\t' && d[end] != '\n' && d[end] != '\r') ++end;
    std::memmove(d + w, d + i, end - i);
    w += end - i;
    i = end;
  }
  s.resize(w);
  const std::string_view trimmed = text::TrimSpace(s);
  if (trimmed.size() == s.size()) return s;
  // The offset and the length are taken before erase, because trimmed is a view into s and no
  // longer describes the same text once s shifts.
  const size_t front = static_cast<size_t>(trimmed.data() - s.data());
  const size_t len = trimmed.size();
  s.erase(0, front);
  s.resize(len);
  return s;
}

std::string htmlToText(std::string_view html) {
  // The cut counts bytes and takes no heed of markup, so it may fall inside a tag.
  if (html.size() > kMaxHTMLInput) html = html.substr(0, kMaxHTMLInput);
  ht::Tokenizer z(html);
  htmlTextWriter w(html.size());
  int skip = 0;
  int pre = 0;
  for (;;) {
    const ht::Token& t = z.Next();
    switch (t.type) {
      // The error token is the only way out of the loop; it also marks the normal end of the
      // input.
      case ht::TokenType::kError: return normalizeHTMLText(w.Take());
      case ht::TokenType::kText:
        if (skip == 0) w.Text(t.data, t.raw, pre > 0);
        break;
      case ht::TokenType::kStartTag:
        if (t.data == "script" || t.data == "style") {
          ++skip;
        } else if (skip > 0) {
        } else if (t.data == "a") {
          // A missing href and an empty one both give an empty target, for which EndLink writes no
          // parentheses. The link is pushed all the same, so that its end tag finds its own entry.
          w.StartLink(std::string(text::TrimSpace(htmlAttr(t, "href"))));
        } else {
          w.StartTag(t.data);
          if (t.data == "pre") ++pre;
        }
        break;
      case ht::TokenType::kEndTag:
        // While content is being skipped, only the end of a script or style element matters; other
        // end tags must not reach the writer, since their start tags did not.
        if (skip > 0) {
          if (t.data == "script" || t.data == "style") --skip;
          break;
        }
        // The guard keeps a stray end tag from driving the count below zero, which would make a
        // later pre element count as ordinary text.
        if (t.data == "pre" && pre > 0) --pre;
        w.EndTag(t.data);
        break;
      case ht::TokenType::kSelfClosingTag: w.SelfClosingTag(t.data); break;
      case ht::TokenType::kComment:
      case ht::TokenType::kDoctype: break;
    }
  }
}

}  // namespace qm::tool::builtin
