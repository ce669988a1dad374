/*
 * Turns the scanner's token events into a flat list of values in document order, and looks members
 * up in that list. A node is appended when its value starts; a container's text and end index are
 * completed at its closing bracket, so a subtree takes up consecutive nodes and end skips it
 * whole. The scanner reports any refusal by a sink only as kStopped, so the entry points read the
 * sink's own flags to tell nesting past the bound from a wanted early stop.
 */
#include "json/span.h"

#include <fmt/format.h>

#include "json/decode.h"
#include "json/scanner.h"

namespace qm::json {

struct SpanSink {
  std::vector<SpanNode>& nodes;
  size_t max_depth;
  std::vector<uint32_t> open{};  // containers not yet closed
  // The latest key read. Add puts it on the member's node as soon as the value starts, before keys
  // nested in that value overwrite it.
  std::string_view key{};
  bool key_escaped = false;
  bool too_deep = false;
  bool stop_at_top = false;        // stop once the outermost container closes
  const char* top_end = nullptr;   // ... just past its closing bracket

  SpanNode& Add(SpanKind kind, std::string_view text) {
    // The parent is counted before emplace_back, which may move the nodes; it is reached by index
    // because references do not survive that.
    if (!open.empty()) ++nodes[open.back()].count;
    SpanNode& n = nodes.emplace_back();
    n.kind = kind;
    n.text = text;
    // Array elements get no key: the one held here may be left over from an enclosing object.
    if (!open.empty() && nodes[open.back()].kind == SpanKind::kObject) {
      n.key = key;
      n.key_escaped = key_escaped;
    }
    // One past the node itself, which is final for a scalar; Finish sets it again for a container.
    n.end = static_cast<uint32_t>(nodes.size());
    return n;
  }
  bool Begin(SpanKind kind, const char* at) {
    // With max_depth 4, four containers may be open and the fifth bracket is refused before a node
    // is made for it.
    if (open.size() >= max_depth) {
      too_deep = true;
      return false;
    }
    // Empty for now: only the start is known, and Finish measures the length from it.
    Add(kind, std::string_view(at, 0));
    open.push_back(static_cast<uint32_t>(nodes.size() - 1));
    return true;
  }
  bool Finish(const char* after) {
    SpanNode& n = nodes[open.back()];
    n.text = std::string_view(n.text.data(), static_cast<size_t>(after - n.text.data()));
    n.end = static_cast<uint32_t>(nodes.size());
    open.pop_back();
    if (stop_at_top && open.empty()) {
      top_end = after;
      // Refusing here ends the scan although nothing is wrong; top_end being set marks it as
      // success.
      return false;
    }
    return true;
  }
  bool BeginObject(const char* at) { return Begin(SpanKind::kObject, at); }
  bool EndObject(const char* after) { return Finish(after); }
  bool BeginArray(const char* at) { return Begin(SpanKind::kArray, at); }
  bool EndArray(const char* after) { return Finish(after); }
  bool Key(std::string_view body, bool escaped) {
    key = body;
    key_escaped = escaped;
    return true;
  }
  bool String(std::string_view body, bool escaped) {
    // The body lies between its quotes in the text, so one byte more on each side takes them in.
    Add(SpanKind::kString, std::string_view(body.data() - 1, body.size() + 2)).escaped = escaped;
    return true;
  }
  bool Number(std::string_view text) {
    Add(SpanKind::kNumber, text);
    return true;
  }
  bool Lit(detail::Literal kind, std::string_view text) {
    Add(kind == detail::Literal::kNull    ? SpanKind::kNull
        : kind == detail::Literal::kTrue ? SpanKind::kTrue
                                         : SpanKind::kFalse,
        text);
    return true;
  }
};

Result<SpanDoc> SpanDoc::Parse(std::string_view text, size_t max_depth) {
  SpanDoc doc;
  doc.nodes_.reserve(64);
  SpanSink sink{doc.nodes_, max_depth};
  const detail::ScanResult r = detail::Scan(text, sink);
  // Checked before the status: a refused bracket gives kStopped with an empty message, which would
  // otherwise become a blank syntax error.
  if (sink.too_deep) {
    return qm::Fail(Error::Typed(NestingError{max_depth}, fmt::format("json: nesting deeper than {} levels", max_depth)));
  }
  if (r.status != detail::ScanStatus::kOk) return qm::Fail(Error::Typed(SyntaxError{r.msg, r.offset}, r.msg));
  return doc;
}

Result<SpanDoc> SpanDoc::ParseFirst(std::string_view text, size_t max_depth, size_t& end) {
  SpanDoc doc;
  doc.nodes_.reserve(64);
  SpanSink sink{doc.nodes_, max_depth};
  sink.stop_at_top = true;
  const detail::ScanResult r = detail::Scan(text, sink);
  if (sink.too_deep) {
    return qm::Fail(Error::Typed(NestingError{max_depth}, fmt::format("json: nesting deeper than {} levels", max_depth)));
  }
  if (r.status == detail::ScanStatus::kStopped && sink.top_end) {
    end = static_cast<size_t>(sink.top_end - text.data());
    return doc;
  }
  if (r.status != detail::ScanStatus::kOk) return qm::Fail(Error::Typed(SyntaxError{r.msg, r.offset}, r.msg));
  // A scalar was scanned through to the end, trailing blanks included: "12 " gives 3. On failure
  // end is left as it was.
  end = text.size();
  return doc;
}

namespace {

// Depth only: nothing is kept of the values.
struct firstContainerSink {
  size_t max_depth;
  size_t depth = 0;
  bool closed = false;
  bool Begin() { return ++depth <= max_depth; }
  bool Finish() {
    // The scanner pairs the brackets, so depth is at least 1 here.
    if (--depth > 0) return true;
    closed = true;
    return false;
  }
  bool BeginObject(const char*) { return Begin(); }
  bool EndObject(const char*) { return Finish(); }
  bool BeginArray(const char*) { return Begin(); }
  bool EndArray(const char*) { return Finish(); }
  bool Key(std::string_view, bool) { return true; }
  bool String(std::string_view, bool) { return true; }
  bool Number(std::string_view) { return true; }
  bool Lit(detail::Literal, std::string_view) { return true; }
};

}  // namespace

bool FirstContainerValid(std::string_view text, size_t max_depth) {
  const size_t lead = text.find_first_not_of(" \t\r\n");
  if (lead == std::string_view::npos || (text[lead] != '{' && text[lead] != '[')) return false;
  firstContainerSink sink{max_depth};
  const detail::ScanResult r = detail::Scan(text, sink);
  // kStopped alone is not enough, since Begin also stops the scan when the nesting is too deep;
  // only Finish sets closed.
  return r.status == detail::ScanStatus::kStopped && sink.closed;
}

bool SpanDoc::KeyIs(uint32_t member, std::string_view key) const {
  const SpanNode& n = nodes_[member];
  if (!n.key_escaped) return n.key == key;
  std::string k;
  detail::Unquote(n.key, k);
  return k == key;
}

uint32_t SpanDoc::Find(uint32_t obj, std::string_view key) const {
  // End(obj) stands for no match. It can also be the index of a node after the object, so callers
  // must compare before using it.
  uint32_t found = End(obj);
  for (uint32_t c = FirstChild(obj); c != End(obj); c = Next(c)) {
    if (KeyIs(c, key)) found = c;
  }
  return found;
}

void SpanDoc::StringValue(uint32_t i, std::string& out) const {
  const std::string_view t = nodes_[i].text;
  // Drops the quotes that the node's text keeps, so i must be a string node.
  detail::Unquote(t.substr(1, t.size() - 2), out);
}

std::string SpanDoc::Key(uint32_t member) const {
  std::string k;
  detail::Unquote(nodes_[member].key, k);
  return k;
}

}  // namespace qm::json
