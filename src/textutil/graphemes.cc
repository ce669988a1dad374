#include <utf8proc.h>

#include "text/utf8.h"
#include "textutil/textutil.h"

namespace qm::textutil {
namespace {

// Walks a text one extended grapheme cluster at a time.
class ClusterIter {
 public:
  explicit ClusterIter(std::string_view text) : text_(text) {}

  // Moves past the next cluster; false at the end of the text.
  bool Next() {
    if (pos_ >= text_.size()) return false;
    text::DecodedRune d = text::DecodeRune(text_.substr(pos_));
    char32_t prev = d.rune;
    pos_ += d.size;
    while (pos_ < text_.size()) {
      d = text::DecodeRune(text_.substr(pos_));
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(d.rune),
                                           &state_)) {
        break;
      }
      prev = d.rune;
      pos_ += d.size;
    }
    // The state carries over: the break test just made is the pair before
    // the next cluster's second character.
    return true;
  }

  size_t Pos() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  utf8proc_int32_t state_ = 0;
};

struct Prefix {
  size_t clusters = 0;  // clusters counted, at most limit + 1
  size_t end = 0;       // byte end of the first limit clusters
};

// Counts at most limit + 1 clusters, recording where the first limit end.
Prefix CountUpTo(std::string_view text, size_t limit) {
  Prefix p;
  ClusterIter it(text);
  while (p.clusters <= limit && it.Next()) {
    ++p.clusters;
    if (p.clusters <= limit) p.end = it.Pos();
  }
  return p;
}

size_t CountAll(std::string_view text) {
  size_t n = 0;
  ClusterIter it(text);
  while (it.Next()) ++n;
  return n;
}

}  // namespace

std::string ClipGraphemes(std::string_view text, int limit, std::string_view suffix) {
  if (limit <= 0) limit = 1;
  const auto lim = static_cast<size_t>(limit);
  const Prefix p = CountUpTo(text, lim);
  if (p.clusters <= lim) return std::string(text);
  const size_t s = CountAll(suffix);
  if (lim <= s) {
    ClusterIter it(text);
    it.Next();
    return std::string(text.substr(0, it.Pos()));
  }
  const Prefix keep = CountUpTo(text, lim - s);
  std::string out(text.substr(0, keep.end));
  out.append(suffix);
  return out;
}

std::string TruncateGraphemes(std::string_view text, int limit, std::string_view suffix) {
  if (limit < 0) limit = 0;
  const auto lim = static_cast<size_t>(limit);
  const Prefix p = CountUpTo(text, lim);
  if (p.clusters <= lim) return std::string(text);
  std::string out(text.substr(0, p.end));
  out.append(suffix);
  return out;
}

}  // namespace qm::textutil
