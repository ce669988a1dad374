// Decoding TOML configuration text onto an existing record, changing only the
// keys the document names, and the one-file merge that layering is made of.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/schema.h"

namespace qm::config {

// The key paths a decoded document defines (present, whatever the value,
// including an empty table). Arrays of tables are recorded by their key only.
class Metadata {
 public:
  bool IsDefined(std::initializer_list<std::string_view> path) const;
  bool IsDefined(const std::vector<std::string>& path) const { return keys_.contains(path); }
  void Add(std::vector<std::string> path) { keys_.insert(std::move(path)); }
  void Clear() {
    keys_.clear();
    unknown_.clear();
  }
  bool empty() const { return keys_.empty(); }
  const std::set<std::vector<std::string>>& Keys() const { return keys_; }

  // A key no setting reads, with the keys its table does know.
  struct UnknownKey {
    std::vector<std::string> path;
    std::vector<std::string> known;
  };
  void AddUnknown(UnknownKey k) { unknown_.push_back(std::move(k)); }
  const std::vector<UnknownKey>& Unknown() const { return unknown_; }

 private:
  std::set<std::vector<std::string>> keys_;
  std::vector<UnknownKey> unknown_;
};

// A TOML syntax error (also a number out of range), found with As<TOMLParseError>.
struct TOMLParseError {
  int64_t Line = 0;    // 1-based
  int64_t Column = 0;  // 1-based, in characters
  int64_t Offset = 0;  // byte offset of the offending text
  int64_t Length = 0;  // its length in bytes (at least 1 when inside the text)
  std::string Key;     // the last key read before the error
  std::string Description;
};

// A value of the wrong type for its key, found with As<TOMLTypeError>.
struct TOMLTypeError {
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Key;  // the dotted key path
};

// Decodes UTF-8 TOML text onto target, a record of the given field table.
Result<> decodeTOMLText(std::string_view text, const schema::Record& record, void* target, Metadata* metadata);

// The bytes converted to UTF-8 (marks and UTF-16 detected), then decoded. For
// a Config the providers are isolated after the decode.
Result<> decodeTOMLBytes(std::string_view bytes, Config& target, Metadata* metadata = nullptr);
Result<> decodeTOMLBytes(std::string_view bytes, const schema::Record& record, void* target,
                         Metadata* metadata = nullptr);

// Resolve the read path (its error unchanged), then decodeTOMLFileResolved.
Result<> decodeTOMLFile(std::string_view path, Config& target, Metadata* metadata = nullptr);
Result<> decodeTOMLFile(std::string_view path, const schema::Record& record, void* target,
                        Metadata* metadata = nullptr);
// Read the text (a read error unchanged), then decodeTOMLBytes.
Result<> decodeTOMLFileResolved(std::string_view path, Config& target, Metadata* metadata = nullptr);
Result<> decodeTOMLFileResolved(std::string_view path, const schema::Record& record, void* target,
                                Metadata* metadata = nullptr);

// When the document defines providers and the config holds entries after the
// decode, the list is replaced by freshly decoded entries ("decode providers: ...").
Result<> isolateDecodedProviders(std::string_view text, Config& config, const Metadata& metadata);

// Reads a file's text (UTF-8).
using ReadTextFunc = std::function<Result<std::string>(const std::string& path)>;

// The one-file merge of path onto config: a missing file changes nothing; a
// file that fails to read or decode leaves config untouched ("config <path>: ...").
Result<> mergeFileSnapshotWithRead(Config& config, std::string_view path, const ReadTextFunc& read, Metadata* metadata);
Result<> mergeFile(Config& config, std::string_view path);
Result<> mergeFileSnapshot(Config& config, std::string_view path, Metadata* metadata);

// Whether bytes would load: decoded onto a fresh Default() ("config: ...").
Result<> ValidateBytes(std::string_view bytes);

// A project configuration's "default_model" and "providers" in one canonical
// TOML text (what trusting the workspace's routing covers); empty when it sets
// neither, cannot be read or does not parse.
std::string projectRoutingText(std::string_view path);

}  // namespace qm::config
