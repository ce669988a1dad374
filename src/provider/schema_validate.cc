// The compile check of tool parameter schemas: the document must be a
// schema of its declared draft (4, 6, 7, 2019-09 or 2020-12; 7 when none is
// declared), keyword by keyword as the drafts' meta-schemas say, with
// patterns that compile and $refs that resolve inside the document. External
// references are never loaded.
#include <cmath>
#include <set>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "provider/schema.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::provider {

namespace {

using Json = nlohmann::json;

// Stands for the document itself: At puts it in front of error locations, and ResolveRef takes it
// as a base that means the root.
constexpr std::string_view kResourceURI = "urn:quillmot:tool-schema";

// The values rise with the age of the draft, because the compiler compares them with >= to tell
// which keywords exist. A new draft must keep that order.
enum class Draft { k4 = 4, k6 = 6, k7 = 7, k2019 = 2019, k2020 = 2020 };

std::optional<Draft> DraftOf(std::string_view uri) {
  std::string_view v = text::TrimSpace(uri);
  if (v.ends_with('#')) v.remove_suffix(1);
  if (v.starts_with("https://")) {
    v.remove_prefix(8);
  } else if (v.starts_with("http://")) {
    v.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (v == "json-schema.org/draft-04/schema") return Draft::k4;
  if (v == "json-schema.org/draft-06/schema") return Draft::k6;
  if (v == "json-schema.org/draft-07/schema") return Draft::k7;
  if (v == "json-schema.org/draft/2019-09/schema") return Draft::k2019;
  if (v == "json-schema.org/draft/2020-12/schema") return Draft::k2020;
  return std::nullopt;
}

// A JSON Pointer token as written in an error location.
std::string EscapeToken(std::string_view t) {
  std::string out;
  for (char c : t) {
    // '~' is escaped as well because it introduces the escapes: a~b/c becomes a~0b~1c. Working
    // character by character keeps the inserted '~' from being escaped again; ResolveRef undoes
    // this.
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

std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    default:
      // A float without a fraction counts as an integer: 2.0 is reported as "integer", 2.5 as
      // "number".
      return v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>())
                 ? "integer"
                 : "number";
  }
}

// Walks one decoded document and stops at the first error. It keeps a reference to the root and
// pointers to nodes inside it, so the document must outlive the compiler and stay unmodified. The
// tables are not cleared between runs, so use one instance per document.
class Compiler {
 public:
  explicit Compiler(const Json& root) : root_(root) {}

  // References come last because the walk in Schema is what fills refs_, and resolving them needs
  // the tables from CollectIDs. A keyword error anywhere is thus reported before a dangling
  // reference. Targets are looked up but not walked from here, so schemas that refer to each other
  // in a circle cannot loop.
  Result<> Run(Draft draft) {
    CollectIDs(root_, draft);
    QM_TRY(Schema(root_, "", draft));
    for (const auto& [ref, where, d] : refs_) QM_TRY(ResolveRef(ref, where, d));
    return Ok();
  }

 private:
  // A "$ref" set aside by Schema: its text, its location for the error message, and the draft in
  // force there, which decides whether a boolean may be the target.
  struct PendingRef {
    std::string ref;
    std::string where;
    Draft draft;
  };

  // The location is a JSON Pointer appended to the quoted document URI; an empty one means the
  // root.
  static Error At(std::string_view where, std::string msg) {
    return Errorf("jsonschema {}{}: {}", text::Q(fmt::format("{}#", kResourceURI)), where.empty() ? "" : where, msg);
  }

  // The caller makes the test; got serves only to name the actual kind when it fails.
  static Result<> Expect(bool ok, std::string_view where, std::string_view want, const Json& got) {
    if (ok) return Ok();
    return Fail(At(where, fmt::format("expected {}, but got {}", want, KindOf(got))));
  }

  // Integers written as floats pass: 3.0 is accepted, 2.5 and -1 are not.
  static bool IsNonNegativeInteger(const Json& v) {
    if (v.is_number_unsigned()) return true;
    if (v.is_number_integer()) return v.get<int64_t>() >= 0;
    if (v.is_number_float()) {
      double d = v.get<double>();
      return d >= 0 && std::floor(d) == d;
    }
    return false;
  }

  // Elements are equal when their encoded texts are. An element that cannot be encoded counts as
  // the empty string, so two of those are reported as duplicates.
  static bool UniqueItems(const Json& arr) {
    std::set<std::string> seen;
    for (const auto& e : arr) {
      auto text = json::Encode(e);
      if (!seen.insert(text ? *text : std::string()).second) return false;
    }
    return true;
  }

  // Patterns must be in RE2's syntax, so one that uses lookahead or a backreference is refused as
  // invalid.
  static Result<> Pattern(std::string_view pattern, std::string_view where) {
    RE2::Options opts;
    // RE2 logs patterns it cannot parse by default; here the failure goes back to the caller as an
    // error.
    opts.set_log_errors(false);
    RE2 re(pattern, opts);
    if (!re.ok()) return Fail(At(where, fmt::format("{} is not a valid regex: {}", text::Q(pattern), re.error())));
    return Ok();
  }

  // Elements are checked before uniqueness, so a wrong type is reported ahead of a repeat and the
  // comparison sees nothing but strings.
  static Result<> StringArray(const Json& v, std::string_view where, bool non_empty, bool unique) {
    QM_TRY(Expect(v.is_array(), where, "array", v));
    if (non_empty && v.empty()) return Fail(At(where, "minimum 1 items required, but found 0 items"));
    for (size_t i = 0; i < v.size(); ++i) {
      QM_TRY(Expect(v[i].is_string(), fmt::format("{}/{}", where, i), "string", v[i]));
    }
    if (unique && !UniqueItems(v)) return Fail(At(where, "items are not unique"));
    return Ok();
  }

  Result<> SchemaArray(const Json& v, std::string_view where, Draft d, bool non_empty) {
    QM_TRY(Expect(v.is_array(), where, "array", v));
    if (non_empty && v.empty()) return Fail(At(where, "minimum 1 items required, but found 0 items"));
    for (size_t i = 0; i < v.size(); ++i) QM_TRY(Schema(v[i], fmt::format("{}/{}", where, i), d));
    return Ok();
  }

  // The keys here are names and not keywords, so a property called "type" or "required" has its
  // value checked as a schema of its own. With regex_keys set, each key must also compile as a
  // pattern, which is tried before its schema.
  Result<> SchemaMap(const Json& v, std::string_view where, Draft d, bool regex_keys) {
    QM_TRY(Expect(v.is_object(), where, "object", v));
    for (const auto& [key, member] : v.items()) {
      std::string at = fmt::format("{}/{}", where, EscapeToken(key));
      if (regex_keys) QM_TRY(Pattern(key, at));
      QM_TRY(Schema(member, at, d));
    }
    return Ok();
  }

  // Checks one schema and recurses into the subschemas its keywords hold. where is the JSON
  // Pointer to s, empty at the root, and grows by one token per level, as in /properties/a/type.
  Result<> Schema(const Json& s, const std::string& where, Draft d) {
    if (s.is_boolean()) {
      // Draft 4 has no boolean schemas; in the later drafts true and false are complete schemas
      // with nothing further to check.
      if (d == Draft::k4) return Fail(At(where, fmt::format("expected object, but got boolean")));
      return Ok();
    }
    if (!s.is_object())
      return Fail(At(
          where, fmt::format("expected {}, but got {}", d == Draft::k4 ? "object" : "object or boolean", KindOf(s))));

    // A nested resource may declare a dialect of its own.
    if (auto it = s.find("$schema"); it != s.end() && !where.empty()) {
      // The root is left out because ValidateToolSchema has already turned its "$schema" into the
      // draft passed to Run.
      QM_TRY(Expect(it->is_string(), where + "/$schema", "string", *it));
      auto nd = DraftOf(it->get_ref<const std::string&>());
      if (!nd) {
        return Fail(
            At(where + "/$schema", fmt::format("unsupported meta-schema {} (external references are not loaded)",
                                               text::Q(it->get_ref<const std::string&>()))));
      }
      // d is a by-value parameter, so the new dialect holds for this schema and those below it,
      // not for its siblings.
      d = *nd;
    }
    const bool modern = d >= Draft::k2019;
    auto key_at = [&](std::string_view k) { return fmt::format("{}/{}", where, EscapeToken(k)); };

    // A keyword that the draft in force does not have fails its condition and falls through the
    // chain unchecked: "prefixItems" may hold anything under draft 7. Conditions that name a draft
    // must therefore stay as they are when branches are merged.
    for (const auto& [key, v] : s.items()) {
      const std::string at = key_at(key);
      if (key == "type") {
        static const std::set<std::string, std::less<>> kTypes = {"array",  "boolean", "integer", "null",
                                                                  "number", "object",  "string"};
        auto one = [&](const Json& t, const std::string& loc) -> Result<> {
          QM_TRY(Expect(t.is_string(), loc, "string", t));
          if (!kTypes.contains(t.get_ref<const std::string&>())) {
            return Fail(At(loc, fmt::format("value must be one of \"array\", \"boolean\", \"integer\", \"null\", "
                                            "\"number\", \"object\", \"string\"")));
          }
          return Ok();
        };
        if (v.is_array()) {
          if (d == Draft::k4 && v.empty()) return Fail(At(at, "minimum 1 items required, but found 0 items"));
          for (size_t i = 0; i < v.size(); ++i) QM_TRY(one(v[i], fmt::format("{}/{}", at, i)));
          // Runs after the loop has shown the elements to be known type names, so
          // ["string","string"] is refused here and ["strin","strin"] already above.
          if (!UniqueItems(v)) return Fail(At(at, "items are not unique"));
        } else if (v.is_string()) {
          QM_TRY(one(v, at));
        } else {
          return Fail(At(at, fmt::format("expected string or array, but got {}", KindOf(v))));
        }
      } else if (key == "enum") {
        QM_TRY(Expect(v.is_array(), at, "array", v));
        if (d == Draft::k4) {
          if (v.empty()) return Fail(At(at, "minimum 1 items required, but found 0 items"));
          if (!UniqueItems(v)) return Fail(At(at, "items are not unique"));
        }
      } else if (key == "multipleOf") {
        QM_TRY(Expect(v.is_number(), at, "number", v));
        if (v.get<double>() <= 0) return Fail(At(at, "must be greater than 0"));
      } else if (key == "maximum" || key == "minimum") {
        QM_TRY(Expect(v.is_number(), at, "number", v));
      } else if (key == "exclusiveMaximum" || key == "exclusiveMinimum") {
        // In draft 4 this is a flag that modifies "maximum" or "minimum"; from draft 6 on it is a
        // bound itself, hence a number.
        if (d == Draft::k4) {
          QM_TRY(Expect(v.is_boolean(), at, "boolean", v));
        } else {
          QM_TRY(Expect(v.is_number(), at, "number", v));
        }
      } else if (key == "maxLength" || key == "minLength" || key == "maxItems" || key == "minItems" ||
                 key == "maxProperties" || key == "minProperties" ||
                 (modern && (key == "maxContains" || key == "minContains"))) {
        if (!IsNonNegativeInteger(v)) {
          // Splits two failures: -1 or 2.5 has the right kind but a bad value, while "3" in quotes
          // gives "expected integer, but got string".
          if (v.is_number()) return Fail(At(at, "must be a non-negative integer"));
          QM_TRY(Expect(false, at, "integer", v));
        }
      } else if (key == "pattern") {
        QM_TRY(Expect(v.is_string(), at, "string", v));
        QM_TRY(Pattern(v.get_ref<const std::string&>(), at));
      } else if (key == "uniqueItems" || (d >= Draft::k7 && (key == "readOnly" || key == "writeOnly")) ||
                 (modern && key == "deprecated") || (d == Draft::k2019 && key == "$recursiveAnchor")) {
        QM_TRY(Expect(v.is_boolean(), at, "boolean", v));
      } else if (key == "required") {
        // Draft 4 refuses an empty list, the later drafts accept it; names must be unique in all
        // of them.
        QM_TRY(StringArray(v, at, d == Draft::k4, true));
      } else if (key == "properties" || key == "definitions" ||
                 (modern && (key == "$defs" || key == "dependentSchemas"))) {
        QM_TRY(SchemaMap(v, at, d, false));
      } else if (key == "patternProperties") {
        QM_TRY(SchemaMap(v, at, d, true));
      } else if (key == "additionalProperties" || (d >= Draft::k6 && (key == "contains" || key == "propertyNames")) ||
                 key == "not" || (d >= Draft::k7 && (key == "if" || key == "then" || key == "else")) ||
                 (modern && (key == "unevaluatedItems" || key == "unevaluatedProperties" || key == "contentSchema"))) {
        QM_TRY(Schema(v, at, d));
      } else if (key == "additionalItems") {
        // 2020-12 no longer has this keyword, so its value is not looked at there.
        if (d != Draft::k2020) QM_TRY(Schema(v, at, d));
      } else if (key == "items") {
        // 2020-12 takes a single schema here and puts tuples in "prefixItems"; a list therefore
        // fails in Schema with "expected object or boolean, but got array". The earlier drafts
        // accept both forms.
        if (d == Draft::k2020) {
          QM_TRY(Schema(v, at, d));
        } else if (v.is_array()) {
          QM_TRY(SchemaArray(v, at, d, modern));
        } else {
          QM_TRY(Schema(v, at, d));
        }
      } else if (key == "prefixItems" && d == Draft::k2020) {
        QM_TRY(SchemaArray(v, at, d, true));
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        QM_TRY(SchemaArray(v, at, d, true));
      } else if (key == "dependencies") {
        QM_TRY(Expect(v.is_object(), at, "object", v));
        for (const auto& [dk, dv] : v.items()) {
          std::string dat = fmt::format("{}/{}", at, EscapeToken(dk));
          // A list names the properties that must accompany dk; any other value has to be a
          // schema.
          if (dv.is_array()) {
            QM_TRY(StringArray(dv, dat, d == Draft::k4, true));
          } else {
            QM_TRY(Schema(dv, dat, d));
          }
        }
      } else if (modern && key == "dependentRequired") {
        QM_TRY(Expect(v.is_object(), at, "object", v));
        for (const auto& [dk, dv] : v.items())
          QM_TRY(StringArray(dv, fmt::format("{}/{}", at, EscapeToken(dk)), false, true));
      } else if (key == "format" || key == "title" || key == "description" || key == "$comment" ||
                 key == "contentEncoding" || key == "contentMediaType" || key == "$schema" ||
                 (d == Draft::k4 && key == "id") || (d >= Draft::k6 && key == "$id") ||
                 (d == Draft::k2019 && key == "$recursiveRef") || (d == Draft::k2020 && key == "$dynamicRef")) {
        QM_TRY(Expect(v.is_string(), at, "string", v));
      } else if (modern && (key == "$anchor" || (d == Draft::k2020 && key == "$dynamicAnchor"))) {
        QM_TRY(Expect(v.is_string(), at, "string", v));
        // Compiled once, on first use. A name must begin with a letter or underscore, so xa passes
        // while 1a and the empty string do not.
        static const RE2 kAnchor("^[A-Za-z_][-A-Za-z0-9._]*$");
        if (!RE2::FullMatch(v.get_ref<const std::string&>(), kAnchor)) {
          return Fail(At(at, fmt::format("{} is not a valid anchor", text::Q(v.get_ref<const std::string&>()))));
        }
      } else if (key == "examples" && d >= Draft::k6) {
        QM_TRY(Expect(v.is_array(), at, "array", v));
      } else if (key == "$ref") {
        QM_TRY(Expect(v.is_string(), at, "string", v));
        // Resolution waits until the walk is over. The draft is stored along with the reference,
        // since a nested "$schema" may have changed it. The loop goes on, so keywords beside
        // "$ref" are checked too.
        refs_.push_back({v.get<std::string>(), at, d});
      }
      // Other keywords are annotations of no draft: ignored, as the drafts say.
    }
    return Ok();
  }

  // Every $id and $anchor of the document, for references by name.
  void CollectIDs(const Json& s, Draft d) {
    // Visits all members, including those under keywords that Schema ignores, so an identifier
    // inside an unknown keyword can be referred to.
    if (s.is_object()) {
      Draft nd = d;
      if (auto it = s.find("$schema"); it != s.end() && it->is_string()) {
        // An unknown dialect keeps the inherited draft; reporting it is left to the other checks.
        if (auto x = DraftOf(it->get_ref<const std::string&>())) nd = *x;
      }
      std::string_view id_key = nd == Draft::k4 ? "id" : "$id";
      if (auto it = s.find(id_key); it != s.end() && it->is_string()) {
        const std::string& id = it->get_ref<const std::string&>();
        // An identifier such as "#item" names a place inside the document, so it is stored as the
        // anchor "item", which is how the fragment of a "$ref" to it will read.
        if (id.starts_with('#')) {
          anchors_[id.substr(1)] = &s;
        } else {
          ids_[id] = &s;
        }
      }
      for (std::string_view anchor_key : {"$anchor", "$dynamicAnchor"}) {
        if (auto it = s.find(anchor_key); it != s.end() && it->is_string()) anchors_[it->get<std::string>()] = &s;
      }
      for (const auto& [_, v] : s.items()) CollectIDs(v, nd);
    } else if (s.is_array()) {
      for (const auto& v : s) CollectIDs(v, d);
    }
  }

  // Proves that a reference has a target that can be a schema. The text before '#' picks the
  // resource, the text after it the place inside: "#/properties/a~0b~1c" has an empty base, stays
  // in the root, and walks to "properties" and then to a~b/c.
  Result<> ResolveRef(const std::string& ref, const std::string& where, Draft d) {
    std::string_view r = ref;
    size_t hash = r.find('#');
    std::string_view base = hash == std::string_view::npos ? r : r.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : r.substr(hash + 1);
    const Json* doc = &root_;
    if (!base.empty() && base != kResourceURI) {
      auto it = ids_.find(std::string(base));
      if (it == ids_.end()) {
        // A relative $id names its resource by the last part of its path as well.
        for (const auto& [id, node] : ids_) {
          // Works both ways: the base item.json finds an identifier ending in /item.json, and a
          // base ending in /item.json finds the identifier item.json. With several candidates the
          // first in the map's sorted order wins.
          if (id.ends_with("/" + std::string(base)) || base.ends_with("/" + id)) {
            it = ids_.find(id);
            break;
          }
        }
      }
      if (it == ids_.end()) {
        return Fail(At(where, fmt::format("$ref {} is outside the document and external references are not loaded",
                                          text::Q(ref))));
      }
      doc = it->second;
    }
    // Percent-escapes belong to the URI around the pointer, so they are undone before it is split:
    // /properties/a%20b looks for the property "a b".
    auto frag = url::PathUnescape(fragment);
    if (!frag) return Fail(At(where, fmt::format("$ref {}: {}", text::Q(ref), frag.error())));
    std::string_view f = *frag;
    // Without a fragment the reference means the resource itself. That is the root or a node from
    // ids_, both of which are objects, so the check at the end is not needed.
    if (f.empty()) return Ok();
    const Json* target = nullptr;
    if (f.starts_with('/')) {
      target = doc;
      for (auto tok : text::Split(f.substr(1), "/")) {
        std::string t;
        for (size_t i = 0; i < tok.size(); ++i) {
          // Both escapes are undone in a single pass, so ~01 gives ~1 and not a slash. A '~'
          // followed by anything else is kept as it is.
          if (tok[i] == '~' && i + 1 < tok.size() && (tok[i + 1] == '0' || tok[i + 1] == '1')) {
            t += tok[i + 1] == '0' ? '~' : '/';
            ++i;
          } else {
            t += tok[i];
          }
        }
        if (target->is_object()) {
          auto it = target->find(t);
          target = it == target->end() ? nullptr : &*it;
        } else if (target->is_array()) {
          // At most nine digits, so std::stoul can neither throw nor overflow. Any other token
          // takes the array's size as its index, which the next line treats as not found.
          bool digits = !t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos;
          size_t idx = digits ? std::stoul(t) : target->size();
          target = idx < target->size() ? &(*target)[idx] : nullptr;
        } else {
          target = nullptr;
        }
        // Must come before the next token, which would dereference the null pointer.
        if (!target) break;
      }
    } else if (auto it = anchors_.find(std::string(f)); it != anchors_.end()) {
      // A fragment that does not start with a slash is a name, looked up among the anchors of the
      // whole document.
      target = it->second;
    }
    if (!target) return Fail(At(where, fmt::format("$ref {} does not resolve inside the document", text::Q(ref))));
    // A pointer may land on anything, such as the list under "required". An object will do, and a
    // boolean does unless the reference stands in a draft 4 schema.
    if (!target->is_object() && !(target->is_boolean() && d != Draft::k4)) {
      return Fail(At(where, fmt::format("$ref {} does not point to a schema", text::Q(ref))));
    }
    return Ok();
  }

  const Json& root_;
  std::vector<PendingRef> refs_;
  // Keyed by the identifier exactly as written. Here and in anchors_ a repeated name keeps the
  // node visited last.
  std::map<std::string, const Json*> ids_;
  // Keyed by the name without its '#'.
  std::map<std::string, const Json*> anchors_;
};

// The extent of the JSON value that starts at text[pos] (pos at a non-space).
size_t ValueEnd(std::string_view text, size_t pos) {
  // Finds where a value ends without validating it. In {"a":"}"} x the brace inside the string is
  // skipped and the result is 9, just past the closing brace. Kinds of bracket are not matched
  // against each other, and a value that is cut short extends to the end of the text; the decoder
  // is left to refuse both.
  char c = text[pos];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    bool escape = false;
    for (size_t i = pos; i < text.size(); ++i) {
      char ch = text[i];
      if (in_string) {
        if (escape) {
          escape = false;
        } else if (ch == '\\') {
          escape = true;
        } else if (ch == '"') {
          in_string = false;
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  if (c == '"') {
    bool escape = false;
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (escape) {
        escape = false;
      } else if (text[i] == '\\') {
        escape = true;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  // Starting one past pos means that at least one character is taken, even if it is a stray
  // bracket or comma. The rest runs to the next delimiter, so nullx reaches the decoder whole.
  size_t i = pos + 1;
  while (i < text.size() && std::string_view(" \t\r\n,:]}[{\"").find(text[i]) == std::string_view::npos) ++i;
  return i;
}

// Skips the four characters JSON counts as whitespace; a result equal to text.size() means nothing
// is left.
size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  return pos;
}

// One value as a stream decoder reads it: a cut value is "unexpected EOF".
Result<Json> DecodeValue(std::string_view text) {
  auto v = json::Decode(text);
  // The match is on the message text, so it has to follow json::Decode's wording; any other error
  // passes through as it is.
  if (!v && v.error().Message() == "unexpected end of JSON input") return Failf("unexpected EOF");
  return v;
}

}  // namespace

// Goes from cheap to costly: one JSON value, an object root of type "object", a known draft, then
// the compile. Each stage relies on the one before, the compiler for instance on the root being an
// object.
Result<> ValidateToolSchema(std::string_view schema) {
  size_t start = SkipSpace(schema, 0);
  // Input of nothing but whitespace ends here too, which also keeps ValueEnd from reading past the
  // end.
  if (start == schema.size()) return Failf("invalid JSON: EOF");
  size_t end = ValueEnd(schema, start);
  auto root = DecodeValue(schema.substr(start, end - start));
  if (!root) return Fail(Wrap(root.error(), "invalid JSON"));
  size_t next = SkipSpace(schema, end);
  // Anything after the first value is refused; decoding it merely picks the message. A second
  // complete value gives "multiple values", while a stray x gives the decoder's own error.
  if (next < schema.size()) {
    size_t next_end = ValueEnd(schema, next);
    auto second = DecodeValue(schema.substr(next, next_end - next));
    if (second) return Failf("invalid JSON: multiple values");
    return Fail(Wrap(second.error(), "invalid JSON"));
  }
  const Json& v = *root;
  if (!v.is_object()) return Failf("root must be an object");
  auto type = v.find("type");
  if (type == v.end() || type->is_null()) return Failf("root schema must declare type {}", text::Q("object"));
  if (type->is_string()) {
    const std::string& t = type->get_ref<const std::string&>();
    if (t != "object") return Failf("root type must be {}, got {}", text::Q("object"), text::Q(t));
  } else {
    // Reached for any type that is neither a string nor null. The value is shown as JSON, so a
    // list reads ["object","null"] in the message.
    auto encoded = json::Encode(*type);
    return Failf("root type must be {}, got {}", text::Q("object"), encoded ? *encoded : std::string());
  }
  Draft draft = Draft::k7;
  if (auto it = v.find("$schema"); it != v.end()) {
    if (!it->is_string()) return Failf("compile schema: jsonschema: $schema must be a string");
    auto d = DraftOf(it->get_ref<const std::string&>());
    if (!d) {
      // The one failure reported as "load schema". The same problem in a nested schema is found by
      // the compiler and carries the "compile schema" prefix.
      return Failf("load schema: unsupported meta-schema {} (external references are not loaded)",
                   text::Q(it->get_ref<const std::string&>()));
    }
    draft = *d;
  }
  // v refers to the value held by root, which lives until this function returns, as the compiler's
  // reference and pointers require.
  Compiler c(v);
  if (auto r = c.Run(draft); !r) return Fail(Wrap(r.error(), "compile schema"));
  return Ok();
}

}  // namespace qm::provider
