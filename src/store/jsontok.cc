/*
 * Finds token and value boundaries in JSON text without building values. Next passes numbers and
 * words on to Other, while WalkValue pulls tokens from Next and tracks open containers on a stack
 * of its own. Input that stops short is reported apart from bad syntax, so a caller can tell a
 * value that may still be completed from one that cannot.
 */
#include "store/jsontok.h"

#include <vector>

#include "text/quote.h"

namespace qm::store::jsontok {
namespace {

std::string_view DelimText(Kind k) {
  switch (k) {
    case Kind::BeginObject: return "{";
    case Kind::EndObject: return "}";
    case Kind::BeginArray: return "[";
    case Kind::EndArray: return "]";
    case Kind::Colon: return ":";
    case Kind::Comma: return ",";
    default: return "";
  }
}

WalkResult Malformed(std::string msg) { return {Walk::Malformed, Error::New(std::move(msg))}; }

}  // namespace

// Next calls this with pos_ still at b. Numbers are only delimited here, as a run of number
// characters; their grammar is not checked.
Token Tokenizer::Other(size_t b) {
  const char c = in_[b];
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t p = pos_;
    while (p < in_.size() && (in_[p] == '-' || in_[p] == '+' || in_[p] == '.' || in_[p] == 'e' || in_[p] == 'E' ||
                              (in_[p] >= '0' && in_[p] <= '9'))) {
      ++p;
    }
    pos_ = p;
    // A number that reaches the end of input may go on in bytes not read yet.
    return {p == in_.size() ? Kind::End : Kind::Number, b, p};
  }
  if (c >= 'a' && c <= 'z') {
    size_t p = pos_;
    while (p < in_.size() && in_[p] >= 'a' && in_[p] <= 'z') ++p;
    std::string_view word = in_.substr(b, p - b);
    pos_ = p;
    // At the end of input "tru" gives End, since more bytes may complete it, while "tru," gives
    // Bad. A whole "true" is a Literal even there.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (word == lit) return {Kind::Literal, b, p};
      if (p == in_.size() && lit.starts_with(word)) return {Kind::End, b, p};
    }
    return {Kind::Bad, b, p};
  }
  // pos_ stays on the byte, so another call to Next gives the same Bad token.
  return {Kind::Bad, b, b + 1};
}

// On Ok the tokenizer stands right behind the value, because no token is read past its end; the
// next value of a stream can be read from there.
WalkResult WalkValue(Tokenizer& tz, Token t, const std::function<Result<>()>& on_array_item) {
  struct Frame {
    bool array;
    bool first;
  };
  std::vector<Frame> stack;
  bool want_value = true;  // t starts a value
  for (;;) {
    if (want_value) {
      switch (t.kind) {
        case Kind::BeginArray:
        case Kind::BeginObject:
          // Tested before the push, so kMaxDepth open containers pass and one more is refused.
          if (stack.size() >= kMaxDepth) return Malformed("exceeded max depth");
          stack.push_back({t.kind == Kind::BeginArray, true});
          break;
        case Kind::String:
        case Kind::Number:
        case Kind::Literal:
          if (stack.empty()) return {};
          break;
        case Kind::End: return {Walk::Truncated, Error::New("unexpected end of JSON input")};
        case Kind::Bad: return Malformed("invalid character in JSON input");
        default: return Malformed("unexpected JSON delimiter " + text::Quote(DelimText(t.kind)));
      }
      want_value = false;
    }
    // Inside a container: its next element or its end.
    Frame& top = stack.back();
    t = tz.Next();
    if (t.kind == Kind::End) return {Walk::Truncated, Error::New("unexpected end of JSON input")};
    if (t.kind == (top.array ? Kind::EndArray : Kind::EndObject)) {
      stack.pop_back();
      if (stack.empty()) return {};
      // The closed container was itself an element, so the loop goes on with its parent, looking
      // for a comma or an end.
      continue;
    }
    if (!top.first) {
      if (t.kind != Kind::Comma) return Malformed(top.array ? "array is not terminated" : "object is not terminated");
      // A closing bracket after this comma is not taken as an end: "[1,]" fails above as an
      // unexpected delimiter, and "{"a":1,}" fails at the key check.
      t = tz.Next();
      if (t.kind == Kind::End) return {Walk::Truncated, Error::New("unexpected end of JSON input")};
    }
    top.first = false;
    if (top.array) {
      // Runs before the element's own token is checked. For "[1,[2,3]]" it is called four times:
      // for 1, the inner array, 2 and 3.
      if (on_array_item) {
        if (auto r = on_array_item(); !r) return {Walk::Refused, r.error()};
      }
    } else {
      if (t.kind != Kind::String) return Malformed("object key must be a string");
      t = tz.Next();
      if (t.kind == Kind::End) return {Walk::Truncated, Error::New("unexpected end of JSON input")};
      if (t.kind != Kind::Colon) return Malformed("object is not terminated");
      t = tz.Next();
    }
    want_value = true;
  }
}

}  // namespace qm::store::jsontok
