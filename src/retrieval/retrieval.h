// A small lexical search toolkit: tokens (Chinese, Japanese and Korean text
// by character pairs), BM25 scoring, query terms, snippets around the best
// match and the cut that drops weak tail hits. No index, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::retrieval {

using TermCounts = std::unordered_map<std::string, int64_t>;

// Lower-cased words (letters, decimal digits, "_") and CJK pairs, in text
// order with repeats.
std::vector<std::string> Tokens(std::string_view text);

// The distinct tokens of the trimmed query, first occurrence first.
Result<std::vector<std::string>> QueryTerms(std::string_view query);

// k1 1.2, b 0.75; a term listed twice counts twice.
double BM25Score(const TermCounts& tf, int64_t docLen, const std::vector<std::string>& terms, const TermCounts& df,
                 int64_t n, double avgLen);

// Runs of white space as single blanks, none at the ends.
std::string CompactWhitespace(std::string_view text);

// At most limit characters of the compacted text around the query or the
// first matching term, with "..." where it was cut.
std::string MakeSnippet(std::string_view text, std::string_view query, const std::vector<std::string>& terms,
                        int limit);

// For a list sorted best first: the first item and every later one scoring at
// least ratio times the first.
template <class T, class ScoreFn>
std::vector<T> KeepTopRelativeScore(std::vector<T> items, ScoreFn score, double ratio) {
  if (items.empty() || ratio <= 0) return items;
  const double top = score(items.front());
  if (top <= 0) return items;
  std::vector<T> out;
  out.push_back(std::move(items.front()));
  for (size_t i = 1; i < items.size(); ++i)
    if (score(items[i]) >= top * ratio) out.push_back(std::move(items[i]));
  return out;
}

// ---- The fielded ranking ("V2"): code identifiers split into parts ----

// Lower-cased words, each followed by its code-identifier parts, and CJK
// characters singly and by neighbouring pairs.
std::vector<std::string> TokensV2(std::string_view text);
// The lower-cased parts of a code identifier (getUserName: get, user, name);
// none when it splits into fewer than two parts of two characters or more.
std::vector<std::string> splitCodeSymbol(std::string_view word);

struct FieldedDoc {
  std::string ID;
  std::vector<std::pair<std::string, std::string>> Fields;  // field name, text
};
struct V2Hit {
  std::string ID;
  double Score = 0;
};
// BM25 over weighted fields (name and title 2.5, keywords and subject 2,
// description 1.5, anything else 1); positive scores, best first.
std::vector<V2Hit> RankV2(std::string_view query, const std::vector<FieldedDoc>& docs);

// The same ranking over documents tokenised once, for a caller that ranks
// one fixed set many times.
struct V2Corpus {
  struct Doc {
    std::string ID;
    std::unordered_map<std::string, double> tf;  // weighted
    double length = 0;
  };
  std::vector<Doc> docs;
  std::unordered_map<std::string, int64_t> df;
  double avgLength = 1;
};
V2Corpus IndexV2(const std::vector<FieldedDoc>& docs);
std::vector<V2Hit> RankV2(std::string_view query, const V2Corpus& corpus);

// Whether r is Han, Hiragana, Katakana or Hangul.
bool IsCJK(char32_t r);

}  // namespace qm::retrieval
