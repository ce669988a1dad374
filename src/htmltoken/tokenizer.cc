/*
 * Splits HTML into tokens on demand: Next asks Step for one token, and Step runs a state machine
 * over the input until a token is ready or the input ends. Text gathers in text_ across states,
 * while the tag, comment or doctype being read is built in tag_; a finished token is moved to out_
 * by swapping. If text is waiting when a tag ends, the text goes out first and tag_pending_ keeps
 * the tag for the next call. FinishTag also picks the state for the content after a start tag and
 * remembers its name, which later decides what closes raw text. Character references go through
 * DecodeAt, shared by the tokenizer and the free function DecodeReferences.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "htmltoken/htmltoken.h"
#include "text/utf8.h"

namespace qm::htmltoken {

namespace {

// One named reference, its name held without the '&'. The closing ';' is part of the name, so a
// form that may be written without it needs an entry of its own.
struct Entity {
  std::string_view name;
  std::string_view value;
};

// Must be sorted by name in byte order, since FindEntity searches it by halving.
constexpr Entity kEntities[] = {
#include "htmltoken/entities.inc"
};
// Caps the letters and digits scanned after a '&', the ';' not counted. DecodeAt looks up each
// shorter prefix in turn, so this also bounds the lookups for a long run of letters.
constexpr size_t kMaxEntityName = 32;

// These tests take an int so that the -1 of Peek and at(), meaning the end of input, falls in no
// class and needs no check of its own.
constexpr bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsHex(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The tokenizer's white space; carriage returns are gone by then.
constexpr bool IsWS(int c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
// Changes ASCII letters only; bytes from 0x80 up pass through, so UTF-8 sequences in names stay
// whole.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// U+FFFD in UTF-8, put in place of a NUL byte in names, values, comments and raw text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Exact, case-sensitive lookup; null when the name is not in the table. lower_bound gives the
// first name not less than the wanted one, hence the second comparison.
const Entity* FindEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == name) return &*it;
  return nullptr;
}

// The code point a numeric reference stands for, with the standard's
// replacements (windows-1252 for the C1 controls).
char32_t NumericReference(uint32_t v) {
  // Zero, surrogates and values past the last code point cannot be encoded as characters. DecodeAt
  // caps its sum at 0x110000, so numbers of any length that are too large end up here.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  if (v >= 0x80 && v <= 0x9F) {
    // Indexed from 0x80: &#128; reads entry 0 and gives 0x20AC, the euro sign. Positions that
    // windows-1252 leaves undefined, such as 0x81, map to themselves.
    static constexpr std::array<char32_t, 32> c1{0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                                 0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    return c1[v - 0x80];
  }
  return v;
}

// Decodes the reference whose '&' is just before s[pos]. Appends the
// replacement, or a lone '&' when the text is no reference (the characters
// after it are then read as ordinary text), and returns where reading goes on.
size_t DecodeAt(std::string_view s, size_t pos, std::string& out, bool in_attribute) {
  const size_t n = s.size();
  // Reads as -1 past the end, so the loops below stop there without bounds checks.
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(pos) == '#') {
    size_t p = pos + 1;
    const bool hex = at(p) == 'x' || at(p) == 'X';
    if (hex) ++p;
    const size_t digits = p;
    uint32_t v = 0;
    while (hex ? IsHex(at(p)) : IsDigit(at(p))) {
      const int c = at(p);
      const uint32_t d = IsDigit(c) ? c - '0' : (Lower(static_cast<char>(c)) - 'a' + 10);
      // Capping at each digit keeps the sum from wrapping: the largest step is 0x110000 * 16 + 15,
      // which fits 32 bits. Once at the cap the value stays there, and it is still out of range
      // for NumericReference.
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
      ++p;
    }
    // No digits, as in "&#;" or "&#x;": only the '&' is written, and reading resumes at the '#',
    // which then counts as text.
    if (p == digits) {
      out += '&';
      return pos;
    }
    // The ';' is optional after a number: "&#65 b" gives "A b".
    if (at(p) == ';') ++p;
    text::AppendRune(out, NumericReference(v));
    return p;
  }
  if (!IsAlnum(at(pos))) {
    out += '&';
    return pos;
  }
  size_t end = pos;
  while (end - pos < kMaxEntityName && IsAlnum(at(end))) ++end;
  // The first try includes the ';' if there is one, then one character is cut at a time, so the
  // longest known name wins. With the standard's names, "&notit;" fails as "notit;", "notit" and
  // "noti", matches "not", and leaves "it;" as text.
  size_t len = end - pos + (at(end) == ';' ? 1 : 0);
  for (; len > 0; --len) {
    const Entity* e = FindEntity(s.substr(pos, len));
    if (!e) continue;
    // In an attribute a name without ';' does not count when '=', a letter or a digit follows, so
    // href="?a=1&copy=2" keeps its query as written. Stopping is right here: after any shorter
    // prefix the next character would be a letter or digit of this name, so it would be refused
    // too.
    if (in_attribute && e->name.back() != ';') {
      const int next = at(pos + len);
      if (next == '=' || IsAlnum(next)) break;
    }
    out += e->value;
    return pos + len;
  }
  out += '&';
  return pos;
}

}  // namespace

// The states follow the standard's, with some folded together: the doctype has a single state, and
// the end tag of raw text is recognised by looking ahead in AppropriateEndTag instead of by
// states.
enum class Tokenizer::State {
  kData,
  kRCData,
  kRawText,
  kPlaintext,
  kScriptData,
  kScriptEscapeStart,
  kScriptEscapeStartDash,
  kScriptEscaped,
  kScriptEscapedDash,
  kScriptEscapedDashDash,
  kScriptDoubleEscaped,
  kScriptDoubleEscapedDash,
  kScriptDoubleEscapedDashDash,
  kTagOpen,
  kEndTagOpen,
  kTagName,
  kBeforeAttrName,
  kAttrName,
  kAfterAttrName,
  kBeforeAttrValue,
  kAttrValueDouble,
  kAttrValueSingle,
  kAttrValueUnquoted,
  kAfterAttrValueQuoted,
  kSelfClosingStart,
  kBogusComment,
  kMarkupDeclaration,
  kCommentStart,
  kCommentStartDash,
  kComment,
  kCommentLessThan,
  kCommentLessThanBang,
  kCommentLessThanBangDash,
  kCommentLessThanBangDashDash,
  kCommentEndDash,
  kCommentEnd,
  kCommentEndBang,
  kDoctype,
};

// Line breaks are normalised as they are read: Peek shows a carriage return
// as a line feed, Advance steps over CRLF as one, and the runs copied in bulk
// stop at carriage returns.
Tokenizer::Tokenizer(std::string_view html) : in_(html), state_(State::kData) {}

// The pending tag must be handed out before done_ is looked at or Step runs, because Step would
// build the next token over it in tag_. The swaps reuse the string and attribute buffers and leave
// an old token in tag_, which is why new_tag and new_comment clear it.
const Token& Tokenizer::Next() {
  if (tag_pending_) {
    tag_pending_ = false;
    std::swap(out_, tag_);
    return out_;
  }
  if (done_ || !Step()) {
    done_ = true;
    out_.type = TokenType::kError;
    out_.data.clear();
    out_.attr.clear();
    out_.raw = false;
  }
  return out_;
}

// Moves the gathered text to out_. Callers check that text_ is not empty, so no empty text token
// is produced. The swap hands out_'s old buffer to text_, which has to be cleared before more text
// is added.
void Tokenizer::EmitText() {
  out_.type = TokenType::kText;
  out_.data.swap(text_);
  text_.clear();
  out_.attr.clear();
  out_.raw = text_raw_;
  text_raw_ = false;
}

// Completes the tag in tag_ once its '>' has been consumed. Attributes written on an end tag are
// dropped, and reading returns to ordinary data. The return value is true because a token is ready
// in out_, either the tag or the text before it.
bool Tokenizer::FinishTag() {
  tag_.raw = false;
  if (end_tag_) {
    tag_.type = TokenType::kEndTag;
    tag_.attr.clear();
    state_ = State::kData;
  } else {
    tag_.type = self_closing_ ? TokenType::kSelfClosingTag : TokenType::kStartTag;
    // AppropriateEndTag compares against this name, so it is set for start tags only, and before
    // the swap below takes the name out of tag_.
    last_start_ = tag_.data;
    // What a tree builder would switch to for this element; the
    // self-closing flag is ignored on these, as the standard does.
    const std::string_view n = tag_.data;
    // Picks how the content is read: title and textarea still decode references, script has its
    // own comment rules, the others are taken as written, and plaintext has no end tag at all.
    if (n == "title" || n == "textarea") {
      state_ = State::kRCData;
    } else if (n == "script") {
      state_ = State::kScriptData;
    } else if (n == "style" || n == "iframe" || n == "noembed" || n == "noframes" || n == "noscript" || n == "xmp") {
      state_ = State::kRawText;
    } else if (n == "plaintext") {
      state_ = State::kPlaintext;
    } else {
      state_ = State::kData;
    }
  }
  // The text was read before the tag, so it goes out first; the tag stays in tag_ until the next
  // call of Next.
  if (!text_.empty()) {
    EmitText();
    tag_pending_ = true;
    return true;
  }
  std::swap(out_, tag_);
  return true;
}

// Completes a comment or doctype, whose text the caller has already put in tag_.data. Like
// FinishTag, it lets waiting text go first.
bool Tokenizer::FinishOther(TokenType type) {
  tag_.type = type;
  tag_.attr.clear();
  tag_.raw = false;
  state_ = State::kData;
  if (!text_.empty()) {
    EmitText();
    tag_pending_ = true;
    return true;
  }
  std::swap(out_, tag_);
  return true;
}

void Tokenizer::StartAttribute() { attr_name_.clear(); }

// Runs when a name is complete, before any value is read, so an attribute without a value is
// stored with an empty one. The first of two equal names wins: <a x=1 x=2> keeps x=1. Testing the
// limit first also bounds the search for duplicates.
void Tokenizer::EndAttributeName() {
  attr_dropped_ = tag_.attr.size() >= kMaxAttributes;
  for (const Attribute& a : tag_.attr) {
    if (attr_dropped_) break;
    if (a.key == attr_name_) attr_dropped_ = true;
  }
  attr_val_.clear();
  if (!attr_dropped_) tag_.attr.push_back(Attribute{attr_name_, std::string()});
}

// Whether the '<' at this offset starts the end tag that closes the current raw text. Letter case
// is ignored, and a delimiter must follow the name: after <title>, "</TITLE >" matches but
// "</titles>" does not. name_end is set only on success.
bool Tokenizer::AppropriateEndTag(size_t at, size_t& name_end) const {
  const size_t len = last_start_.size();
  // The length test asks for one byte after the name, so "</script" at the very end of the input
  // stays text. It also covers the indexing below.
  if (len == 0 || at + 2 + len >= in_.size() || in_[at + 1] != '/') return false;
  for (size_t i = 0; i < len; ++i) {
    if (Lower(in_[at + 2 + i]) != last_start_[i]) return false;
  }
  // Read straight from the input and not through Peek, so a carriage return has to be tested for
  // itself.
  const int next = static_cast<unsigned char>(in_[at + 2 + len]);
  if (!IsWS(next) && next != '\r' && next != '/' && next != '>') return false;
  name_end = at + 2 + len;
  return true;
}

// Expects pos_ to be just past the '&'; callers step over it first.
void Tokenizer::CharRef(std::string& out, bool in_attribute) { pos_ = DecodeAt(in_, pos_, out, in_attribute); }

// At a '<' in raw text: the end tag of the element that started it, or a
// plain '<'.
void Tokenizer::RawLessThan() {
  size_t name_end = 0;
  if (AppropriateEndTag(pos_, name_end)) {
    // The name comes from last_start_, already in lower case. pos_ lands on the delimiter after
    // it, so kTagName adds nothing to the name and goes on to attributes or the '>'.
    tag_.data.assign(last_start_);
    tag_.attr.clear();
    end_tag_ = true;
    self_closing_ = false;
    pos_ = name_end;
    state_ = State::kTagName;
    return;
  }
  text_ += '<';
  ++pos_;
}

// Returns true with a token in out_, or false when the input ends with nothing left to give.
// Leaving the switch means another turn of the loop, so text can build up over several states: "a
// &lt; b < c" comes out as one text token.
bool Tokenizer::Step() {
  const size_t n = in_.size();
  auto new_tag = [&](bool end) {
    tag_.data.clear();
    tag_.attr.clear();
    end_tag_ = end;
    self_closing_ = false;
  };
  auto new_comment = [&] {
    tag_.data.clear();
    tag_.attr.clear();
  };
  // Where the current value goes. A dropped attribute is still read to its end, into a scratch
  // string, because the tag's last entry then belongs to another attribute.
  auto val = [&]() -> std::string& { return attr_dropped_ ? attr_val_ : tag_.attr.back().val; };
  // Ends the input from inside text or a tag. An unfinished tag is thrown away and only the text
  // before it survives: "a<b x" gives just "a". Setting done_ makes the next call report the end.
  // Comments and doctypes do not come here; they are emitted even when cut off.
  auto at_eof = [&]() {
    pos_ = n;
    if (!text_.empty()) {
      EmitText();
      done_ = true;
      return true;
    }
    return false;
  };
  for (;;) {
    // Looked at but not consumed. A branch that calls Advance takes the character; one that only
    // changes state leaves it for the next state to read again. After an Advance, c still holds
    // the old character.
    const int c = Peek();
    switch (state_) {
      case State::kData: {
        // Runs without special bytes are copied in one go. A NUL does not stop the run here, so in
        // ordinary text it is kept, unlike in the raw states below.
        size_t run = pos_;
        while (run < n && in_[run] != '<' && in_[run] != '&' && in_[run] != '\r') ++run;
        text_.append(in_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= n) return at_eof();
        Advance();
        if (in_[run] == '\r') {
          text_ += '\n';
        } else if (in_[run] == '&') {
          CharRef(text_, false);
        } else {
          // The '<' is consumed but not stored; the tag-open states put it back into the text if
          // no tag follows.
          state_ = State::kTagOpen;
        }
        break;
      }
      case State::kRCData:
      case State::kRawText:
      case State::kPlaintext: {
        const bool rc = state_ == State::kRCData;
        const bool plain = state_ == State::kPlaintext;
        if (!rc) text_raw_ = true;
        size_t run = pos_;
        // Plaintext does not stop at '<', so it runs to the end of the input. Only title and
        // textarea stop at '&' to decode it.
        while (run < n && in_[run] != '\0' && in_[run] != '\r' && (plain || in_[run] != '<') &&
               (!rc || in_[run] != '&')) {
          ++run;
        }
        text_.append(in_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= n) return at_eof();
        if (in_[pos_] == '\r') {
          text_ += '\n';
          Advance();
        } else if (in_[pos_] == '\0') {
          text_ += kReplacement;
          Advance();
        } else if (in_[pos_] == '&') {
          Advance();
          CharRef(text_, false);
        } else {
          RawLessThan();
        }
        break;
      }
      // Script text is raw, but "<!--" in it opens an escaped part, and "<script" inside that a
      // doubly escaped one, where "</script>" does not end the element. In
      // <script><!--<script></script>--></script> the first "</script>" only leads back to the
      // escaped part, "-->" leaves it, and the last one closes the script.
      case State::kScriptData:
      case State::kScriptEscapeStart:
      case State::kScriptEscapeStartDash:
      case State::kScriptEscaped:
      case State::kScriptEscapedDash:
      case State::kScriptEscapedDashDash:
      case State::kScriptDoubleEscaped:
      case State::kScriptDoubleEscapedDash:
      case State::kScriptDoubleEscapedDashDash: {
        text_raw_ = true;
        if (c < 0) return at_eof();
        const State s = state_;
        const bool escaped =
            s == State::kScriptEscaped || s == State::kScriptEscapedDash || s == State::kScriptEscapedDashDash;
        const bool doubled = s == State::kScriptDoubleEscaped || s == State::kScriptDoubleEscapedDash ||
                             s == State::kScriptDoubleEscapedDashDash;
        if (s == State::kScriptData) {
          size_t run = pos_;
          while (run < n && in_[run] != '<' && in_[run] != '\0' && in_[run] != '\r') ++run;
          text_.append(in_.data() + pos_, run - pos_);
          pos_ = run;
          // The next turn sees the end of input and returns through at_eof above.
          if (pos_ >= n) break;
          if (in_[pos_] == '\r') {
            text_ += '\n';
            Advance();
          } else if (in_[pos_] == '\0') {
            text_ += kReplacement;
            Advance();
          } else if (Peek(1) == '!') {
            text_ += "<!";
            pos_ += 2;
            state_ = State::kScriptEscapeStart;
          } else {
            RawLessThan();
          }
          break;
        }
        if (s == State::kScriptEscapeStart || s == State::kScriptEscapeStartDash) {
          if (c == '-') {
            text_ += '-';
            Advance();
            // The second dash goes straight to the dash-dash state, so the dashes that open the
            // escape can also close it: "<!-->" is back in plain script data at its '>'.
            state_ = s == State::kScriptEscapeStart ? State::kScriptEscapeStartDash : State::kScriptEscapedDashDash;
          } else {
            // The character is not consumed; script data reads it again, since it may itself be a
            // '<'.
            state_ = State::kScriptData;
          }
          break;
        }
        if (c == '\0') {
          text_ += kReplacement;
          Advance();
          state_ = escaped ? State::kScriptEscaped : State::kScriptDoubleEscaped;
          break;
        }
        if (c == '-') {
          text_ += '-';
          Advance();
          // The two dash-dash states are absent here because they keep their state, so "--->"
          // closes the escaped part as well.
          if (s == State::kScriptEscaped)
            state_ = State::kScriptEscapedDash;
          else if (s == State::kScriptEscapedDash)
            state_ = State::kScriptEscapedDashDash;
          else if (s == State::kScriptDoubleEscaped)
            state_ = State::kScriptDoubleEscapedDash;
          else if (s == State::kScriptDoubleEscapedDash)
            state_ = State::kScriptDoubleEscapedDashDash;
          break;
        }
        if (c == '>' && (s == State::kScriptEscapedDashDash || s == State::kScriptDoubleEscapedDashDash)) {
          text_ += '>';
          Advance();
          state_ = State::kScriptData;
          break;
        }
        if (c == '<' && escaped) {
          state_ = State::kScriptEscaped;
          size_t name_end = 0;
          // The end tag still closes the script in the escaped part. RawLessThan repeats the check
          // and sets the state for the tag, overriding the one set above.
          if (AppropriateEndTag(pos_, name_end)) {
            RawLessThan();
            break;
          }
          text_ += '<';
          Advance();
          size_t run = pos_;
          while (run < n && IsAlpha(static_cast<unsigned char>(in_[run]))) ++run;
          std::string_view word = in_.substr(pos_, run - pos_);
          text_.append(word);
          pos_ = run;
          // Only peeked at, so the delimiter is added to the text on the next turn. "<scripts" or
          // a word cut off by the end of input does not change the state.
          const int next = Peek();
          if (word.size() == 6 && (IsWS(next) || next == '/' || next == '>')) {
            bool script = true;
            for (size_t i = 0; i < 6; ++i) script = script && Lower(word[i]) == "script"[i];
            if (script) state_ = State::kScriptDoubleEscaped;
          }
          break;
        }
        // Here a '<' can at most lead back to the escaped part, through "</script" and a
        // delimiter; no tag is produced.
        if (c == '<' && doubled) {
          text_ += '<';
          Advance();
          state_ = State::kScriptDoubleEscaped;
          if (Peek() == '/') {
            text_ += '/';
            Advance();
            size_t run = pos_;
            while (run < n && IsAlpha(static_cast<unsigned char>(in_[run]))) ++run;
            std::string_view word = in_.substr(pos_, run - pos_);
            text_.append(word);
            pos_ = run;
            const int next = Peek();
            if (word.size() == 6 && (IsWS(next) || next == '/' || next == '>')) {
              bool script = true;
              for (size_t i = 0; i < 6; ++i) script = script && Lower(word[i]) == "script"[i];
              if (script) state_ = State::kScriptEscaped;
            }
          }
          break;
        }
        // c comes from Peek, so a carriage return is stored as a line feed, and Advance skips the
        // whole CRLF.
        text_ += static_cast<char>(c);
        Advance();
        state_ = escaped ? State::kScriptEscaped : State::kScriptDoubleEscaped;
        break;
      }
      case State::kTagOpen:
        if (c == '!') {
          Advance();
          state_ = State::kMarkupDeclaration;
        } else if (c == '/') {
          Advance();
          state_ = State::kEndTagOpen;
        } else if (IsAlpha(c)) {
          // The letter is not consumed; kTagName reads it as the first of the name.
          new_tag(false);
          state_ = State::kTagName;
        } else if (c == '?') {
          // The '?' is left in place and becomes part of the comment: "<?xml?>" gives "?xml?".
          new_comment();
          state_ = State::kBogusComment;
        } else {
          text_ += '<';
          state_ = State::kData;
          if (c < 0) return at_eof();
        }
        break;
      case State::kEndTagOpen:
        if (IsAlpha(c)) {
          new_tag(true);
          state_ = State::kTagName;
        } else if (c == '>') {
          // "</>" produces nothing, neither a tag nor text.
          Advance();
          state_ = State::kData;
        } else if (c < 0) {
          text_ += "</";
          return at_eof();
        } else {
          new_comment();
          state_ = State::kBogusComment;
        }
        break;
      case State::kTagName:
        if (c < 0) return at_eof();
        Advance();
        if (IsWS(c)) {
          state_ = State::kBeforeAttrName;
        } else if (c == '/') {
          state_ = State::kSelfClosingStart;
        } else if (c == '>') {
          return FinishTag();
        } else if (c == '\0') {
          tag_.data += kReplacement;
        } else {
          tag_.data += Lower(static_cast<char>(c));
        }
        break;
      case State::kBeforeAttrName:
        if (IsWS(c)) {
          Advance();
        } else if (c == '/' || c == '>' || c < 0) {
          state_ = State::kAfterAttrName;
        } else {
          StartAttribute();
          // A '=' where a name should start belongs to the name: <a =x> has an attribute "=x".
          // Left to kAttrName, it would end an empty name.
          if (c == '=') {
            attr_name_ += '=';
            Advance();
          }
          state_ = State::kAttrName;
        }
        break;
      case State::kAttrName:
        if (IsWS(c) || c == '/' || c == '>' || c < 0) {
          EndAttributeName();
          state_ = State::kAfterAttrName;
        } else if (c == '=') {
          EndAttributeName();
          Advance();
          state_ = State::kBeforeAttrValue;
        } else {
          Advance();
          if (c == '\0') {
            attr_name_ += kReplacement;
          } else {
            attr_name_ += Lower(static_cast<char>(c));
          }
        }
        break;
      case State::kAfterAttrName:
        if (IsWS(c)) {
          Advance();
        } else if (c == '/') {
          Advance();
          state_ = State::kSelfClosingStart;
        } else if (c == '=') {
          // The '=' may follow white space and still gives the value of the name just read, as in
          // <a x = 1>. This state is reached with a '=' only after a name, so val() has an
          // attribute to write to.
          Advance();
          state_ = State::kBeforeAttrValue;
        } else if (c == '>') {
          Advance();
          return FinishTag();
        } else if (c < 0) {
          return at_eof();
        } else {
          StartAttribute();
          state_ = State::kAttrName;
        }
        break;
      case State::kBeforeAttrValue:
        if (IsWS(c)) {
          Advance();
        } else if (c == '"') {
          Advance();
          state_ = State::kAttrValueDouble;
        } else if (c == '\'') {
          Advance();
          state_ = State::kAttrValueSingle;
        } else if (c == '>') {
          // <a x=> ends the tag and leaves x with an empty value.
          Advance();
          return FinishTag();
        } else {
          state_ = State::kAttrValueUnquoted;
        }
        break;
      case State::kAttrValueDouble:
      case State::kAttrValueSingle: {
        const char quote = state_ == State::kAttrValueDouble ? '"' : '\'';
        size_t run = pos_;
        while (run < n && in_[run] != quote && in_[run] != '&' && in_[run] != '\0' && in_[run] != '\r') ++run;
        val().append(in_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= n) return at_eof();
        Advance();
        if (in_[run] == '\r') {
          val() += '\n';
        } else if (in_[run] == quote) {
          state_ = State::kAfterAttrValueQuoted;
        } else if (in_[run] == '&') {
          CharRef(val(), true);
        } else {
          val() += kReplacement;
        }
        break;
      }
      // A '/' is an ordinary character here, so <a href=x/> is a start tag whose href is "x/", not
      // a self-closing one.
      case State::kAttrValueUnquoted:
        if (c < 0) return at_eof();
        Advance();
        if (IsWS(c)) {
          state_ = State::kBeforeAttrName;
        } else if (c == '&') {
          CharRef(val(), true);
        } else if (c == '>') {
          return FinishTag();
        } else if (c == '\0') {
          val() += kReplacement;
        } else {
          val() += static_cast<char>(c);
        }
        break;
      case State::kAfterAttrValueQuoted:
        if (IsWS(c)) {
          Advance();
          state_ = State::kBeforeAttrName;
        } else if (c == '/') {
          Advance();
          state_ = State::kSelfClosingStart;
        } else if (c == '>') {
          Advance();
          return FinishTag();
        } else if (c < 0) {
          return at_eof();
        } else {
          // The character is read again as the start of a name, so a="1"b="2" gives two attributes
          // despite the missing space.
          state_ = State::kBeforeAttrName;
        }
        break;
      case State::kSelfClosingStart:
        if (c == '>') {
          Advance();
          self_closing_ = true;
          return FinishTag();
        }
        if (c < 0) return at_eof();
        // A '/' not followed by '>' is ignored: <br/x> is a start tag with an attribute x.
        state_ = State::kBeforeAttrName;
        break;
      case State::kBogusComment: {
        size_t run = pos_;
        while (run < n && in_[run] != '>' && in_[run] != '\0' && in_[run] != '\r') ++run;
        tag_.data.append(in_.data() + pos_, run - pos_);
        pos_ = run;
        // The end of input finishes the comment with what was read so far. Otherwise the first '>'
        // ends it, whatever stands before it.
        if (pos_ >= n) return FinishOther(TokenType::kComment);
        Advance();
        if (in_[run] == '>') return FinishOther(TokenType::kComment);
        if (in_[run] == '\r') {
          tag_.data += '\n';
          break;
        }
        tag_.data += kReplacement;
        break;
      }
      case State::kMarkupDeclaration: {
        std::string_view rest = in_.substr(pos_);
        // Clears tag_ for all the branches below, the doctype included, since its name is appended
        // to tag_.data.
        new_comment();
        if (rest.starts_with("--")) {
          pos_ += 2;
          state_ = State::kCommentStart;
        } else if (rest.size() >= 7 && std::equal(rest.begin(), rest.begin() + 7, "doctype",
                                                  [](char a, char b) { return Lower(a) == b; })) {
          pos_ += 7;
          state_ = State::kDoctype;
        } else if (rest.starts_with("[CDATA[")) {
          // Outside foreign content a CDATA section is a bogus comment.
          tag_.data = "[CDATA[";
          pos_ += 7;
          state_ = State::kBogusComment;
        } else {
          state_ = State::kBogusComment;
        }
        break;
      }
      case State::kCommentStart:
        if (c == '-') {
          Advance();
          // With the '>' cases here and in the next state, "<!-->" and "<!--->" are complete,
          // empty comments.
          state_ = State::kCommentStartDash;
        } else if (c == '>') {
          Advance();
          return FinishOther(TokenType::kComment);
        } else {
          state_ = State::kComment;
        }
        break;
      case State::kCommentStartDash:
        if (c == '-') {
          Advance();
          state_ = State::kCommentEnd;
        } else if (c == '>') {
          Advance();
          return FinishOther(TokenType::kComment);
        } else if (c < 0) {
          return FinishOther(TokenType::kComment);
        } else {
          tag_.data += '-';
          state_ = State::kComment;
        }
        break;
      case State::kComment: {
        size_t run = pos_;
        while (run < n && in_[run] != '<' && in_[run] != '-' && in_[run] != '\0' && in_[run] != '\r') ++run;
        tag_.data.append(in_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= n) return FinishOther(TokenType::kComment);
        Advance();
        if (in_[run] == '\r') {
          tag_.data += '\n';
        } else if (in_[run] == '<') {
          tag_.data += '<';
          state_ = State::kCommentLessThan;
        } else if (in_[run] == '-') {
          // The dash is held back, not stored, since it may belong to the closing "-->". The
          // states that follow add it to the comment once something else comes.
          state_ = State::kCommentEndDash;
        } else {
          tag_.data += kReplacement;
        }
        break;
      }
      // Follows a "<!--" inside a comment. The "<!" is stored, but the dashes after it are held
      // back as possible closing ones: "<!-- a <!--> b" ends at that '>' with the text " a <!".
      case State::kCommentLessThan:
        if (c == '!') {
          Advance();
          tag_.data += '!';
          state_ = State::kCommentLessThanBang;
        } else if (c == '<') {
          Advance();
          tag_.data += '<';
        } else {
          state_ = State::kComment;
        }
        break;
      case State::kCommentLessThanBang:
        if (c == '-') {
          Advance();
          state_ = State::kCommentLessThanBangDash;
        } else {
          state_ = State::kComment;
        }
        break;
      case State::kCommentLessThanBangDash:
        if (c == '-') {
          Advance();
          state_ = State::kCommentLessThanBangDashDash;
        } else {
          // Not consumed: kCommentEndDash stores the one dash held back and passes the character
          // on.
          state_ = State::kCommentEndDash;
        }
        break;
      case State::kCommentLessThanBangDashDash: state_ = State::kCommentEnd; break;
      case State::kCommentEndDash:
        if (c == '-') {
          Advance();
          state_ = State::kCommentEnd;
        } else if (c < 0) {
          // The dash held back is lost at the end of input: "<!--a-" gives "a".
          return FinishOther(TokenType::kComment);
        } else {
          tag_.data += '-';
          state_ = State::kComment;
        }
        break;
      case State::kCommentEnd:
        if (c == '>') {
          Advance();
          return FinishOther(TokenType::kComment);
        } else if (c == '!') {
          Advance();
          state_ = State::kCommentEndBang;
        } else if (c == '-') {
          Advance();
          // Of three or more dashes the last two stay held back and the others are stored:
          // "<!--a--->" gives "a-".
          tag_.data += '-';
        } else if (c < 0) {
          return FinishOther(TokenType::kComment);
        } else {
          tag_.data += "--";
          state_ = State::kComment;
        }
        break;
      // "--!>" closes a comment too, so "<!--a--!>" gives "a". If a dash follows instead, "--!" is
      // stored and that dash is held back as a new possible end.
      case State::kCommentEndBang:
        if (c == '-') {
          Advance();
          tag_.data += "--!";
          state_ = State::kCommentEndDash;
        } else if (c == '>') {
          Advance();
          return FinishOther(TokenType::kComment);
        } else if (c < 0) {
          return FinishOther(TokenType::kComment);
        } else {
          tag_.data += "--!";
          state_ = State::kComment;
        }
        break;
      case State::kDoctype: {
        // Every doctype state ends the token at the first '>', quoted
        // identifiers included, so only the name needs reading.
        while (IsWS(Peek())) Advance();
        // Stops at white space or '>', so "<!DOCTYPE html PUBLIC ...>" gives "html"; the rest is
        // skipped up to the '>', or to the end of input if there is none.
        for (int d = Peek(); d >= 0 && !IsWS(d) && d != '>'; d = Peek()) {
          if (d == '\0') {
            tag_.data += kReplacement;
          } else {
            tag_.data += Lower(static_cast<char>(d));
          }
          Advance();
        }
        const size_t close = in_.find('>', pos_);
        pos_ = close == std::string_view::npos ? n : close + 1;
        return FinishOther(TokenType::kDoctype);
      }
    }
  }
}

// Uses the rules for text, not those for attributes, so "&copy=1" is decoded here. Line breaks and
// NUL bytes are left alone. DecodeAt returns a position no earlier than the one just past the '&',
// so the loop moves on even when it writes a lone '&'.
std::string DecodeReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    pos = DecodeAt(s, amp + 1, out, false);
  }
  return out;
}

}  // namespace qm::htmltoken
