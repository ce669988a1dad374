/*
 * Splits text into lexical tokens, scores documents with BM25 and cuts snippets around a match. In
 * the plain scheme Tokens and QueryTerms supply the terms and BM25Score works on counts its caller
 * provides; in the fielded one TokensV2 feeds both IndexV2 and RankV2, which keep weighted counts
 * per document. Terms are compared as exact strings, so a query and its documents must go through
 * the same tokenizer. Work is done on decoded runes instead of bytes, so positions and limits
 * count characters.
 */
#include "retrieval/retrieval.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>

#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::retrieval {

namespace {

// Decides what belongs to a word. The decoder's error rune is refused, so broken input separates
// words, and only decimal digits count as numbers: "²" is a separator.
bool isWordRune(char32_t r) {
  if (r == U'_') return true;
  if (r == text::kRuneError) return false;
  const auto c = static_cast<UChar32>(r);
  return u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  // A rune takes at least one byte, so the byte count is enough room and the vector never regrows.
  out.reserve(s.size());
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

// Takes a half-open range of rune positions, not byte offsets; to must not exceed the size.
std::string encode(const std::vector<char32_t>& runes, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) text::AppendRune(out, runes[i]);
  return out;
}

// Maps one rune to one rune, so the number of runes stays the same even where the number of bytes
// changes.
std::string lowered(std::string_view s) {
  std::string out;
  for (char32_t r : runesOf(s)) text::AppendRune(out, text::ToLowerRune(r));
  return out;
}

}  // namespace

// Goes by script, so shared punctuation such as "。" is not CJK and ends a run. A failed lookup
// counts as no.
bool IsCJK(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode sc = uscript_getScript(static_cast<UChar32>(r), &err);
  if (U_FAILURE(err)) return false;
  return sc == USCRIPT_HAN || sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA || sc == USCRIPT_HANGUL;
}

// Holds either an open word or an open CJK run, never both, because each kind of rune flushes the
// other first. For "版本abc", 版 only opens a run, 本 emits the pair 版本, and "a" ends the run with
// nothing more to emit.
std::vector<std::string> Tokens(std::string_view textIn) {
  std::vector<std::string> out;
  std::string word;
  char32_t prevCJK = 0;
  int run = 0;
  auto flushWord = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has unspecified content, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  auto flushSingle = [&] {
    // Only a run of exactly one character is emitted alone; in longer runs the pairs already cover
    // every character.
    if (run == 1) out.push_back(text::EncodeRune(prevCJK));
    run = 0;
  };
  for (char32_t r : runesOf(textIn)) {
    if (r != text::kRuneError && IsCJK(r)) {
      flushWord();
      if (run > 0) out.push_back(text::EncodeRune(prevCJK) + text::EncodeRune(r));
      prevCJK = r;
      ++run;
    } else if (isWordRune(r)) {
      flushSingle();
      text::AppendRune(word, text::ToLowerRune(r));
    } else {
      flushWord();
      flushSingle();
    }
  }
  flushWord();
  flushSingle();
  return out;
}

// The linear search keeps the order of first occurrence. A query with no tokens is an error and
// not an empty list, so a successful result holds at least one term.
Result<std::vector<std::string>> QueryTerms(std::string_view query) {
  std::vector<std::string> out;
  for (std::string& t : Tokens(text::TrimSpace(query))) {
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  if (out.empty()) return Fail(Error::New("query must contain at least one letter or number"));
  return out;
}

// Sums idf times a saturated term frequency, damped by document length. With a count of 2, length
// 10, average 5, n 3 and df 1, the idf is ln(1 + 2.5/1.5) = 0.981, the frequency part is 4.4 / (2
// + 1.2 * 1.75) = 1.073, and the score is 1.0526.
double BM25Score(const TermCounts& tf, int64_t docLen, const std::vector<std::string>& terms, const TermCounts& df,
                 int64_t n, double avgLen) {
  if (docLen < 1 || n < 1) return 0;
  // Keeps the length ratio below from dividing by zero.
  if (avgLen <= 0) avgLen = 1;
  double score = 0;
  for (const std::string& term : terms) {
    auto t = tf.find(term);
    auto d = df.find(term);
    if (t == tf.end() || d == df.end() || t->second == 0 || d->second == 0) continue;
    const double f = static_cast<double>(t->second);
    const double dfv = static_cast<double>(d->second);
    // The 1 inside the logarithm keeps the idf above zero even for a term found in every document.
    const double idf = std::log(1 + (static_cast<double>(n) - dfv + 0.5) / (dfv + 0.5));
    score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * static_cast<double>(docLen) / avgLen));
  }
  return score;
}

std::string CompactWhitespace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char32_t r : runesOf(s)) {
    if (text::IsSpace(r)) {
      // Stays false while nothing has been written, which drops leading blanks. Trailing ones are
      // dropped because a pending blank is written only before another character.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    text::AppendRune(out, r);
  }
  return out;
}

std::string MakeSnippet(std::string_view textIn, std::string_view query, const std::vector<std::string>& terms,
                        int limit) {
  const std::string compact = CompactWhitespace(textIn);
  const std::vector<char32_t> runes = runesOf(compact);
  const size_t total = runes.size();
  // A limit of zero or less means no limit, and the whole compacted text comes back.
  if (limit <= 0 || total <= static_cast<size_t>(limit)) return compact;
  // Lower-casing is one rune for one rune, so positions carry over.
  std::vector<char32_t> low(runes.size());
  std::transform(runes.begin(), runes.end(), low.begin(), text::ToLowerRune);
  auto find = [&](std::string_view needle) -> std::optional<size_t> {
    // The needle is lower-cased by the same rune mapping as the text, or the two could not match.
    const std::vector<char32_t> n = runesOf(lowered(needle));
    if (n.empty() || n.size() > low.size()) return std::nullopt;
    auto it = std::search(low.begin(), low.end(), n.begin(), n.end());
    if (it == low.end()) return std::nullopt;
    return static_cast<size_t>(it - low.begin());
  };
  std::optional<size_t> anchor;
  const std::string_view q = text::TrimSpace(query);
  // The whole query is tried first; single terms serve only when it does not occur as one piece.
  if (!q.empty()) anchor = find(q);
  for (size_t i = 0; !anchor && i < terms.size(); ++i) {
    const std::vector<char32_t> tr = runesOf(terms[i]);
    // A lone letter or digit would match inside almost any word, so it cannot place the window. A
    // lone CJK character can be a word and is allowed.
    if (tr.empty() || (tr.size() == 1 && !IsCJK(tr[0]))) continue;
    anchor = find(terms[i]);
  }
  const size_t p = anchor.value_or(0);
  const size_t l = static_cast<size_t>(limit);
  // Puts the match near the middle. For "f" in "abcdefghij" with limit 4, p is 5 and the window is
  // 3 to 7, giving "...defg...".
  size_t start = p > l / 2 ? p - l / 2 : 0;
  size_t end = start + l;
  // Near the end the window moves left instead of shrinking: for "j" it would be 7 to 11 and
  // becomes 6 to 10.
  if (end > total) {
    end = total;
    start = total > l ? total - l : 0;
  }
  std::string out;
  // The dots come on top of the limit, so a snippet can be up to six characters longer.
  if (start > 0) out += "...";
  out += encode(runes, start, end);
  if (end < total) out += "...";
  return out;
}

// ---- V2 ----

namespace {

bool isUpper(char32_t r) { return r != text::kRuneError && u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER; }
bool isDigit(char32_t r) {
  return r != text::kRuneError && u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

double fieldWeight(std::string_view field) {
  static const std::unordered_map<std::string_view, double> kWeights = {
      {"name", 2.5}, {"title", 2.5}, {"keywords", 2.0}, {"subject", 2.0}, {"description", 1.5}, {"body", 1.0}};
  auto it = kWeights.find(field);
  return it == kWeights.end() ? 1.0 : it->second;
}

}  // namespace

// Cuts at underscores, before a capital that follows a non-capital, and wherever digits begin or
// end. A run of capitals has no edge inside, so "parseJSONValue" gives "parse" and "jsonvalue".
std::vector<std::string> splitCodeSymbol(std::string_view word) {
  const std::vector<char32_t> rs = runesOf(word);
  std::vector<std::string> parts;
  std::vector<char32_t> cur;
  auto emit = [&] {
    // One-character pieces are dropped here, before the count of parts is checked: "parse_x" keeps
    // only "parse" and so yields nothing.
    if (cur.size() >= 2) parts.push_back(lowered(encode(cur, 0, cur.size())));
    cur.clear();
  };
  for (size_t i = 0; i < rs.size(); ++i) {
    const char32_t r = rs[i];
    if (r == U'_') {
      emit();
      continue;
    }
    if (i > 0) {
      const char32_t prev = rs[i - 1];
      const bool upperEdge = isUpper(r) && !isUpper(prev);
      const bool digitEdge = isDigit(r) != isDigit(prev);
      if (upperEdge || digitEdge) emit();
    }
    cur.push_back(r);
  }
  emit();
  if (parts.size() < 2) return {};
  return parts;
}

// Keeps the word's original case until it ends, because splitCodeSymbol finds its edges by
// capitals; lower-casing happens on output.
std::vector<std::string> TokensV2(std::string_view textIn) {
  std::vector<std::string> out;
  std::string word;
  bool prevCJK = false;
  char32_t prev = 0;
  auto emitWord = [&] {
    if (word.empty()) return;
    std::string whole = lowered(word);
    std::vector<std::string> parts = splitCodeSymbol(word);
    out.push_back(whole);
    for (std::string& part : parts) {
      if (part != whole) out.push_back(std::move(part));
    }
    word.clear();
  };
  for (char32_t r : runesOf(textIn)) {
    const bool cjk = r != text::kRuneError && IsCJK(r);
    if (cjk) {
      emitWord();
      out.push_back(text::EncodeRune(r));
      if (prevCJK) out.push_back(text::EncodeRune(prev) + text::EncodeRune(r));
    } else if (isWordRune(r)) {
      text::AppendRune(word, r);
    } else {
      emitWord();
    }
    // Updated for every rune, so a pair forms only between direct neighbours: "中a国" does not give
    // 中国.
    prevCJK = cjk;
    prev = r;
  }
  emitWord();
  return out;
}

V2Corpus IndexV2(const std::vector<FieldedDoc>& docs) {
  V2Corpus c;
  double total = 0;
  c.docs.reserve(docs.size());
  for (const FieldedDoc& d : docs) {
    V2Corpus::Doc x{d.ID, {}, 0};
    for (const auto& [field, body] : d.Fields) {
      const double w = fieldWeight(field);
      for (std::string& t : TokensV2(body)) {
        // The weight goes into both count and length: one hit in a name adds 2.5 to each.
        x.tf[std::move(t)] += w;
        x.length += w;
      }
    }
    // Runs after all fields are merged, so a term found in several fields of one document still
    // counts that document once.
    for (const auto& [t, _] : x.tf) ++c.df[t];
    total += x.length;
    c.docs.push_back(std::move(x));
  }
  c.avgLength = c.docs.empty() ? 1 : total / static_cast<double>(c.docs.size());
  // Documents without any token leave an average of 0, which RankV2 would divide by.
  if (c.avgLength <= 0) c.avgLength = 1;
  return c;
}

std::vector<V2Hit> RankV2(std::string_view query, const V2Corpus& corpus) {
  std::vector<std::string> terms;
  for (std::string& t : TokensV2(query)) {
    // Repeats are dropped, so unlike in BM25Score a word typed twice does not weigh double.
    if (!t.empty() && std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  }
  if (terms.empty() || corpus.docs.empty()) return {};
  const double n = static_cast<double>(corpus.docs.size());
  // Only the terms some document holds can score.
  std::vector<std::pair<const std::string*, double>> idf;
  // The idf list points into terms, so terms must not change from here on.
  for (const std::string& term : terms) {
    auto d = corpus.df.find(term);
    if (d == corpus.df.end() || d->second == 0) continue;
    const double dfv = static_cast<double>(d->second);
    idf.emplace_back(&term, std::log(1 + (n - dfv + 0.5) / (dfv + 0.5)));
  }
  std::vector<V2Hit> hits;
  if (idf.empty()) return hits;
  for (const V2Corpus::Doc& x : corpus.docs) {
    double score = 0;
    for (const auto& [term, w] : idf) {
      auto t = x.tf.find(*term);
      if (t == x.tf.end() || t->second == 0) continue;
      const double f = t->second;
      score += w * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * x.length / corpus.avgLength));
    }
    if (score > 0) hits.push_back({x.ID, score});
  }
  // Equal scores fall back to the ID, which makes the order independent of input order as long as
  // IDs differ.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const V2Hit& a, const V2Hit& b) { return a.Score != b.Score ? a.Score > b.Score : a.ID < b.ID; });
  return hits;
}

// Tokenizes all documents on each call; repeated queries over one set should build the corpus
// once.
std::vector<V2Hit> RankV2(std::string_view query, const std::vector<FieldedDoc>& docs) {
  return RankV2(query, IndexV2(docs));
}

}  // namespace qm::retrieval
