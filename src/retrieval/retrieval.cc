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

bool isWordRune(char32_t r) {
  if (r == U'_') return true;
  if (r == text::kRuneError) return false;
  const auto c = static_cast<UChar32>(r);
  return u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string encode(const std::vector<char32_t>& runes, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) text::AppendRune(out, runes[i]);
  return out;
}

std::string lowered(std::string_view s) {
  std::string out;
  for (char32_t r : runesOf(s)) text::AppendRune(out, text::ToLowerRune(r));
  return out;
}

}  // namespace

bool IsCJK(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode sc = uscript_getScript(static_cast<UChar32>(r), &err);
  if (U_FAILURE(err)) return false;
  return sc == USCRIPT_HAN || sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA || sc == USCRIPT_HANGUL;
}

std::vector<std::string> Tokens(std::string_view textIn) {
  std::vector<std::string> out;
  std::string word;
  char32_t prevCJK = 0;
  int run = 0;
  auto flushWord = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  auto flushSingle = [&] {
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

Result<std::vector<std::string>> QueryTerms(std::string_view query) {
  std::vector<std::string> out;
  for (std::string& t : Tokens(text::TrimSpace(query))) {
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  if (out.empty()) return Fail(Error::New("query must contain at least one letter or number"));
  return out;
}

double BM25Score(const TermCounts& tf, int64_t docLen, const std::vector<std::string>& terms, const TermCounts& df,
                 int64_t n, double avgLen) {
  if (docLen < 1 || n < 1) return 0;
  if (avgLen <= 0) avgLen = 1;
  double score = 0;
  for (const std::string& term : terms) {
    auto t = tf.find(term);
    auto d = df.find(term);
    if (t == tf.end() || d == df.end() || t->second == 0 || d->second == 0) continue;
    const double f = static_cast<double>(t->second);
    const double dfv = static_cast<double>(d->second);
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
  if (limit <= 0 || total <= static_cast<size_t>(limit)) return compact;
  // Lower-casing is one rune for one rune, so positions carry over.
  std::vector<char32_t> low(runes.size());
  std::transform(runes.begin(), runes.end(), low.begin(), text::ToLowerRune);
  auto find = [&](std::string_view needle) -> std::optional<size_t> {
    const std::vector<char32_t> n = runesOf(lowered(needle));
    if (n.empty() || n.size() > low.size()) return std::nullopt;
    auto it = std::search(low.begin(), low.end(), n.begin(), n.end());
    if (it == low.end()) return std::nullopt;
    return static_cast<size_t>(it - low.begin());
  };
  std::optional<size_t> anchor;
  const std::string_view q = text::TrimSpace(query);
  if (!q.empty()) anchor = find(q);
  for (size_t i = 0; !anchor && i < terms.size(); ++i) {
    const std::vector<char32_t> tr = runesOf(terms[i]);
    if (tr.empty() || (tr.size() == 1 && !IsCJK(tr[0]))) continue;
    anchor = find(terms[i]);
  }
  const size_t p = anchor.value_or(0);
  const size_t l = static_cast<size_t>(limit);
  size_t start = p > l / 2 ? p - l / 2 : 0;
  size_t end = start + l;
  if (end > total) {
    end = total;
    start = total > l ? total - l : 0;
  }
  std::string out;
  if (start > 0) out += "...";
  out += encode(runes, start, end);
  if (end < total) out += "...";
  return out;
}

}  // namespace qm::retrieval
