/*
 * Turns two texts into line edits, and line edits into unified diff text. LineEdits cuts both
 * texts into lines, gives equal lines equal integers, lets Myers write a flat list of ops over
 * those integers, and folds each run of changes into one Edit with byte offsets into the old text.
 * ToUnified works from the old text and the edits alone: it maps the offsets back to line numbers,
 * gathers nearby edits into hunks and writes the headers last, once the line counts are final.
 */
#include "diff/unified.h"

#include <unordered_map>

#include <fmt/format.h>

namespace qm::diff {
namespace {

// Lines with their terminators; a last line without "\n" is kept as it is.
std::vector<std::string_view> SplitKeepingNewlines(std::string_view s) {
  // The views point into s, so the text must outlive them. Empty text gives no lines at all, not
  // one empty line.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    lines.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// kEqual uses up a line of both texts, kDelete one of the old text, kInsert one of the new.
enum class Op : uint8_t { kEqual, kDelete, kInsert };

// Linear-space Myers diff over line ids, after the divide-and-conquer form
// with a middle snake; appends one op per line.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<Op>& out) : a_(a), b_(b), out_(out) {}

  void Run() { Diff(0, a_.size(), 0, b_.size()); }

 private:
  void Emit(Op op, size_t n) { out_.insert(out_.end(), n, op); }

  // Ops must come out in text order, so the suffix is counted before the middle is handled but
  // emitted after it. The suffix scan stops at the moved a0 and b0, so no line counts twice: for
  // "x x" against "x" the prefix takes one x and the rest is one delete.
  void Diff(size_t a0, size_t a1, size_t b0, size_t b1) {
    size_t prefix = 0;
    while (a0 + prefix < a1 && b0 + prefix < b1 && a_[a0 + prefix] == b_[b0 + prefix]) ++prefix;
    Emit(Op::kEqual, prefix);
    a0 += prefix;
    b0 += prefix;
    size_t suffix = 0;
    while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - suffix - 1] == b_[b1 - suffix - 1]) ++suffix;
    a1 -= suffix;
    b1 -= suffix;
    if (a0 == a1) {
      Emit(Op::kInsert, b1 - b0);
    } else if (b0 == b1) {
      Emit(Op::kDelete, a1 - a0);
    } else {
      Bisect(a0, a1, b0, b1);
    }
    Emit(Op::kEqual, suffix);
  }

  // Finds the middle snake of the two ranges and recurses on both halves.
  void Bisect(size_t a0, size_t a1, size_t b0, size_t b1) {
    const int64_t n = static_cast<int64_t>(a1 - a0);
    const int64_t m = static_cast<int64_t>(b1 - b0);
    // Two searches, one from each end, share the edits, so each needs at most half of n + m,
    // rounded up. For n=3, m=2 that gives max_d 3, offset 3 and length 8; diagonals run from -2 to
    // 2, and their neighbours use indexes 0 to 6.
    const int64_t max_d = (n + m + 1) / 2;
    const int64_t offset = max_d;
    const int64_t length = 2 * max_d + 2;
    v1_.assign(static_cast<size_t>(length), -1);
    v2_.assign(static_cast<size_t>(length), -1);
    // Seeds the first round: at d=0 the only diagonal reads its right neighbour and so starts at
    // x=0.
    v1_[offset + 1] = 0;
    v2_[offset + 1] = 0;
    const int64_t delta = n - m;
    // The length of a shortest script has the parity of n - m. When that is odd the paths first
    // meet during a forward step, otherwise during a backward one, so each loop tests for a
    // meeting only in its own case.
    const bool front = (delta % 2) != 0;
    int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto A = [&](int64_t i) { return a_[a0 + static_cast<size_t>(i)]; };
    auto B = [&](int64_t j) { return b_[b0 + static_cast<size_t>(j)]; };
    for (int64_t d = 0; d < max_d; ++d) {
      for (int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const int64_t k1o = offset + k1;
        // v1_ holds the furthest x on each diagonal k = x - y. Taking x from the right neighbour
        // is an insert, taking x + 1 from the left one is a delete.
        int64_t x1 = (k1 == -d || (k1 != d && v1_[k1o - 1] < v1_[k1o + 1])) ? v1_[k1o + 1] : v1_[k1o - 1] + 1;
        int64_t y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) {
          ++x1;
          ++y1;
        }
        v1_[k1o] = x1;
        // A path past the right or bottom edge cannot come back, so later rounds skip the outer
        // diagonals on that side.
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          // Backward positions count from the ends, so backward diagonal k is forward diagonal
          // delta - k. The index can leave the array: n=6, m=1 gives offset 4, length 10 and delta
          // 5, and k1=-1 maps to 10.
          const int64_t k2o = offset + delta - k1;
          if (k2o >= 0 && k2o < length && v2_[k2o] != -1 && x1 >= n - v2_[k2o]) {
            return Split(a0, a1, b0, b1, static_cast<size_t>(x1), static_cast<size_t>(y1));
          }
        }
      }
      for (int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const int64_t k2o = offset + k2;
        int64_t x2 = (k2 == -d || (k2 != d && v2_[k2o - 1] < v2_[k2o + 1])) ? v2_[k2o + 1] : v2_[k2o - 1] + 1;
        int64_t y2 = x2 - k2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) {
          ++x2;
          ++y2;
        }
        v2_[k2o] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const int64_t k1o = offset + delta - k2;
          if (k1o >= 0 && k1o < length && v1_[k1o] != -1) {
            const int64_t x1 = v1_[k1o];
            // Recovers y from the diagonal, as y = x - k with k = k1o - offset.
            const int64_t y1 = offset + x1 - k1o;
            if (x1 >= n - x2) {
              return Split(a0, a1, b0, b1, static_cast<size_t>(x1), static_cast<size_t>(y1));
            }
          }
        }
      }
    }
    // Nothing in common.
    Emit(Op::kDelete, a1 - a0);
    Emit(Op::kInsert, b1 - b0);
  }

  void Split(size_t a0, size_t a1, size_t b0, size_t b1, size_t x, size_t y) {
    Diff(a0, a0 + x, b0, b0 + y);
    Diff(a0 + x, a1, b0 + y, b1);
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<Op>& out_;
  // Shared by all recursion levels. Bisect passes the split point by value and returns straight
  // after Split, so the nested calls may overwrite both arrays.
  std::vector<int64_t> v1_, v2_;
};

struct Hunk {
  size_t from_line = 0;  // 0-based first old line
  size_t to_line = 0;    // 0-based first new line
  size_t from_count = 0;
  size_t to_count = 0;
  std::string body;
};

void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// GNU form: the count is left out when it is 1; an empty range names the line before it.
std::string Range(size_t first, size_t count) {
  if (count == 1) return fmt::format("{}", first + 1);
  // A 0-based index equals the 1-based number of the line before it, so no 1 is added; an
  // insertion into empty text gives "0,0".
  if (count == 0) return fmt::format("{},0", first);
  return fmt::format("{},{}", first + 1, count);
}

}  // namespace

std::vector<Edit> LineEdits(std::string_view before, std::string_view after) {
  std::vector<std::string_view> a = SplitKeepingNewlines(before);
  std::vector<std::string_view> b = SplitKeepingNewlines(after);
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    // emplace leaves a known line's id alone, and the shared map makes ids comparable across both
    // texts: "x", "y", "x" become 0, 1, 0.
    for (std::string_view l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> ia = intern(a);
  std::vector<int> ib = intern(b);
  std::vector<Op> ops;
  ops.reserve(a.size() + b.size());
  Myers(ia, ib, ops).Run();

  std::vector<Edit> edits;
  size_t ai = 0, bi = 0, offset = 0;
  for (size_t i = 0; i < ops.size();) {
    if (ops[i] == Op::kEqual) {
      offset += a[ai].size();
      ++ai;
      ++bi;
      ++i;
      continue;
    }
    Edit e;
    // offset moves only over old lines, so a pure insertion has Start equal to End. Turning
    // "a\nb\n" into "a\nc\n" gives the edit [2, 4) with "c\n".
    e.Start = offset;
    for (; i < ops.size() && ops[i] != Op::kEqual; ++i) {
      if (ops[i] == Op::kDelete) {
        offset += a[ai].size();
        ++ai;
      } else {
        e.New += b[bi];
        ++bi;
      }
    }
    e.End = offset;
    edits.push_back(std::move(e));
  }
  return edits;
}

Result<std::string> ToUnified(std::string_view from, std::string_view to, std::string_view content,
                              const std::vector<Edit>& edits, int context) {
  if (edits.empty()) return std::string();
  if (context < 0) context = 0;
  std::vector<std::string_view> lines = SplitKeepingNewlines(content);
  // Byte offset of each line start, plus the end of the content.
  std::unordered_map<size_t, size_t> line_at;
  size_t pos = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    line_at.emplace(pos, i);
    pos += lines[i].size();
  }
  // Lets an edit start or end at the end of the content, where no line starts.
  line_at.emplace(content.size(), lines.size());

  const size_t ctx = static_cast<size_t>(context);
  std::vector<Hunk> hunks;
  Hunk* h = nullptr;
  size_t last = 0;  // old line after the previous edit
  long shift = 0;   // new line index minus old line index after the previous edit
  size_t prev_end = 0;
  for (const Edit& e : edits) {
    if (e.Start > e.End || e.End > content.size() || e.Start < prev_end) {
      return Failf("diff: invalid edit [{}, {}) of {} bytes", e.Start, e.End, content.size());
    }
    auto s = line_at.find(e.Start);
    auto t = line_at.find(e.End);
    if (s == line_at.end() || t == line_at.end()) {
      return Failf("diff: edit [{}, {}) does not fall on line boundaries", e.Start, e.End);
    }
    prev_end = e.End;
    const size_t start = s->second;
    const size_t end = t->second;
    if (h && start <= last + 2 * ctx) {
      for (size_t i = last; i < start; ++i) {
        AppendLine(h->body, ' ', lines[i]);
        ++h->from_count;
        ++h->to_count;
      }
    } else {
      if (h) {
        for (size_t i = last; i < std::min(lines.size(), last + ctx); ++i) {
          AppendLine(h->body, ' ', lines[i]);
          ++h->from_count;
          ++h->to_count;
        }
      }
      const size_t lead = std::min(ctx, start);
      hunks.push_back(Hunk{});
      // push_back may move the hunks, so the pointer is taken anew each time.
      h = &hunks.back();
      h->from_line = start - lead;
      h->to_line = static_cast<size_t>(static_cast<long>(start - lead) + shift);
      for (size_t i = start - lead; i < start; ++i) {
        AppendLine(h->body, ' ', lines[i]);
        ++h->from_count;
        ++h->to_count;
      }
    }
    for (size_t i = start; i < end; ++i) {
      AppendLine(h->body, '-', lines[i]);
      ++h->from_count;
    }
    std::vector<std::string_view> inserted = SplitKeepingNewlines(e.New);
    for (std::string_view l : inserted) {
      AppendLine(h->body, '+', l);
      ++h->to_count;
    }
    shift += static_cast<long>(inserted.size()) - static_cast<long>(end - start);
    last = end;
  }
  // The last hunk still lacks its trailing context. h is set, since edits is not empty.
  for (size_t i = last; i < std::min(lines.size(), last + ctx); ++i) {
    AppendLine(h->body, ' ', lines[i]);
    ++h->from_count;
    ++h->to_count;
  }

  std::string out = fmt::format("--- {}\n+++ {}\n", from, to);
  for (const Hunk& hk : hunks) {
    out += fmt::format("@@ -{} +{} @@\n", Range(hk.from_line, hk.from_count), Range(hk.to_line, hk.to_count));
    out += hk.body;
  }
  return out;
}

}  // namespace qm::diff
