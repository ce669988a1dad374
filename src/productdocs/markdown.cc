// Headings of a Markdown document, found by the CommonMark parser. Their
// text keeps backslash escapes and character references as the source has
// them: before parsing, each is swapped for a private-use character that the
// parser takes as plain text, and swapped back in the heading text.
#include <cmark-gfm.h>

#include <map>

#include "productdocs/productdocs_internal.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::productdocs {

namespace {

constexpr char32_t kFirstPlaceholder = 0xE000;
constexpr size_t kPlaceholders = 0xF8FF - 0xE000 + 1;

bool asciiPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of the character reference at s (which starts with "&"), or 0.
size_t entityLength(std::string_view s) {
  size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const size_t from = i;
    while (i < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[i])) != 0 : (s[i] >= '0' && s[i] <= '9')))
      ++i;
    const size_t n = i - from;
    if (n == 0 || n > (hex ? 6u : 7u)) return 0;
  } else {
    const size_t from = i;
    while (i < s.size() && alnum(s[i]) && i - from < 32) ++i;
    const bool letter = i > from && ((s[from] >= 'a' && s[from] <= 'z') || (s[from] >= 'A' && s[from] <= 'Z'));
    if (!letter) return 0;
  }
  return i < s.size() && s[i] == ';' ? i + 1 : 0;
}

bool holdsPrivateUse(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]), n = static_cast<unsigned char>(s[i + 1]);
    if (b == 0xEE || (b == 0xEF && n >= 0x80 && n <= 0xA3)) return true;
  }
  return false;
}

struct protectedText {
  std::string text;
  std::vector<std::string> originals;  // by placeholder index
};

protectedText protect(std::string_view src) {
  protectedText out;
  if (holdsPrivateUse(src)) {
    out.text = std::string(src);
    return out;
  }
  std::map<std::string, size_t, std::less<>> index;
  out.text.reserve(src.size());
  for (size_t i = 0; i < src.size();) {
    size_t n = 0;
    if (src[i] == '\\' && i + 1 < src.size() && asciiPunct(src[i + 1])) {
      n = 2;
    } else if (src[i] == '&') {
      n = entityLength(src.substr(i));
    }
    if (n == 0) {
      out.text += src[i++];
      continue;
    }
    const std::string_view original = src.substr(i, n);
    auto it = index.find(original);
    if (it == index.end()) {
      if (out.originals.size() >= kPlaceholders) {
        out.text.append(original);
        i += n;
        continue;
      }
      it = index.emplace(std::string(original), out.originals.size()).first;
      out.originals.emplace_back(original);
    }
    text::AppendRune(out.text, kFirstPlaceholder + static_cast<char32_t>(it->second));
    i += n;
  }
  return out;
}

std::string restore(std::string_view s, const std::vector<std::string>& originals) {
  if (originals.empty()) return std::string(s);
  std::string out;
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    const size_t at = d.rune >= kFirstPlaceholder ? d.rune - kFirstPlaceholder : kPlaceholders;
    if (at < originals.size()) {
      out += originals[at];
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// The heading's plain text: text runs, literal strings, the text inside
// emphasis, links and images, inline HTML as written.
void plainText(cmark_node* node, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        if (const char* lit = cmark_node_get_literal(c)) out += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += '\n'; break;
      default: plainText(c, out);
    }
  }
}

// Offsets of the lines as the parser counts them (LF, CR LF or a lone CR).
std::vector<size_t> parserLineStarts(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\n' || text[i] == '\r') starts.push_back(i + 1);
  }
  return starts;
}

}  // namespace

MarkdownParser::MarkdownParser() : parser_(cmark_parser_new(CMARK_OPT_DEFAULT)) {}

MarkdownParser::~MarkdownParser() { cmark_parser_free(parser_); }

std::vector<headingNode> MarkdownParser::Headings(std::string_view text) {
  const protectedText prepared = protect(text);
  cmark_parser_feed(parser_, prepared.text.data(), prepared.text.size());
  cmark_node* doc = cmark_parser_finish(parser_);
  std::vector<headingNode> out;
  const std::vector<size_t> lines = parserLineStarts(text);
  for (cmark_node* n = cmark_node_first_child(doc); n; n = cmark_node_next(n)) {
    if (cmark_node_get_type(n) != CMARK_NODE_HEADING) continue;
    const int level = cmark_node_get_heading_level(n);
    if (level < 1 || level > 4) continue;
    std::string raw;
    plainText(n, raw);
    std::string heading = text::Trimmed(restore(raw, prepared.originals));
    if (heading.empty()) continue;
    // The placeholders change no line, and only blanks precede a top-level
    // heading on its first line.
    const auto line = static_cast<size_t>(std::max(1, cmark_node_get_start_line(n)));
    size_t start = line <= lines.size() ? lines[line - 1] : text.size();
    if (start == 0 && text.starts_with("\xEF\xBB\xBF")) start = 3;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    out.push_back({start, level, std::move(heading)});
  }
  cmark_node_free(doc);
  return out;
}

}  // namespace qm::productdocs
