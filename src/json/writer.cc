/*
 * Writes JSON into one string through chained calls, placing commas, line breaks and indentation
 * from a small shared state: the stack of open containers, need_comma_ and after_key_. Values pass
 * through Separate, which settles what must stand before them, and then set need_comma_. The first
 * error is kept and turns later public calls into no-ops until Finish reports it and resets the
 * writer. Raw text is scanned and replayed through the same state, so it takes on the surrounding
 * layout.
 */
#include "json/writer.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/scanner.h"

namespace qm::json {

// Feeds scanned raw text back through the writer, so that raw values are
// compacted or indented like everything around them.
struct Writer::RawSink {
  Writer& w;

  bool BeginObject(const char*) {
    w.BeginObject();
    return true;
  }
  bool EndObject(const char*) {
    w.EndObject();
    return true;
  }
  bool BeginArray(const char*) {
    w.BeginArray();
    return true;
  }
  bool EndArray(const char*) {
    w.EndArray();
    return true;
  }
  // Repeats the layout steps of Writer::Key but not its quoting: body is still escaped, and
  // quoting it again would double its backslashes. The scanner has already checked that a key
  // belongs here.
  bool Key(std::string_view body, bool) {
    if (w.need_comma_) w.out_.push_back(',');
    if (w.pretty_) w.Newline(w.stack_.size());
    w.AppendRawString(body);
    w.out_.push_back(':');
    if (w.pretty_) w.out_.push_back(' ');
    w.after_key_ = true;
    return true;
  }
  bool String(std::string_view body, bool) {
    w.Separate();
    w.AppendRawString(body);
    w.need_comma_ = true;
    return true;
  }
  bool Number(std::string_view text) {
    w.Separate();
    w.out_.append(text);
    w.need_comma_ = true;
    return true;
  }
  bool Lit(detail::Literal, std::string_view text) { return Number(text); }
};

Writer::Writer(const EncodeOptions& opts)
    : escape_html_(opts.escape_html),
      pretty_(opts.multiline || !opts.prefix.empty() || !opts.indent.empty()),
      trailing_newline_(opts.trailing_newline),
      newline_("\n" + opts.prefix),
      indent_(opts.indent) {}

void Writer::SetError(Error e) {
  // Keeps the first error, as later ones may only follow from it.
  if (!err_) err_ = std::move(e);
}

void Writer::Newline(size_t depth) {
  out_ += newline_;
  for (size_t i = 0; i < depth; ++i) out_ += indent_;
}

// Writes what goes before a value: nothing after a key, else a comma after
// an earlier element and the line break of indented output.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level need_comma_ means that a value has already been written.
  if (stack_.empty()) {
    if (need_comma_) SetError(Error::New("json: writer: more than one top-level value"));
    return;
  }
  if (stack_.back() == '{') {
    // The caller goes on appending after this, which does no harm: Finish discards the output once
    // an error is set.
    SetError(Error::New("json: writer: object member without a key"));
  }
  if (need_comma_) out_.push_back(',');
  if (pretty_) Newline(stack_.size());
}

Writer& Writer::BeginObject() {
  if (err_) return *this;
  Separate();
  out_.push_back('{');
  stack_.push_back('{');
  // Nothing has been written inside yet, so the first member gets no comma and an immediate
  // EndObject gives "{}" on one line.
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  if (err_) return *this;
  // after_key_ here means the last key still waits for its value.
  if (stack_.empty() || stack_.back() != '{' || after_key_) {
    SetError(Error::New("json: writer: EndObject without an open object"));
    return *this;
  }
  // Popped before the line break, so that the closing brace lines up with the line that opened the
  // object, one level less than its members.
  stack_.pop_back();
  if (pretty_ && need_comma_) Newline(stack_.size());
  out_.push_back('}');
  // The closed object is now a finished value of whatever encloses it.
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (err_) return *this;
  Separate();
  out_.push_back('[');
  stack_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  if (err_) return *this;
  // No check of after_key_ is needed: only an object's key sets it, and opening an array clears it
  // through Separate.
  if (stack_.empty() || stack_.back() != '[') {
    SetError(Error::New("json: writer: EndArray without an open array"));
    return *this;
  }
  stack_.pop_back();
  if (pretty_ && need_comma_) Newline(stack_.size());
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != '{' || after_key_) {
    SetError(Error::New("json: writer: key outside an object"));
    return *this;
  }
  if (need_comma_) out_.push_back(',');
  if (pretty_) Newline(stack_.size());
  AppendQuoted(out_, key, escape_html_);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  // The next Separate uses this up, so that the value follows the colon directly.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (err_) return *this;
  Separate();
  AppendQuoted(out_, s, escape_html_);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  if (err_) return *this;
  Separate();
  // The longest int64_t takes 20 characters with its sign. to_chars adds no terminator, so the
  // length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  if (err_) return *this;
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  need_comma_ = true;
  return *this;
}

Writer& Writer::Double(double v) {
  if (err_) return *this;
  Separate();
  if (auto r = AppendDouble(out_, v); !r) SetError(std::move(r).error());
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (err_) return *this;
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  if (err_) return *this;
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// A string token of raw text, copied as it stands except for the escapes Go's
// Compact adds when HTML escaping is on.
void Writer::AppendRawString(std::string_view body) {
  out_.push_back('"');
  if (!escape_html_) {
    out_.append(body);
  } else {
    // Start of the bytes not yet copied; unchanged stretches are appended in one go.
    size_t run = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      const auto c = static_cast<unsigned char>(body[i]);
      if (c == '<' || c == '>' || c == '&') {
        out_.append(body, run, i - run);
        const char esc[6] = {'\\', 'u', '0', '0', static_cast<char>('0' + (c >> 4)), "0123456789abcdef"[c & 0xF]};
        out_.append(esc, 6);
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; setting the lowest bit lets one
        // comparison match both.
        run = i + 1;
      } else if (c == 0xE2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(body[i + 2]) | 1) == 0xA9) {
        out_.append(body, run, i - run);
        out_.append(static_cast<unsigned char>(body[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        // Together with the loop's own step this passes all three bytes.
        i += 2;
        run = i + 1;
      }
    }
    out_.append(body, run, body.size() - run);
  }
  out_.push_back('"');
}

Writer& Writer::Raw(std::string_view text) {
  if (err_) return *this;
  if (text.empty()) return Null();
  // Taken before the sink writes any comma or line break, so a syntax error can drop everything
  // this call added. Containers left on stack_ do not matter, as the error blocks further writing
  // until Reset.
  const size_t mark = out_.size();
  RawSink sink{*this};
  const detail::ScanResult r = detail::Scan(text, sink);
  // An error the writer itself raised during the replay comes first.
  if (r.status != detail::ScanStatus::kOk && !err_) {
    out_.resize(mark);
    SetError(WrapMessage(Error::Typed(SyntaxError{r.msg, r.offset}, r.msg),
                         "json: error calling MarshalJSON for type json.RawMessage"));
  }
  return *this;
}

// Without indentation the text is appended unscanned, so the caller must pass exactly one valid
// value, already compact and escaped as wanted. Indented output needs the layout redone and goes
// through Raw, which also checks the syntax.
Writer& Writer::Encoded(std::string_view text) {
  if (err_) return *this;
  if (text.empty()) return Null();
  if (pretty_) return Raw(text);
  Separate();
  out_.append(text);
  need_comma_ = true;
  return *this;
}

// Walks the tree recursively through the public calls, so its depth on the call stack is the
// tree's. Members come in the container's own order: sorted by key for json, as inserted for
// ordered_json.
template <class J>
void Writer::EncodeTree(const J& v) {
  if (err_) return;
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: Null(); break;
    case value_t::object:
      BeginObject();
      for (const auto& [k, member] : *v.template get_ptr<const typename J::object_t*>()) {
        Key(k);
        EncodeTree(member);
      }
      EndObject();
      break;
    case value_t::array:
      BeginArray();
      for (const auto& e : *v.template get_ptr<const typename J::array_t*>()) EncodeTree(e);
      EndArray();
      break;
    case value_t::string: String(*v.template get_ptr<const typename J::string_t*>()); break;
    case value_t::boolean: Bool(*v.template get_ptr<const typename J::boolean_t*>()); break;
    case value_t::number_integer: Int(*v.template get_ptr<const typename J::number_integer_t*>()); break;
    case value_t::number_unsigned: Uint(*v.template get_ptr<const typename J::number_unsigned_t*>()); break;
    case value_t::number_float: Double(*v.template get_ptr<const typename J::number_float_t*>()); break;
    // JSON has no binary type; a binary node is accepted only where it carries raw JSON text.
    case value_t::binary:
      if (IsRaw(v)) {
        Raw(RawText(v));
      } else {
        SetError(Error::New("json: unsupported type: binary"));
      }
      break;
    case value_t::discarded: SetError(Error::New("json: unsupported value: discarded")); break;
  }
}

Writer& Writer::Value(const nlohmann::json& v) {
  EncodeTree(v);
  return *this;
}

Writer& Writer::Value(const nlohmann::ordered_json& v) {
  EncodeTree(v);
  return *this;
}

Result<std::string> Writer::Finish() && {
  // Comes before the other checks, since an error can leave containers open. The error is copied
  // out because Reset clears it.
  if (err_) {
    Error e = err_;
    Reset();
    return qm::Fail(std::move(e));
  }
  if (!stack_.empty() || after_key_) {
    Reset();
    return qm::Fail(Error::New("json: writer: unfinished value"));
  }
  // With no container open, need_comma_ is set exactly when a top-level value is complete.
  if (!need_comma_) {
    Reset();
    return qm::Fail(Error::New("json: writer: no value written"));
  }
  if (trailing_newline_) out_.push_back('\n');
  std::string s = std::move(out_);
  Reset();
  return s;
}

// Clears the output and the state but keeps the options, so the writer can start on a new value.
// The explicit clear also gives out_ a known state after Finish has moved from it.
void Writer::Reset() {
  out_.clear();
  stack_.clear();
  need_comma_ = false;
  after_key_ = false;
  err_ = Error();
}

}  // namespace qm::json
