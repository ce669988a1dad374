// A JSON text read once into a flat list of values that point back into the
// text, for strict decoders that walk a record's fields over it and keep
// some members as their exact raw text. Nothing is copied: the text must
// outlive the document.
//
//   QM_ASSIGN_OR_RETURN(auto doc, json::SpanDoc::Parse(text, 128));
//   for (uint32_t c = doc.FirstChild(0); c != doc.End(0); c = doc.Next(c)) ...
//
// The nesting bound is checked while reading, before any value is built, so
// a frame of a million "[" costs one pass and no deep recursion later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::json {

enum class SpanKind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

struct SpanNode {
  SpanKind kind = SpanKind::kNull;
  bool escaped = false;      // the string has backslash escapes
  bool key_escaped = false;  // the member key has backslash escapes
  uint32_t end = 0;          // index one past this value and everything inside it
  uint32_t count = 0;        // members of an object, elements of an array
  std::string_view text{};   // the value's exact text (strings with their quotes)
  std::string_view key{};    // an object member's key, between the quotes, escapes unresolved
};

// The payload of the error Parse gives when the text nests too deep.
struct NestingError {
  size_t max_depth = 0;
};

class SpanDoc {
 public:
  // One JSON value, nothing after it but white space. Syntax errors are
  // decode.h's (SyntaxError payload); nesting deeper than max_depth fails
  // with a NestingError payload and "json: nesting deeper than N levels".
  static Result<SpanDoc> Parse(std::string_view text, size_t max_depth);
  // The first value of text, for a body that may carry more after it, in
  // one pass: an object or array ends at its closing bracket and nothing
  // after it is read; end is set just past it. Any other first value is
  // read as Parse reads the whole text (end is then text.size()).
  static Result<SpanDoc> ParseFirst(std::string_view text, size_t max_depth, size_t& end);

  const SpanNode& operator[](uint32_t i) const { return nodes_[i]; }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }

  // Children of an array or object: from FirstChild(i) while != End(i), by Next.
  static uint32_t FirstChild(uint32_t i) { return i + 1; }
  uint32_t End(uint32_t i) const { return nodes_[i].end; }
  uint32_t Next(uint32_t child) const { return nodes_[child].end; }

  // Whether an object member's key is exactly key (escapes resolved).
  bool KeyIs(uint32_t member, std::string_view key) const;
  // The last member of an object with exactly this key, or End(obj) (Go
  // keeps the last of repeated keys).
  uint32_t Find(uint32_t obj, std::string_view key) const;
  // A string value's text with escapes resolved; invalid UTF-8 as U+FFFD.
  void StringValue(uint32_t i, std::string& out) const;
  std::string Key(uint32_t member) const;

 private:
  friend struct SpanSink;
  std::vector<SpanNode> nodes_;
};

// Whether text, after leading blanks, begins with a valid object or array
// nesting no deeper than max_depth, read in one pass that stops at its
// closing bracket: what follows is never read. False for anything else
// (a scalar first value, a syntax error, deeper nesting), which callers read
// the long way.
bool FirstContainerValid(std::string_view text, size_t max_depth);

}  // namespace qm::json
