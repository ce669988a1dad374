#include "remote/bootstrap/records.h"

#include <array>

#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "json/encode.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/random.h"
#include "remote/client.h"
#include "store/paths.h"

namespace qm::remote::bootstrap {

namespace {

constexpr size_t kMostStateDepth = 8;

// The one field list of the state record: key, omitted when empty, and how
// the field is reached.
struct stateField {
  const char* key;
  bool omitEmpty;
  std::string ServeState::* text = nullptr;
  int64_t ServeState::* number = nullptr;
};

const std::array<stateField, 7>& stateFields() {
  static const std::array<stateField, 7> fields = {{
      {"pid", false, nullptr, &ServeState::PID},
      {"addr", false, &ServeState::Addr, nullptr},
      {"workspace", false, &ServeState::Workspace, nullptr},
      {"version", true, &ServeState::Version, nullptr},
      {"token_file", false, &ServeState::TokenFile, nullptr},
      {"log_file", true, &ServeState::LogFile, nullptr},
      {"started_at", true, nullptr, &ServeState::StartedAt},
  }};
  return fields;
}

}  // namespace

Result<std::string> MarshalState(const ServeState& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& f : stateFields()) {
    if (f.text) {
      if (f.omitEmpty && (s.*f.text).empty()) continue;
      doc[f.key] = s.*f.text;
    } else {
      if (f.omitEmpty && s.*f.number == 0) continue;
      doc[f.key] = s.*f.number;
    }
  }
  return json::EncodeIndent(doc, "", "  ");
}

Result<ServeState> UnmarshalState(std::string_view text) {
  if (text.size() > kMostStateBytes) return Failf("bootstrap: state file exceeds {} bytes", kMostStateBytes);
  if (!json::NestingWithin(text, kMostStateDepth)) return Failf("bootstrap: state file nests too deeply");
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Failf("bootstrap: state file is not JSON");
  if (!doc.is_object()) return Fail(json::ValueTypeError(json::KindName(doc), "bootstrap.ServeState"));
  ServeState s;
  for (const auto& f : stateFields()) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    bool ok = f.text ? json::DecodeString(*it, s.*f.text) : json::DecodeInt(*it, s.*f.number);
    if (!ok) {
      return Fail(json::FieldTypeError(json::KindName(*it), std::string("ServeState.") + f.key,
                                       f.text ? "string" : "int64"));
    }
  }
  return s;
}

StatePaths pathsFor(std::string_view home, std::string_view workspace) {
  using path::PathStyle;
  const std::string slug = store::RemoteWorkspaceSlug(workspace);
  StatePaths p;
  p.Dir = path::Join({home, ".quillmot", "remote"}, PathStyle::Posix);
  auto file = [&](std::string_view ext) { return path::Join({p.Dir, "serve-" + slug + std::string(ext)}, PathStyle::Posix); };
  p.StateJSON = file(".json");
  p.TokenFile = file(".token");
  p.LogFile = file(".log");
  p.PortFile = file(".port");
  p.PidFile = file(".pid");
  p.LockDir = file(".lock");
  p.LockOwner = path::Join({p.LockDir, "owner"}, PathStyle::Posix);
  return p;
}

Result<ExecResult> ClientConn::Exec(const Context& ctx, const std::string& command) { return c_.Exec(ctx, command); }
Result<std::shared_ptr<sftpfs::FS>> ClientConn::SFTP() { return c_.SFTP(); }

Result<std::string> generateToken() {
  std::array<uint8_t, 32> bytes{};
  QM_TRY(platform::CryptoRandom(std::span<uint8_t>(bytes.data(), bytes.size())));
  return hash::HexEncode(bytes);
}

}  // namespace qm::remote::bootstrap
