/*
 * Turns the JSON text of a protocol method's params or result into a typed record, checks it, and
 * writes records back as JSON, driven by type tables instead of code per message. Decoding runs in
 * a fixed order: size and syntax, required keys and nulls over the parsed text, strict decoding
 * into the record, then field rules and the types' own checks. The required keys must be checked
 * on the text, because a decoded record no longer tells a missing key from a zero value. Values
 * travel as untyped pointers, so the table passed along must describe the very object pointed to.
 */
#include "extension/protocol/decode.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "json/encode.h"
#include "json/span.h"
#include "json/writer.h"
#include "extension/protocol/schema_internal.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::extension::protocol {
namespace {

using json::SpanDoc;
using json::SpanKind;

// Marks the lack of a node: a null treated as an object without members, or a member not looked up
// for that reason. It must not be used as an index into the document.
constexpr uint32_t kNone = UINT32_MAX;

// Gives the error the ValidationFailure type, which sets findings about the input apart from the
// plain errors for wrong types or methods.
Error Finding(std::string msg) { return Error::Typed(ValidationFailure{}, std::move(msg)); }

// Appends a path step for the life of the object.
class PathStep {
 public:
  // Remembers the length before appending, so the path grows from "params" to "params.items" and
  // "params.items[2]" in one string and shrinks back again.
  PathStep(std::string& path, std::string_view key) : path_(path), len_(path.size()) {
    path_ += '.';
    path_ += key;
  }
  PathStep(std::string& path, size_t index) : path_(path), len_(path.size()) { fmt::format_to(std::back_inserter(path_), "[{}]", index); }
  // Runs on early returns too. It only cuts the tail, so steps must end in the reverse order of
  // their creation, as nested scopes ensure.
  ~PathStep() { path_.resize(len_); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  std::string& path_;
  size_t len_;
};

// ---- Required keys and null, over the parsed text -------------------------

struct RequiredWalk {
  const SpanDoc& doc;
  std::string path = "params";

  // obj is an object node, or kNone for null (an object without members).
  Result<> Object(uint32_t obj, const TypeInfo& rec) {
    // Goes through the record's fields, not the text's members, so the first problem in table
    // order is the one reported. Keys the record lacks go unseen here and are refused by the
    // strict decoding.
    for (const FieldInfo& f : rec.fields) {
      const uint32_t m = obj == kNone ? kNone : doc.Find(obj, f.key);
      // The test for kNone comes first so that End is not asked about a null object, which has no
      // node.
      if (m == kNone || m == doc.End(obj)) {
        if (f.optional) continue;
        return qm::Fail(Finding(fmt::format("{}.{} is required", path, f.key)));
      }
      if (doc[m].kind == SpanKind::kNull) {
        // Optional covers a missing key alone: an explicit null in an optional field is still
        // refused unless the field is also nullable.
        if (!f.nullable) return qm::Fail(Finding(fmt::format("{}.{} must not be null", path, f.key)));
        continue;
      }
      // The step is added after the checks above, whose messages append the key themselves.
      PathStep step(path, f.key);
      QM_TRY(Nested(m, f.type()));
    }
    return Ok();
  }

  // Looks through optional layers, then descends into lists and records, the kinds that can
  // contain required keys.
  Result<> Nested(uint32_t node, const TypeInfo& type) {
    const TypeInfo* t = &type;
    while (t->kind == Kind::kOptional) t = &t->elem();
    switch (t->kind) {
      case Kind::kList: {
        if (doc[node].kind != SpanKind::kArray) return Ok();  // the strict decoding reports it
        const TypeInfo& elem = t->elem();
        size_t i = 0;
        for (uint32_t c = SpanDoc::FirstChild(node); c != doc.End(node); c = doc.Next(c), ++i) {
          PathStep step(path, i);
          QM_TRY(Nested(c, elem));
        }
        return Ok();
      }
      case Kind::kRecord:
        // Reached for a null inside a list of records. It passes if all the record's fields are
        // optional; otherwise the first required one is reported, for example as
        // "params.items[0].name is required".
        if (doc[node].kind == SpanKind::kNull) return Object(kNone, *t);
        if (doc[node].kind != SpanKind::kObject) return qm::Fail(Finding(path + " must be a JSON object"));
        return Object(node, *t);
      default: return Ok();  // raw text was checked when read; scalars by the decoding
    }
  }
};

// ---- Strict decoding into the record ----------------------------------------

struct StrictDecode {
  const SpanDoc& doc;
  std::string scratch{};

  template <class Int>
  static bool ParseInt(std::string_view text, Int& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "12" is accepted, while "1.5" and "1e3" stop early and
    // fail. A number out of the type's range fails by its error code.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  }

  // Writes one node into the object at out and returns false at the first mismatch, which may
  // leave the object partly filled. A null leaves scalars and records as they were constructed and
  // empties optionals, lists and maps. The text's nulls were judged by the required walk before
  // this runs.
  bool Value(uint32_t node, const TypeInfo& t, void* out) {
    const json::SpanNode& n = doc[node];
    const bool null = n.kind == SpanKind::kNull;
    switch (t.kind) {
      case Kind::kString:
      case Kind::kEnum:
        if (null) return true;
        if (n.kind != SpanKind::kString) return false;
        doc.StringValue(node, *static_cast<std::string*>(out));
        return true;
      case Kind::kBool:
        if (null) return true;
        if (n.kind != SpanKind::kTrue && n.kind != SpanKind::kFalse) return false;
        *static_cast<bool*>(out) = n.kind == SpanKind::kTrue;
        return true;
      case Kind::kInt: return null || (n.kind == SpanKind::kNumber && ParseInt(n.text, *static_cast<int64_t*>(out)));
      case Kind::kUint: return null || (n.kind == SpanKind::kNumber && ParseInt(n.text, *static_cast<uint64_t*>(out)));
      case Kind::kDouble: {
        if (null) return true;
        if (n.kind != SpanKind::kNumber) return false;
        const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), *static_cast<double*>(out));
        // The node is already known to be a number, so the error code is enough; 1e999 is out of
        // range and fails.
        return r.ec == std::errc();
      }
      // Keeps the node's text unread, whatever its kind, so null gets no special treatment here.
      case Kind::kRaw: static_cast<RawJSON*>(out)->Text.assign(n.text); return true;
      case Kind::kOptional:
        if (null) {
          t.resize(out, 0);
          return true;
        }
        // An optional is handled as a container of zero or one elements. It is sized first, so
        // that there is an element for the value to be written into.
        t.resize(out, 1);
        return Value(node, t.elem(), t.at(out, 0));
      case Kind::kList: {
        if (null) {
          t.resize(out, 0);
          return true;
        }
        if (n.kind != SpanKind::kArray) return false;
        // Sized once before the loop, so each child has its element and none moves while it is
        // being filled.
        t.resize(out, n.count);
        const TypeInfo& elem = t.elem();
        size_t i = 0;
        for (uint32_t c = SpanDoc::FirstChild(node); c != doc.End(node); c = doc.Next(c), ++i) {
          if (!Value(c, elem, t.at(out, i))) return false;
        }
        return true;
      }
      case Kind::kStringMap: {
        auto& m = *static_cast<std::map<std::string, std::string>*>(out);
        if (null) {
          m.clear();
          return true;
        }
        if (n.kind != SpanKind::kObject) return false;
        for (uint32_t c = SpanDoc::FirstChild(node); c != doc.End(node); c = doc.Next(c)) {
          // The entry is created before the null test, so a null value leaves the key in the map
          // with an empty string instead of dropping it.
          std::string& v = m[doc.Key(c)];
          if (doc[c].kind == SpanKind::kNull) continue;
          if (doc[c].kind != SpanKind::kString) return false;
          doc.StringValue(c, v);
        }
        return true;
      }
      case Kind::kRawMap: {
        auto& m = *static_cast<std::map<std::string, RawJSON>*>(out);
        if (null) {
          m.clear();
          return true;
        }
        if (n.kind != SpanKind::kObject) return false;
        for (uint32_t c = SpanDoc::FirstChild(node); c != doc.End(node); c = doc.Next(c)) {
          // Values are copied as text without looking at their kind, nulls included.
          m[doc.Key(c)].Text.assign(doc[c].text);
        }
        return true;
      }
      case Kind::kRecord: {
        if (null) return true;
        if (n.kind != SpanKind::kObject) return false;
        // Goes through the members of the text, the opposite direction to the required walk; that
        // is how unknown keys are found. Fields without a member keep the value the record was
        // made with.
        for (uint32_t c = SpanDoc::FirstChild(node); c != doc.End(node); c = doc.Next(c)) {
          const FieldInfo* field = nullptr;
          for (const FieldInfo& f : t.fields) {
            if (doc.KeyIs(c, f.key)) {
              field = &f;
              break;
            }
          }
          if (!field) return false;  // a key the record lacks
          if (!Value(c, field->type(), field->member(out))) return false;
        }
        return true;
      }
    }
    return false;
  }
};

// ---- Field rules and own checks on the decoded record -----------------------

bool IsZero(const void* v, const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kEnum: return static_cast<const std::string*>(v)->empty();
    case Kind::kBool: return !*static_cast<const bool*>(v);
    case Kind::kInt: return *static_cast<const int64_t*>(v) == 0;
    case Kind::kUint: return *static_cast<const uint64_t*>(v) == 0;
    case Kind::kDouble: return *static_cast<const double*>(v) == 0;
    case Kind::kRaw: return static_cast<const RawJSON*>(v)->empty();
    case Kind::kList:
    // An optional is zero when it is absent. One that is present and holds 0 or an empty string is
    // not zero, so it is still written and checked.
    case Kind::kOptional: return t.size(v) == 0;
    case Kind::kStringMap: return static_cast<const std::map<std::string, std::string>*>(v)->empty();
    case Kind::kRawMap: return static_cast<const std::map<std::string, RawJSON>*>(v)->empty();
    // A record held by value is never zero, so marking such a field optional does not leave it out
    // of the written text.
    case Kind::kRecord: return false;
  }
  return false;
}

double NumericValue(const void* v, const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kInt: return static_cast<double>(*static_cast<const int64_t*>(v));
    case Kind::kUint: return static_cast<double>(*static_cast<const uint64_t*>(v));
    case Kind::kDouble: return *static_cast<const double*>(v);
    default: return 0;
  }
}

bool IsSha256Hex(std::string_view s) {
  // Upper-case digits are refused, so a digest has a single accepted spelling.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Applies the field's comma-separated rules from left to right and returns the first failure. It
// expects the path to include the field's key already.
Result<> ValidateTag(const void* v, const FieldInfo& f, const TypeInfo& type, const std::string& path) {
  if (f.rules.empty()) return Ok();
  // An optional field at its zero value skips all rules: with "min=1" an optional 0 passes, while
  // a required 0 is below the minimum.
  if (f.optional && IsZero(v, type)) return Ok();
  const TypeInfo* t = &type;
  while (t->kind == Kind::kOptional) {
    // An empty optional has no value to check, even where the field itself is not marked optional.
    if (t->size(v) == 0) return Ok();
    v = t->at(const_cast<void*>(v), 0);
    t = &t->elem();
  }
  const bool text = t->kind == Kind::kString || t->kind == Kind::kEnum;
  std::string_view rules = f.rules;
  while (!rules.empty()) {
    const size_t comma = rules.find(',');
    const std::string_view rule = rules.substr(0, comma);
    // For "nonempty,max=10" the first round takes "nonempty" and leaves "max=10"; the second finds
    // no comma, takes the rest and leaves an empty view, which ends the loop.
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (rule == "nonempty") {
      if (text && text::TrimSpace(*static_cast<const std::string*>(v)).empty()) {
        return qm::Fail(Finding(path + " must be non-empty"));
      }
    } else if (rule.starts_with("min=") || rule.starts_with("max=")) {
      double bound = 0;
      const std::string_view n = rule.substr(4);
      // A bound that cannot be read counts as 0.
      if (auto r = std::from_chars(n.data(), n.data() + n.size(), bound); r.ec != std::errc()) bound = 0;
      const double value = NumericValue(v, *t);
      // The second letter tells "min=" from "max=". A value equal to the bound passes in both
      // cases.
      if (rule[1] == 'i' && value < bound) return qm::Fail(Finding(path + " is below its minimum"));
      if (rule[1] == 'a' && value > bound) return qm::Fail(Finding(path + " exceeds its maximum"));
    } else if (rule == "sha256") {
      if (!text || !IsSha256Hex(*static_cast<const std::string*>(v))) {
        return qm::Fail(Finding(path + " must be a lowercase SHA-256 hex value"));
      }
    }
  }
  return Ok();
}

// The own check of a value that has one (through a present optional).
Result<> OwnCheck(const void* v, const TypeInfo& type) {
  // Follows present optionals down to the value and calls its check if it is a record that has
  // one. The message comes back without a path, so the callers put it in front.
  const TypeInfo* t = &type;
  while (t->kind == Kind::kOptional) {
    if (t->size(v) == 0) return Ok();
    v = t->at(const_cast<void*>(v), 0);
    t = &t->elem();
  }
  if (t->kind != Kind::kRecord || !t->validate) return Ok();
  return t->validate(v);
}

// Shared by the parser's depth error and the walk over the record, so both report the limit in the
// same words.
Error NestTooDeep() { return Finding(fmt::format("params nest deeper than {} levels", kMaxNestingDepth)); }

// Checks a value after everything inside it, lending the path to each step and getting it back
// unchanged. List elements and record fields add to the depth; optional layers do not. The
// optional argument matters for enums alone.
Result<> ValidateValue(const void* v, const TypeInfo& t, std::string& path, bool optional, size_t depth) {
  if (depth > kMaxNestingDepth) return qm::Fail(NestTooDeep());
  switch (t.kind) {
    case Kind::kOptional:
      if (t.size(v) == 0) return Ok();
      // Passes false, so an enum inside a present optional may not be empty just because its field
      // can be left out.
      return ValidateValue(t.at(const_cast<void*>(v), 0), t.elem(), path, false, depth);
    case Kind::kRaw: {
      const std::string& text = static_cast<const RawJSON*>(v)->Text;
      // Blank text passes as no value. Other text is parsed here because validateDecoded accepts a
      // record as it stands, whether or not its text came through the decoder.
      if (!text::TrimSpace(text).empty() && !json::Valid(text)) return qm::Fail(Finding(path + " must contain valid JSON"));
      return Ok();
    }
    case Kind::kEnum: {
      const std::string& s = *static_cast<const std::string*>(v);
      if (s.empty() && optional) return Ok();
      const std::vector<std::string>* allowed = EnumValues(t.name);
      // A type name without a list of values is refused like a value that is not in the list.
      if (allowed && std::find(allowed->begin(), allowed->end(), s) != allowed->end()) return Ok();
      return qm::Fail(Finding(fmt::format("{} has invalid enum value {}", path, text::Quote(s))));
    }
    case Kind::kList: {
      const TypeInfo& elem = t.elem();
      const size_t n = t.size(v);
      for (size_t i = 0; i < n; ++i) {
        const void* e = t.at(const_cast<void*>(v), i);
        {
          // The inner block ends this step before the own check below, whose message adds the
          // index itself; otherwise the index would appear twice.
          PathStep step(path, i);
          QM_TRY(ValidateValue(e, elem, path, false, depth + 1));
        }
        // Runs after the element's fields have passed, so an own check can rely on them.
        if (auto r = OwnCheck(e, elem); !r) {
          return qm::Fail(Finding(fmt::format("{}[{}]: {}", path, i, r.error().Message())));
        }
      }
      return Ok();
    }
    case Kind::kRecord:
      for (const FieldInfo& f : t.fields) {
        const void* fv = f.Of(v);
        const TypeInfo& ft = f.type();
        PathStep step(path, f.key);
        // The order is the value's contents, then the field's rules, then the type's own check.
        // The step is still open for all three, so their messages use the path as it is.
        QM_TRY(ValidateValue(fv, ft, path, f.optional, depth + 1));
        QM_TRY(ValidateTag(fv, f, ft, path));
        if (auto r = OwnCheck(fv, ft); !r) return qm::Fail(Finding(path + ": " + r.error().Message()));
      }
      return Ok();
    default: return Ok();
  }
}

// ---- Writing ----------------------------------------------------------------

bool EncodeValue(json::Writer& w, const void* v, const TypeInfo& t, size_t depth) {
  // False means that the depth limit was passed. The writer then holds unfinished text, which
  // EncodeRecord drops.
  if (depth > kMaxNestingDepth) return false;
  switch (t.kind) {
    case Kind::kString:
    case Kind::kEnum: w.String(*static_cast<const std::string*>(v)); return true;
    case Kind::kBool: w.Bool(*static_cast<const bool*>(v)); return true;
    case Kind::kInt: w.Int(*static_cast<const int64_t*>(v)); return true;
    case Kind::kUint: w.Uint(*static_cast<const uint64_t*>(v)); return true;
    case Kind::kDouble: w.Double(*static_cast<const double*>(v)); return true;
    case Kind::kRaw: {
      const auto* raw = static_cast<const RawJSON*>(v);
      raw->Encoded ? w.Encoded(raw->Text) : w.Raw(raw->Text);
      return true;
    }
    case Kind::kOptional:
      if (t.size(v) == 0) {
        w.Null();
        return true;
      }
      return EncodeValue(w, t.at(const_cast<void*>(v), 0), t.elem(), depth);
    case Kind::kList: {
      w.BeginArray();
      const TypeInfo& elem = t.elem();
      for (size_t i = 0, n = t.size(v); i < n; ++i) {
        if (!EncodeValue(w, t.at(const_cast<void*>(v), i), elem, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    }
    case Kind::kStringMap:
      w.BeginObject();
      // The map is ordered, so its keys come out sorted and equal maps give equal text.
      for (const auto& [k, s] : *static_cast<const std::map<std::string, std::string>*>(v)) w.KeyString(k, s);
      w.EndObject();
      return true;
    case Kind::kRawMap:
      w.BeginObject();
      for (const auto& [k, raw] : *static_cast<const std::map<std::string, RawJSON>*>(v)) w.KeyRaw(k, raw.Text);
      w.EndObject();
      return true;
    case Kind::kRecord:
      w.BeginObject();
      for (const FieldInfo& f : t.fields) {
        const void* fv = f.Of(v);
        const TypeInfo& ft = f.type();
        // Tested before the key is written, since a key must be followed by a value. An optional
        // false or 0 is left out, while a required one is written.
        if (f.optional && IsZero(fv, ft)) continue;
        w.Key(f.key);
        if (!EncodeValue(w, fv, ft, depth + 1)) return false;
      }
      w.EndObject();
      return true;
  }
  return false;
}

void CollectPointers(const TypeInfo& type, const std::string& prefix, std::vector<const TypeInfo*>& walking,
                     std::vector<std::string>& out) {
  const TypeInfo* t = &type;
  while (t->kind == Kind::kOptional) t = &t->elem();
  if (t->kind == Kind::kList) {
    CollectPointers(t->elem(), prefix + "/*", walking, out);
    return;
  }
  if (t->kind != Kind::kRecord) return;
  // A record holding its own kind (the view node) is not walked again.
  if (std::find(walking.begin(), walking.end(), t) != walking.end()) return;
  // Holds the records open on the current branch. The entry is removed at the end, so the same
  // type can be walked again under a sibling field; without the check above, a type that contains
  // itself would recurse without end.
  walking.push_back(t);
  for (const FieldInfo& f : t->fields) {
    const std::string pointer = prefix + "/" + escapeJSONPointerToken(f.key);
    if (f.externalizable) {
      // Such a field is listed as a whole, and nothing beneath it is listed separately.
      out.push_back(pointer);
    } else {
      CollectPointers(f.type(), pointer, walking, out);
    }
  }
  walking.pop_back();
}

}  // namespace

// Runs all the checks on one text and returns either a complete record or the first finding; a
// partly filled record does not leave this function.
Result<DecodedRecord> decodeAndValidate(std::string_view raw, const RecordType& type) {
  if (type.kind != Kind::kRecord) return Failf("protocol registry params must be structs");
  // Checked before parsing, so an oversized text costs no parsing work. The limit applies to the
  // raw bytes, surrounding whitespace included.
  if (raw.size() > static_cast<size_t>(kFrameBytes)) {
    return qm::Fail(Finding(fmt::format("params are {} bytes; the frame limit is {}", raw.size(), kFrameBytes)));
  }
  // Blank text counts as an empty object, so a type whose fields are all optional accepts it,
  // while others report their first required key.
  if (text::TrimSpace(raw).empty()) raw = "{}";
  auto doc = json::SpanDoc::Parse(raw, kMaxNestingDepth);
  if (!doc) {
    if (As<json::NestingError>(doc.error())) return qm::Fail(NestTooDeep());
    return qm::Fail(Finding("params must be a JSON object"));
  }
  const json::SpanNode& root = (*doc)[0];
  if (root.kind != SpanKind::kObject && root.kind != SpanKind::kNull) {
    return qm::Fail(Finding("params must be a JSON object"));
  }
  RequiredWalk walk{*doc};
  // A null root is walked as an object without members and thus meets the same required keys as
  // "{}".
  QM_TRY(walk.Object(root.kind == SpanKind::kNull ? kNone : 0, type));

  std::shared_ptr<void> rec = type.make();
  StrictDecode dec{*doc};
  if (!dec.Value(0, type, rec.get())) return qm::Fail(Finding("params do not match the registered type"));
  QM_TRY(validateDecoded(rec.get(), type));
  return DecodedRecord(&type, std::move(rec));
}

// Also usable on a record that was not decoded here. ValidateValue covers the own checks of nested
// values but not of the root, so the root's runs last and its message is returned without a path.
Result<> validateDecoded(const void* record, const RecordType& type) {
  std::string path = "params";
  QM_TRY(ValidateValue(record, type, path, false, 0));
  if (type.validate) return type.validate(record);
  return Ok();
}

Result<DecodedRecord> decodeForDirection(std::string_view method, std::string_view raw, std::string_view direction,
                                         MessagePart part) {
  const MethodSpec* spec = LookupMethod(method);
  if (!spec) return Failf("protocol: unregistered method {}", text::Quote(method));
  // The direction must match exactly, so a known method asked for from the wrong side is an error
  // and its text is not parsed.
  if (spec->Direction != direction) return Failf("protocol: {} is not a {}", text::Quote(method), direction);
  if (part == MessagePart::kParams) return decodeAndValidate(raw, *spec->ParamsType);
  // Asked before ResultType is dereferenced below, as a notification has no result to decode.
  if (IsNotification(spec->Direction)) {
    return Failf("protocol: {} is a notification and has no result", text::Quote(method));
  }
  return decodeAndValidate(raw, *spec->ResultType);
}

// Writes the record without validating it; callers who need the rules kept call validateDecoded
// themselves.
Result<std::string> EncodeRecord(const void* record, const RecordType& type) {
  json::Writer w;
  if (!EncodeValue(w, record, type, 0)) {
    return Failf("protocol: {} nests deeper than {} levels", type.name, kMaxNestingDepth);
  }
  return std::move(w).Finish();
}

std::vector<std::string> ExternalizablePointers(const RecordType& type) {
  std::vector<std::string> out;
  std::vector<const TypeInfo*> walking;
  CollectPointers(type, "", walking, out);
  // Sorted, so the result does not depend on the order of the fields in the tables.
  std::sort(out.begin(), out.end());
  return out;
}

// Handles one character at a time, so the "~" of an inserted escape is not escaped again: "a/b~c"
// becomes "a~1b~0c".
std::string escapeJSONPointerToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qm::extension::protocol
