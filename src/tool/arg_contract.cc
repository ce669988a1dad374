// A shallow, forgiving reading of a tool's schema against a call's
// arguments: required names and JSON kinds at the top level and inside the
// objects of array parameters, nothing else.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text/quote.h"
#include "text/strings.h"
#include "tool/arg_contract.h"

namespace qm::tool {

namespace {

using njson = nlohmann::json;

// One object level of a schema, used both for the top level and for array items. The map keeps
// Properties in name order, so the accepted list that compare builds from it is already sorted.
struct schemaLevel {
  std::map<std::string, njson> Properties;
  std::vector<std::string> Required;
};

// A parse failure becomes nullopt instead of an exception, so callers can treat unreadable text as
// nothing to judge.
std::optional<njson> parseJSON(std::string_view text) {
  try {
    return njson::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Properties must be an object to count; other keywords are ignored.
std::optional<schemaLevel> readLevel(const njson& v) {
  if (!v.is_object()) return std::nullopt;
  schemaLevel level;
  if (auto it = v.find("properties"); it != v.end()) {
    // A badly shaped keyword gives up the whole level rather than just that keyword, so no finding
    // is drawn from a half-read schema. For example, "required":["a",1] yields nullopt, not a
    // level that requires only a.
    if (!it->is_object()) return std::nullopt;
    for (auto& [k, p] : it->items()) level.Properties[k] = p;
  }
  if (auto it = v.find("required"); it != v.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& r : *it) {
      if (!r.is_string()) return std::nullopt;
      level.Required.push_back(r.get<std::string>());
    }
  }
  return level;
}

// An empty result means the kind is unconstrained, and kindMismatch then accepts what it is given.
// A list with one entry that is not a string, such as ["string",3], also comes back empty: the
// names already collected are dropped.
std::vector<std::string> declaredTypes(const njson& property) {
  std::vector<std::string> out;
  if (!property.is_object()) return out;
  auto it = property.find("type");
  if (it == property.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& t : *it) {
      if (!t.is_string()) return {};
      out.push_back(t.get<std::string>());
    }
  }
  return out;
}

// Tells the kind from the first character alone, so the text must already be valid JSON: whatever
// matches no case, such as -3 or 12, is taken for a number. kindMismatch meets this by passing the
// output of dump().
std::string jsonKind(std::string_view raw) {
  raw = text::TrimSpace(raw);
  if (raw.empty()) return "";
  switch (raw.front()) {
    case '"': return "string";
    case '[': return "array";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    case '{': return "object";
    default: return "number";
  }
}

// Returns nullopt when the value is acceptable. A null passes for every declared type, and a
// property without a usable type is not checked at all.
std::optional<mistypedField> kindMismatch(const std::string& name, const njson& property, const njson& value) {
  auto want = declaredTypes(property);
  std::string got = jsonKind(value.dump());
  if (want.empty() || got.empty() || got == "null") return std::nullopt;
  for (const auto& w : want) {
    if (w == got) return std::nullopt;
    // jsonKind does not tell whole numbers from fractions, so 1.5 passes where the schema says
    // integer.
    if (got == "number" && (w == "number" || w == "integer")) return std::nullopt;
  }
  return mistypedField{name, want, got};
}

// Sorts each given name into extra or mistyped, then looks for required names that are absent. The
// given value must be a JSON object, since at(k) throws on other kinds; both callers make sure of
// that. The item name is only carried along for hint() to word its clauses.
argumentContract compare(const schemaLevel& level, const njson& given, std::string item) {
  argumentContract c;
  c.item = std::move(item);
  for (const auto& [k, _] : level.Properties) c.accepted.push_back(k);
  std::vector<std::string> names;
  for (auto& [k, _] : given.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  for (const auto& k : names) {
    auto it = level.Properties.find(k);
    if (it == level.Properties.end()) {
      c.extra.push_back(k);
    } else if (auto m = kindMismatch(k, it->second, given.at(k))) {
      c.mistyped.push_back(std::move(*m));
    }
  }
  for (const auto& r : level.Required) {
    // Presence is what counts here, not the value: {"path":null} satisfies a required path, and
    // kindMismatch lets the null through as well.
    if (!given.contains(r)) c.missing.push_back(r);
  }
  std::sort(c.extra.begin(), c.extra.end());
  std::sort(c.missing.begin(), c.missing.end());
  return c;
}

bool hasFinding(const argumentContract& c) { return !c.extra.empty() || !c.missing.empty() || !c.mistyped.empty(); }

// Checks the elements of one array argument against the schema's items and reports the first
// element with a finding, not the sum over all of them. The contract carries the parameter's name
// but not the element's index.
std::optional<argumentContract> itemContract(const njson& property, const njson& value, const std::string& name) {
  if (!property.is_object()) return std::nullopt;
  auto items = property.find("items");
  if (items == property.end()) return std::nullopt;
  auto level = readLevel(*items);
  // With no declared properties, compare would report every key of every element as extra, so such
  // a schema is left unjudged.
  if (!level || level->Properties.empty()) return std::nullopt;
  if (!value.is_array() || value.empty()) return std::nullopt;
  // This pass finishes before any comparison, so a mixed array like [{"x":1},2] yields no contract
  // even if its first element has a wrong field.
  for (const auto& el : value) {
    if (!el.is_object()) return std::nullopt;
  }
  for (const auto& el : value) {
    auto c = compare(*level, el, name);
    if (hasFinding(c)) return c;
  }
  return std::nullopt;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  q.reserve(names.size());
  for (const auto& n : names) q.push_back(text::Quote(n));
  return text::Join(q, ", ");
}

// Picks the article for each kind and joins them: {"string","array"} becomes "a string or an
// array".
std::string kindPhrase(const std::vector<std::string>& kinds) {
  std::vector<std::string> parts;
  for (const auto& k : kinds) {
    bool an = k == "array" || k == "integer" || k == "object";
    parts.push_back((an ? "an " : "a ") + k);
  }
  return text::Join(parts, " or ");
}

}  // namespace

// Builds clauses that each open with "; ", so the result can be appended straight to an error
// message. With item set to edits, a mistyped field is described as being in a `edits` item; with
// an empty item the location is left out.
std::string argumentContract::hint() const {
  if (!hasFinding(*this)) return "";
  std::string subject = item.empty() ? "it" : "a `" + item + "` item";
  std::string owner = item.empty() ? "this capability" : subject;
  std::string location = item.empty() ? "" : " in " + subject;
  std::string out;
  if (!extra.empty()) out += fmt::format("; {} is not a parameter of {}", quotedList(extra), owner);
  if (!missing.empty()) out += fmt::format("; {} requires {}", subject, quotedList(missing));
  for (const auto& m : mistyped) {
    out += fmt::format("; {}{} must be {}, not {}", text::Quote(m.Field), location, kindPhrase(m.Want),
                       kindPhrase({m.Got}));
  }
  // The accepted names help only with unknown or absent fields. A contract with nothing but
  // mistyped fields ends without them, since those clauses already name the wanted kinds.
  if (!extra.empty() || !missing.empty()) out += fmt::format("; {} accepts {}", subject, quotedList(accepted));
  return out;
}

// Two outcomes must be kept apart: nullopt means the schema or the arguments could not be judged,
// while a contract without findings means they were judged and fit.
std::optional<argumentContract> readArgumentContract(std::string_view schema, std::string_view args) {
  if (text::TrimSpace(schema).empty()) return std::nullopt;
  auto s = parseJSON(schema);
  if (!s) return std::nullopt;
  auto level = readLevel(*s);
  if (!level || level->Properties.empty()) return std::nullopt;
  njson given = njson::object();
  // Blank arguments count as {}, so a call without any still gets its required names reported as
  // missing.
  if (!text::TrimSpace(args).empty()) {
    auto a = parseJSON(args);
    if (!a || !a->is_object()) return std::nullopt;
    given = std::move(*a);
  }
  // Top-level findings win: array items are looked at only when the top level is clean, in
  // parameter name order, and the first contract found is returned alone.
  auto top = compare(*level, given, "");
  if (hasFinding(top)) return top;
  for (const auto& [name, property] : level->Properties) {
    // An optional parameter the call left out has to be skipped, because at(name) throws for an
    // absent key.
    if (!given.contains(name)) continue;
    if (auto c = itemContract(property, given.at(name), name)) return c;
  }
  return top;
}

std::string contractHint(std::string_view schema, std::string_view args) {
  auto c = readArgumentContract(schema, args);
  return c ? c->hint() : "";
}

// Gives back err itself when there is no error, no tool, no readable contract or no hint.
// Otherwise the new error has the longer message and keeps err as its cause.
Error withContractHint(const Error& err, const ToolPtr& t, std::string_view args) {
  if (!err || !t) return err;
  auto c = readArgumentContract(t->Schema(), args);
  if (!c) return err;
  if (auto* u = Capability<UnlistedParameters>(t)) {
    // Names the tool reports as accepted but unlisted are taken out of extra before the hint is
    // built. If they were the only finding, the hint is empty and err goes back as it came.
    for (const std::string& name : u->Unlisted()) std::erase(c->extra, name);
  }
  std::string hint = c->hint();
  if (hint.empty()) return err;
  return Error::WithCause(err.Message() + hint, err);
}

namespace {

// The byte offset and description of a syntax error, or "end" when the input
// ends inside a value.
struct jsonFault {
  bool endsMidValue = false;
  bool syntax = false;
  size_t offset = 0;
  std::string what;
};

// A SAX handler that accepts each event and stores nothing, so the text is scanned without
// building a document. Only parse_error records anything, and its false return ends the scan.
class faultFinder : public nlohmann::json_sax<njson> {
 public:
  jsonFault fault;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    (void)last_token;
    fault.offset = position;
    fault.what = ex.what();
    fault.syntax = true;
    return false;
  }
};

}  // namespace

// Each returned text ends in "schema:", so the schema can be placed right after it.
std::string malformedArgumentsDetail(std::string_view args) {
  constexpr std::string_view kReemit = " Re-emit them exactly per this schema:";
  if (text::TrimSpace(args).empty()) {
    return "The arguments were not valid JSON. Re-emit them exactly per this schema:";
  }
  faultFinder finder;
  // The final false turns off the check for trailing text. Arguments like {"a":1} x therefore scan
  // as fine here and get the general message without an offset.
  bool ok = njson::sax_parse(args.begin(), args.end(), &finder, nlohmann::json::input_format_t::json, false);
  if (ok || !finder.fault.syntax) {
    return "The arguments were not valid JSON. Re-emit them exactly per this schema:";
  }
  // The reader stops at the end of the input when a value was cut off.
  if (finder.fault.offset >= args.size() + 1 || finder.fault.what.find("end of input") != std::string::npos) {
    // The reader counts hitting the end as one more byte: in {"a":"b, which is 7 bytes long, the
    // fault is at 8, or size() + 1. The search for "end of input" catches cut-offs that the
    // message names itself.
    return "The arguments end mid-value: they were cut off, not mistyped, so re-sending the same shape truncates "
           "again. Keep summaries and free text short. Re-emit them exactly per this schema:";
  }
  std::string what = finder.fault.what;
  // nlohmann prefixes its text with "[json.exception.parse_error.101] parse error at line 1, column N: ".
  if (auto colon = what.find(": "); what.starts_with("[json.exception") && colon != std::string::npos) {
    // The first ": " follows the column number, so skipping those two characters leaves only the
    // description of the fault.
    what = what.substr(colon + 2);
  }
  // The offset counts bytes read up to and including the faulty one, so it starts from 1: in {x}
  // the x is byte 2.
  return fmt::format("The arguments were not valid JSON at byte {}: {}.{}", finder.fault.offset, what, kReemit);
}

}  // namespace qm::tool
