// The only translation unit that sees the TOML reader.
#define TOML_HEADER_ONLY 0
// Both macros must stand before the include, because toml++ reads them while its headers are
// processed. With header-only mode off, the parser's code comes from the linked library.
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "config/decode.h"

#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "config/catalog/catalog_deepseek.h"
#include "config/config_paths.h"
#include "config/toml_bounds.h"
#include "fileutil/encoding/encoding.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::config {
namespace {

using schema::Field;
using schema::Kind;
using schema::Record;

// Supplies the "have" half of a type error message. The default covers a node that holds no value.
std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

// The position comes from the node and the key from the caller's current path, so for a list
// element the two differ: the position is the element's, the key is the list's.
Error TypeError(const toml::node& n, const std::vector<std::string>& path, std::string_view want) {
  TOMLTypeError e;
  e.Line = static_cast<int64_t>(n.source().begin.line);
  e.Column = static_cast<int64_t>(n.source().begin.column);
  e.Key = schema::JoinKeyPath(path);
  // Built before the return, since e is moved into the error there and its fields could not be
  // formatted afterwards.
  std::string msg =
      fmt::format("line {} column {}: key {}: want {}, have {}", e.Line, e.Column, e.Key, want, TypeName(n));
  return Error::Typed(std::move(e), std::move(msg));
}

// Byte offset of a 1-based line and character column, clamped to the text.
size_t OffsetOf(std::string_view text, int64_t line, int64_t column) {
  size_t off = 0;
  for (int64_t l = 1; l < line && off < text.size(); ++l) {
    const size_t nl = text.find('\n', off);
    if (nl == std::string_view::npos) return text.size();
    off = nl + 1;
  }
  // Columns count characters while offsets count bytes, so each step adds the width of one decoded
  // rune, and at least 1 so that the loop advances. A column past the end of the line stops at its
  // newline.
  for (int64_t c = 1; c < column && off < text.size() && text[off] != '\n'; ++c) {
    off += std::max<size_t>(1, text::DecodeRune(text.substr(off)).size);
  }
  return std::min(off, text.size());
}

// The last key the document named before offset: the table header in force
// joined with the last assigned key.
std::string LastKeyBefore(std::string_view text, size_t offset) {
  // Works on raw lines, because a failed parse leaves no tree to ask. For "[a.b]\nc = ?" with the
  // error at byte 10, the header is "a.b", the cut line "c = " gives the key "c", and the result
  // is "a.b.c".
  std::string header;
  std::string key;
  size_t pos = 0;
  while (pos < offset && pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // The line is cut at offset, so the key on the failing line counts only if its equals sign
    // comes before the error.
    std::string_view line = text.substr(pos, std::min(end, offset) - pos);
    line = text::TrimSpace(line);
    if (!line.empty() && line.front() == '[') {
      std::string_view h = line;
      while (!h.empty() && h.front() == '[') h.remove_prefix(1);
      // If the bracket is not closed before the cut, close is npos and substr takes the rest of
      // the line as the header.
      const size_t close = h.find(']');
      header = std::string(text::TrimSpace(h.substr(0, close)));
      // A key assigned under the previous header does not belong to the new table.
      key.clear();
    } else if (!line.empty() && line.front() != '#') {
      const size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string_view k = text::TrimSpace(line.substr(0, eq));
        // The length test keeps a lone quote character from passing as both its own opening and
        // closing quote.
        if (k.size() >= 2 && (k.front() == '"' || k.front() == '\'') && k.back() == k.front()) {
          k = k.substr(1, k.size() - 2);
        }
        key = std::string(k);
      }
    }
    pos = end + 1;
  }
  if (header.empty()) return key;
  if (key.empty()) return header;
  return header + "." + key;
}

Error ParseError(const toml::parse_error& err, std::string_view text) {
  TOMLParseError e;
  const toml::source_region& src = err.source();
  e.Line = static_cast<int64_t>(src.begin.line);
  e.Column = static_cast<int64_t>(src.begin.column);
  e.Description = std::string(err.description());
  const size_t begin = OffsetOf(text, e.Line, e.Column);
  size_t end = begin;
  // The reader's end position is used only when the region has width on a single line. Otherwise
  // the range falls back to one byte below.
  if (src.end.line == src.begin.line && src.end.column > src.begin.column) {
    end = OffsetOf(text, static_cast<int64_t>(src.end.line), static_cast<int64_t>(src.end.column));
  }
  // At the very end of the text there is no byte to cover, so the length stays 0.
  if (end <= begin && begin < text.size()) end = begin + 1;
  e.Offset = static_cast<int64_t>(begin);
  e.Length = static_cast<int64_t>(end - begin);
  e.Key = LastKeyBefore(text, begin);
  // A line of 0 means the reader gave no position, and the message is then the bare description.
  std::string msg = e.Line > 0 ? fmt::format("line {} column {}: {}", e.Line, e.Column, e.Description) : e.Description;
  return Error::Typed(std::move(e), std::move(msg));
}

// Recurses through arrays and tables. JSON has no date or time type, so the default branch stores
// those as strings in their TOML spelling: 1979-05-27 becomes "1979-05-27".
nlohmann::json ToJSON(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return n.as_string()->get();
    case toml::node_type::integer: return n.as_integer()->get();
    case toml::node_type::floating_point: return n.as_floating_point()->get();
    case toml::node_type::boolean: return n.as_boolean()->get();
    case toml::node_type::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const toml::node& e : *n.as_array()) out.push_back(ToJSON(e));
      return out;
    }
    case toml::node_type::table: {
      nlohmann::json out = nlohmann::json::object();
      for (auto&& [k, v] : *n.as_table()) out[std::string(k.str())] = ToJSON(v);
      return out;
    }
    default: {
      std::ostringstream os;
      if (auto* d = n.as_date())
        os << d->get();
      else if (auto* t = n.as_time())
        os << t->get();
      else if (auto* dt = n.as_date_time())
        os << dt->get();
      return os.str();
    }
  }
}

// Walks a parsed table and a field table together, writing values through untyped member pointers.
// path_ is a stack holding the key being decoded: each push is popped before a failure is passed
// up, while the error itself is built deeper down, when the path is still complete.
class Decoder {
 public:
  explicit Decoder(Metadata* md) : md_(md) {}

  // obj must be the struct that rec describes. Members whose keys are absent keep their values,
  // and the first failure stops the walk, leaving members already written as they are. With meta
  // false, key paths are not recorded but unknown keys still are.
  Result<> Table(const toml::table& t, const Record& rec, void* obj, bool meta) {
    for (auto&& [k, node] : t) {
      path_.emplace_back(k.str());
      if (meta && md_ != nullptr) md_->Add(path_);
      Result<> r;
      if (const Field* f = rec.Find(k.str())) {
        r = Value(*f, node, f->member(obj), meta);
      } else {
        // An unknown key is noted, not refused, and the decode goes on. Only the topmost unknown
        // key of a subtree is listed, together with the keys valid beside it.
        if (md_ != nullptr) {
          Metadata::UnknownKey u{path_, {}};
          for (const Field& known : rec.fields) u.known.emplace_back(known.key);
          md_->AddUnknown(std::move(u));
        }
        // Nothing decodes this subtree, so its paths are recorded here to let IsDefined answer for
        // them too.
        if (meta && md_ != nullptr && node.is_table()) RecordKeys(*node.as_table());
      }
      path_.pop_back();
      QM_TRY(r);
    }
    return Ok();
  }

 private:
  // Needs a non-null md_, which its caller has checked. Arrays are not entered, so tables inside
  // them leave no paths.
  void RecordKeys(const toml::table& t) {
    for (auto&& [k, node] : t) {
      path_.emplace_back(k.str());
      md_->Add(path_);
      if (node.is_table()) RecordKeys(*node.as_table());
      path_.pop_back();
    }
  }

  Result<std::string> String(const toml::node& n) {
    if (auto* s = n.as_string()) return s->get();
    return Fail(TypeError(n, path_, "string"));
  }
  Result<int64_t> Int(const toml::node& n) {
    if (auto* i = n.as_integer()) return i->get();
    return Fail(TypeError(n, path_, "integer"));
  }
  // Fails on the first element that is not a string: for paths = ["a", 1] the error names the key
  // paths, wants string and has integer. An empty array gives an empty list.
  Result<std::vector<std::string>> StringList(const toml::node& n) {
    const toml::array* a = n.as_array();
    if (a == nullptr) return Fail(TypeError(n, path_, "array of strings"));
    std::vector<std::string> out;
    for (const toml::node& e : *a) {
      const auto* s = e.as_string();
      if (s == nullptr) return Fail(TypeError(e, path_, "string"));
      out.push_back(s->get());
    }
    return out;
  }
  Result<const toml::table*> TableOf(const toml::node& n) {
    if (const toml::table* t = n.as_table()) return t;
    return Fail(TypeError(n, path_, "table"));
  }

  // The kind selects the cast, so m must point at exactly the C++ type that goes with f.kind.
  // Scalars and lists replace the old value, while string, integer and free-form maps are merged
  // key by key.
  Result<> Value(const Field& f, const toml::node& n, void* m, bool meta) {
    switch (f.kind) {
      case Kind::String: {
        QM_ASSIGN_OR_RETURN(*static_cast<std::string*>(m), String(n));
        return Ok();
      }
      case Kind::Int: {
        QM_ASSIGN_OR_RETURN(*static_cast<int64_t*>(m), Int(n));
        return Ok();
      }
      // The optional keeps an explicit 0 apart from a key that was not given.
      case Kind::OptInt: {
        QM_ASSIGN_OR_RETURN(int64_t v, Int(n));
        *static_cast<std::optional<int64_t>*>(m) = v;
        return Ok();
      }
      case Kind::Float: {
        // A whole number is accepted for a float setting, so 3 is stored as 3.0. The reverse does
        // not hold: Int refuses 3.0.
        if (auto* d = n.as_floating_point()) {
          *static_cast<double*>(m) = d->get();
        } else if (auto* i = n.as_integer()) {
          *static_cast<double*>(m) = static_cast<double>(i->get());
        } else {
          return Fail(TypeError(n, path_, "number"));
        }
        return Ok();
      }
      case Kind::Bool:
      case Kind::OptBool: {
        const auto* b = n.as_boolean();
        if (b == nullptr) return Fail(TypeError(n, path_, "boolean"));
        if (f.kind == Kind::Bool)
          *static_cast<bool*>(m) = b->get();
        else
          *static_cast<std::optional<bool>*>(m) = b->get();
        return Ok();
      }
      case Kind::StringList: {
        QM_ASSIGN_OR_RETURN(*static_cast<std::vector<std::string>*>(m), StringList(n));
        return Ok();
      }
      // An empty array still sets the optional, which keeps "set to nothing" distinct from "not
      // set".
      case Kind::OptStringList: {
        QM_ASSIGN_OR_RETURN(std::vector<std::string> v, StringList(n));
        *static_cast<std::optional<std::vector<std::string>>*>(m) = std::move(v);
        return Ok();
      }
      // Entries the document does not name survive: a map of a=1, b=2 read with b=3, c=4 ends as
      // a=1, b=3, c=4. Only the first level of keys is recorded, so tables nested in a free-form
      // value leave no paths.
      case Kind::StringMap:
      case Kind::IntMap:
      case Kind::AnyMap: {
        QM_ASSIGN_OR_RETURN(const toml::table* t, TableOf(n));
        for (auto&& [k, v] : *t) {
          path_.emplace_back(k.str());
          if (meta && md_ != nullptr) md_->Add(path_);
          // The outcome is held until path_ has been popped. Returning from inside the branches
          // would leave a stale key on the stack.
          Result<> r;
          if (f.kind == Kind::StringMap) {
            auto s = String(v);
            if (s)
              (*static_cast<StringMap*>(m))[std::string(k.str())] = std::move(*s);
            else
              r = Fail(s.error());
          } else if (f.kind == Kind::IntMap) {
            auto i = Int(v);
            if (i)
              (*static_cast<std::map<std::string, int64_t>*>(m))[std::string(k.str())] = *i;
            else
              r = Fail(i.error());
          } else {
            (*static_cast<std::map<std::string, nlohmann::json>*>(m))[std::string(k.str())] = ToJSON(v);
          }
          path_.pop_back();
          QM_TRY(r);
        }
        return Ok();
      }
      case Kind::Table: {
        QM_ASSIGN_OR_RETURN(const toml::table* t, TableOf(n));
        return Table(*t, *f.sub(), m, meta);
      }
      case Kind::OptTable: {
        QM_ASSIGN_OR_RETURN(const toml::table* t, TableOf(n));
        return Table(*t, *f.sub(), f.ops->ensure(m), meta);
      }
      // The list is rebuilt, not merged by position. The array check comes before clear, so a
      // value of the wrong type fails with the old entries still in place.
      case Kind::TableList: {
        const toml::array* a = n.as_array();
        if (a == nullptr) return Fail(TypeError(n, path_, "array of tables"));
        f.ops->clear(m);
        for (const toml::node& e : *a) {
          const toml::table* t = e.as_table();
          if (t == nullptr) return Fail(TypeError(e, path_, "table"));
          // Recording is switched off because all elements share one path, and their keys could
          // not be told apart in the metadata.
          QM_TRY(Table(*t, *f.sub(), f.ops->append(m), false));
        }
        return Ok();
      }
      // Each named entry is decoded onto what fresh returns for its key. An entry that is not a
      // table fails under its own path, after the entries before it were decoded.
      case Kind::TableMap: {
        QM_ASSIGN_OR_RETURN(const toml::table* t, TableOf(n));
        for (auto&& [k, v] : *t) {
          path_.emplace_back(k.str());
          if (meta && md_ != nullptr) md_->Add(path_);
          Result<> r;
          if (const toml::table* et = v.as_table()) {
            r = Table(*et, *f.sub(), f.ops->fresh(m, std::string(k.str())), meta);
          } else {
            r = Fail(TypeError(v, path_, "table"));
          }
          path_.pop_back();
          QM_TRY(r);
        }
        return Ok();
      }
    }
    return Ok();
  }

  // Borrowed, and null when the caller wants no metadata.
  Metadata* md_;
  std::vector<std::string> path_;
};

// Gives readConfigText the signature of ReadTextFunc for the two merge functions that read from
// disk.
Result<std::string> ReadText(const std::string& path) { return readConfigText(path); }

}  // namespace

// Matches one exact path. A parent table counts as defined because the decoder adds it separately
// before its children.
bool Metadata::IsDefined(std::initializer_list<std::string_view> path) const {
  std::vector<std::string> key;
  key.reserve(path.size());
  for (std::string_view p : path) key.emplace_back(p);
  return keys_.contains(key);
}

namespace {

// The documents of the last few texts parsed. One edit of the configuration
// reads the same text several times over (the file alone, merged, its
// providers apart; the saved text checked, then read back by the next
// edit), and the parse is most of an edit's cost. A text that does not
// parse is never kept.
class recentDocuments {
 public:
  // The lock is released during the parse, so two threads that miss on the same text may both
  // parse it and both store a copy. Documents are shared and const, so one dropped from the queue
  // stays valid for whoever still holds it.
  Result<std::shared_ptr<const toml::table>> Parse(std::string_view text) {
    {
      std::lock_guard lock(mu_);
      for (const auto& [kept, doc] : docs_) {
        if (kept == text) return doc;
      }
    }
    // The bounds are checked before the parser sees the text. A kept text passed them when it was
    // first parsed.
    QM_TRY(CheckTOMLBounds(text));
    std::shared_ptr<const toml::table> doc;
    try {
      doc = std::make_shared<const toml::table>(toml::parse(text));
    } catch (const toml::parse_error& err) {
      return Fail(ParseError(err, text));
    }
    if (text.size() <= kLargestKept) {
      std::lock_guard lock(mu_);
      docs_.emplace_front(std::string(text), doc);
      // The oldest insertion goes first. A hit does not move its entry forward, so this is not
      // least-recently-used order.
      if (docs_.size() > kKept) docs_.pop_back();
    }
    return doc;
  }

 private:
  static constexpr size_t kKept = 2;  // the file as it was and as an edit saves it
  // 262144 bytes. Longer texts are still parsed but not kept, so each decode of one pays for a
  // full parse.
  static constexpr size_t kLargestKept = size_t{256} << 10;
  std::mutex mu_;
  std::deque<std::pair<std::string, std::shared_ptr<const toml::table>>> docs_;
};

// Never destroyed: a configuration may be read as the process ends.
recentDocuments& recentTOML() {
  static auto* r = new recentDocuments;
  return *r;
}

}  // namespace

// Metadata is cleared first, so a text that does not parse leaves none from an earlier document. A
// type error midway leaves both target and metadata partly filled.
Result<> decodeTOMLText(std::string_view text, const Record& record, void* target, Metadata* metadata) {
  if (metadata != nullptr) metadata->Clear();
  QM_ASSIGN_OR_RETURN(std::shared_ptr<const toml::table> doc, recentTOML().Parse(text));
  return Decoder(metadata).Table(*doc, record, target, true);
}

Result<> decodeTOMLBytes(std::string_view bytes, const Record& record, void* target, Metadata* metadata) {
  const std::string text = fileutil::encoding::DecodeToUTF8(bytes);
  return decodeTOMLText(text, record, target, metadata);
}

Result<> decodeTOMLBytes(std::string_view bytes, Config& target, Metadata* metadata) {
  const std::string text = fileutil::encoding::DecodeToUTF8(bytes);
  // The provider step has to know whether the document defined providers, even when the caller
  // passed no metadata.
  Metadata local;
  Metadata* md = metadata != nullptr ? metadata : &local;
  QM_TRY(decodeTOMLText(text, schema::ConfigRecord(), &target, md));
  return isolateDecodedProviders(text, target, *md);
}

Result<> decodeTOMLFileResolved(std::string_view path, const Record& record, void* target, Metadata* metadata) {
  QM_ASSIGN_OR_RETURN(std::string bytes, readConfigText(std::string(path)));
  return decodeTOMLText(bytes, record, target, metadata);
}

Result<> decodeTOMLFileResolved(std::string_view path, Config& target, Metadata* metadata) {
  QM_ASSIGN_OR_RETURN(std::string text, readConfigText(std::string(path)));
  return decodeTOMLBytes(text, target, metadata);
}

Result<> decodeTOMLFile(std::string_view path, const Record& record, void* target, Metadata* metadata) {
  QM_ASSIGN_OR_RETURN(std::string real, resolveConfigReadPath(path));
  return decodeTOMLFileResolved(real, record, target, metadata);
}

Result<> decodeTOMLFile(std::string_view path, Config& target, Metadata* metadata) {
  QM_ASSIGN_OR_RETURN(std::string real, resolveConfigReadPath(path));
  return decodeTOMLFileResolved(real, target, metadata);
}

Result<> isolateDecodedProviders(std::string_view text, Config& config, const Metadata& metadata) {
  // Without a providers key the entries came from the target as it was before, and they must stay.
  if (config.Providers.empty() || !metadata.IsDefined({"providers"})) return Ok();
  schema::ProvidersOnly fresh;
  // Decoding onto a new record keeps values of the earlier entries out of the new ones. Null is
  // passed because decodeTOMLText clears the metadata it is given, and the caller still needs its
  // own.
  if (auto r = decodeTOMLText(text, schema::ProvidersOnlyRecord(), &fresh, nullptr); !r) {
    return Fail(Wrap(r.error(), "decode providers"));
  }
  config.Providers = std::move(fresh.Providers);
  return Ok();
}

// The caller's metadata is cleared at the start and filled only at the end, so it is empty after a
// missing file or any failure.
Result<> mergeFileSnapshotWithRead(Config& config, std::string_view path, const ReadTextFunc& read,
                                   Metadata* metadata) {
  Metadata local;
  Metadata* md = metadata != nullptr ? metadata : &local;
  md->Clear();
  QM_ASSIGN_OR_RETURN(ConfigStat st, statConfigPath(path));
  if (!st.exists) return Ok();
  auto text = read(st.path);
  if (!text) return Fail(Wrap(text.error(), "config {}", path));
  // The file by itself: checked before anything is merged, and read again
  // below for what its providers store.
  Config alone;
  // Runs the same text against a scratch Config, so a syntax or type error shows up here, before
  // config has been written to.
  if (auto r = decodeTOMLBytes(*text, alone, nullptr); !r) return Fail(Wrap(r.error(), "config {}", path));
  Metadata decoded;
  if (auto r = decodeTOMLBytes(*text, config, &decoded); !r) return Fail(Wrap(r.error(), "config {}", path));
  // The currency mark is worked out on the file's own providers, then carried to the merged ones
  // by trimmed name, so " x " and "x" match. Where names repeat in the file, the last entry's mark
  // is used.
  if (decoded.IsDefined({"providers"})) {
    markPersistedDeepSeekOfficialPricing(alone);
    std::map<std::string, std::string, std::less<>> persisted;
    for (const ProviderEntry& p : alone.Providers) {
      persisted[std::string(text::TrimSpace(p.Name))] = p.persistedOfficialCurrency;
    }
    for (ProviderEntry& p : config.Providers) {
      auto it = persisted.find(text::TrimSpace(p.Name));
      // A provider without a match gets a blank mark, not whatever it held before the merge.
      p.persistedOfficialCurrency = it == persisted.end() ? "" : it->second;
    }
  }
  *md = std::move(decoded);
  return Ok();
}

Result<> mergeFile(Config& config, std::string_view path) {
  return mergeFileSnapshotWithRead(config, path, ReadText, nullptr);
}

Result<> mergeFileSnapshot(Config& config, std::string_view path, Metadata* metadata) {
  return mergeFileSnapshotWithRead(config, path, ReadText, metadata);
}

// Every failure, from resolving the path to parsing, gives the same empty text as a file that sets
// none of these keys.
std::string projectRoutingText(std::string_view path) {
  auto resolved = resolveConfigAccessPath(path, false);
  if (!resolved) return "";
  auto bytes = readConfigText(*resolved);
  if (!bytes) return "";
  if (!CheckTOMLBounds(*bytes)) return "";
  toml::table doc;
  try {
    doc = toml::parse(*bytes);
  } catch (const toml::parse_error&) {
    return "";
  }
  toml::table routing;
  for (std::string_view key : {"default_model", "providers"}) {
    // Nodes are copied as parsed, without a check against the field tables, so a value of the
    // wrong type still appears in the text.
    if (const toml::node* n = doc.get(key)) routing.insert(key, *n);
  }
  // The skill folders it names decide what enters every system prompt.
  if (const toml::node* n = doc.at_path("skills.paths").node()) {
    // Only paths is carried over. Other keys under skills do not affect the result.
    toml::table skills;
    skills.insert("paths", *n);
    routing.insert("skills", std::move(skills));
  }
  if (routing.empty()) return "";
  std::ostringstream out;
  // Printed from the parsed tree, so editing comments or blank lines in the file leaves the text
  // the same.
  out << routing;
  return out.str();
}

// The decoded Config is thrown away and only the outcome is kept. Unknown keys do not fail the
// check, while syntax errors, exceeded bounds and wrong types do.
Result<> ValidateBytes(std::string_view bytes) {
  Config c = Default();
  if (auto r = decodeTOMLBytes(bytes, c, nullptr); !r) return Fail(Wrap(r.error(), "config"));
  return Ok();
}

}  // namespace qm::config
