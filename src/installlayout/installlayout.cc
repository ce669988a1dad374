/*
 * Finds out which version directory of an installation is active, and accepts the answer only
 * after checks on both text and disk. ReadCurrent goes from a cleaned root to a size-limited read,
 * then to DecodeCurrent for strict parsing and purely textual rules, and last to
 * ValidateActiveDir, which looks at the real directories. ResolveInstallRoot works the other way
 * round, climbing from some path and trying ReadCurrent at each level. Nothing is cached, so each
 * call sees the disk as it is then.
 */
#include "installlayout/installlayout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "json/container_end.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "path/path.h"
#include "text/quote.h"

namespace qm::installlayout {

namespace {

// Paths on disk are handled in this style throughout; the Windows style appears only where
// activeDir is vetted as text.
constexpr path::PathStyle kHostStyle = path::PathStyle::Posix;
constexpr size_t kMaxPointerDepth = 8;


Error decodeFailure(const Error& cause) {
  return Error::WithCause("installlayout: decode current.json: " + cause.Message(), cause);
}

// The error number is passed in, so callers read errno right after the failing call, before
// building strings can overwrite it.
Error statError(std::string_view op, const std::string& p, int err) {
  return Errorf("{} {}: {}", op, p, std::strerror(err));
}

}  // namespace

// Size and nesting are bounded before the parser sees the data. Syntax, unknown keys, field types
// and trailing content come next, and the meaning of the values is checked last.
Result<CurrentPointer> DecodeCurrent(std::string_view data) {
  if (data.size() > kMaxCurrentBytes)
    return Failf("installlayout: decode current.json: file exceeds {} bytes", kMaxCurrentBytes);
  if (!json::NestingWithin(data, kMaxPointerDepth))
    return Failf("installlayout: decode current.json: nesting too deep");
  size_t start = 0;
  while (start < data.size() && ascii::IsSpace(data[start])) ++start;
  // Cuts off the first object so that trailing content can be judged separately: for `{"a":1} x`
  // the end is 7 and " x" remains. Data that does not start with a closed object is decoded whole.
  size_t end = start < data.size() && data[start] == '{' ? json::ContainerEnd(data, start) : std::string_view::npos;
  std::string_view first = end == std::string_view::npos ? data : data.substr(0, end);
  auto doc = json::Decode(first);
  if (!doc) return Fail(decodeFailure(doc.error()));
  auto rec = json::Record::Root(*doc, "CurrentPointer", "installlayout.CurrentPointer");
  if (!rec) return Fail(decodeFailure(rec.error()));
  if (doc->is_object()) {
    for (const auto& [key, _] : doc->items()) {
      // Keys match regardless of case, and any other key is refused, so a misspelled field is
      // reported by name.
      if (!json::KeyEqualFold(key, "schemaVersion") && !json::KeyEqualFold(key, "activeVersion") &&
          !json::KeyEqualFold(key, "activeDir")) {
        return Fail(decodeFailure(Errorf("json: unknown field {}", text::Quote(key))));
      }
    }
  }
  CurrentPointer p;
  if (auto r = rec->Int("schemaVersion", p.SchemaVersion); !r) return Fail(decodeFailure(r.error()));
  if (auto r = rec->String("activeVersion", p.ActiveVersion); !r) return Fail(decodeFailure(r.error()));
  if (auto r = rec->String("activeDir", p.ActiveDir); !r) return Fail(decodeFailure(r.error()));
  if (end != std::string_view::npos) {
    std::string_view rest = ascii::TrimSpace(data.substr(end));
    if (!rest.empty()) {
      auto second = json::Decode(rest);
      if (second) return Failf("installlayout: decode current.json: trailing JSON value");
      // Only what follows a complete first value decides: "{} {} x" is a second value too.
      size_t secondEnd = (rest[0] == '{' || rest[0] == '[') ? json::ContainerEnd(rest, 0) : std::string_view::npos;
      if (secondEnd != std::string_view::npos && json::Decode(rest.substr(0, secondEnd))) {
        return Failf("installlayout: decode current.json: trailing JSON value");
      }
      return Fail(decodeFailure(second.error()));
    }
  }
  if (p.SchemaVersion != 1) return Failf("installlayout: current.json schema {} is unsupported", p.SchemaVersion);
  QM_TRY(ValidateVersionName(p.ActiveVersion));
  QM_TRY(ValidateActiveDirRelative(p.ActiveVersion, p.ActiveDir));
  return p;
}

// Accepts a "v" and two to four dotted numbers with an optional suffix: "v1.2" and "v1.2.3-rc.1"
// pass, "v1" and "1.2.3" do not. The separate search for ".." is needed because the pattern alone
// would let "v1.2-a..b" through.
Result<> ValidateVersionName(std::string_view raw) {
  static const std::regex pattern(R"(^v[0-9]+(?:\.[0-9]+){1,3}(?:-[0-9A-Za-z.-]+)?$)");
  std::string_view name = ascii::TrimSpace(raw);
  if (name.empty()) return Failf("installlayout: activeVersion is empty");
  auto invalid = [&] { return Failf("installlayout: activeVersion {} is invalid", text::Quote(name)); };
  if (name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return invalid();
  }
  if (!std::regex_match(name.begin(), name.end(), pattern)) return invalid();
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7e) return invalid();
  }
  return {};
}

// Works on text alone and never touches the disk. Backslashes count as slashes, so for version
// v1.2.0 both "versions/v1.2.0" and "versions\v1.2.0" pass.
Result<> ValidateActiveDirRelative(std::string_view version, std::string_view rawDir) {
  QM_TRY(ValidateVersionName(version));
  std::string_view dir = ascii::TrimSpace(rawDir);
  if (dir.empty()) return Failf("installlayout: activeDir is empty");
  if (path::IsAbs(dir, path::PathStyle::Windows) || !path::VolumeName(dir, path::PathStyle::Windows).empty()) {
    return Failf("installlayout: activeDir must be relative");
  }
  std::string slash(dir);
  for (char& c : slash) {
    if (c == '\\') c = '/';
  }
  // The equality check below would refuse these too; testing them first gives the more telling
  // message.
  if (slash.starts_with("/") || slash.starts_with("../") || slash.find("/../") != std::string::npos ||
      slash.ends_with("/..") || slash == "..") {
    return Failf("installlayout: activeDir must not contain path traversal");
  }
  const std::string want = "versions/" + std::string(version);
  if (slash != want) return Failf("installlayout: activeDir {} must equal {}", text::Quote(slash), text::Quote(want));
  return {};
}

Result<std::string> cleanInstallRoot(std::string_view raw) {
  std::string_view trimmed = ascii::TrimSpace(raw);
  std::string root = trimmed.empty() ? std::string() : path::Clean(trimmed, kHostStyle);
  if (root.empty() || root == ".") return Failf("installlayout: install root is empty");
  if (!path::IsAbs(root, kHostStyle)) return Failf("installlayout: install root must be absolute");
  struct stat st {};
  // lstat does not follow a link in the last component, so a root that is itself a symlink fails
  // the directory test.
  if (::lstat(root.c_str(), &st) != 0) {
    Error cause = statError("lstat", root, errno);
    return Fail(Error::WithCause("installlayout: install root: " + cause.Message(), cause));
  }
  if (!S_ISDIR(st.st_mode)) return Failf("installlayout: install root must be a real directory");
  return root;
}

// Checks each level below the root from the top down: for "versions/v1.2.0" first root/versions,
// then root/versions/v1.2.0. The root itself is left to the caller, and a missing level is an
// error.
Result<> rejectSymlinkPathComponents(std::string_view root, std::string_view rel) {
  std::string at(root);
  size_t i = 0;
  // After the last part i becomes size + 1, which ends the loop; an empty rel takes one turn and
  // succeeds.
  while (i <= rel.size()) {
    size_t j = rel.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    at = path::Join({at, part}, kHostStyle);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      Error cause = statError("lstat", at, errno);
      return Fail(Error::WithCause(fmt::format("installlayout: inspect {}: {}", part, cause.Message()), cause));
    }
    if (S_ISLNK(st.st_mode)) return Failf("installlayout: symlink component {} is not allowed", text::Quote(part));
  }
  return {};
}

Result<> ValidateActiveDir(std::string_view rawRoot, std::string_view version, std::string_view dir) {
  QM_ASSIGN_OR_RETURN(std::string root, cleanInstallRoot(rawRoot));
  QM_TRY(ValidateActiveDirRelative(version, dir));
  std::string native(ascii::TrimSpace(dir));
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  const std::string full = path::Clean(path::Join({root, native}, kHostStyle), kHostStyle);
  auto rel = path::Rel(root, full, kHostStyle);
  if (!rel || rel->starts_with("..") || path::IsAbs(*rel, kHostStyle)) {
    return Failf("installlayout: activeDir escapes install root");
  }
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    Error cause = statError("lstat", full, errno);
    return Fail(Error::WithCause("installlayout: active version directory: " + cause.Message(), cause));
  }
  if (!S_ISDIR(st.st_mode)) return Failf("installlayout: active version path is not a real directory");
  // The lstat above notices a link only in the final component and follows one higher up, so the
  // levels in between need this walk.
  return rejectSymlinkPathComponents(root, *rel);
}

Result<CurrentPointer> ReadCurrent(std::string_view rawRoot) {
  QM_ASSIGN_OR_RETURN(std::string root, cleanInstallRoot(rawRoot));
  const std::string file = path::Join({root, kCurrentFile}, kHostStyle);
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(statError("open", file, errno ? errno : ENOENT));
  // One byte more than allowed, so an oversized file is refused by DecodeCurrent instead of being
  // parsed as a truncated document.
  std::string data(kMaxCurrentBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A short read sets the stream's fail state but is the normal case here; gcount gives the bytes
  // that really arrived.
  data.resize(static_cast<size_t>(in.gcount()));
  QM_ASSIGN_OR_RETURN(CurrentPointer p, DecodeCurrent(data));
  QM_TRY(ValidateActiveDir(root, p.ActiveVersion, p.ActiveDir));
  return p;
}

Result<std::string> ResolveInstallRoot(std::string_view raw) {
  std::string_view trimmed = ascii::TrimSpace(raw);
  std::string start = trimmed.empty() ? std::string(".") : path::Clean(trimmed, kHostStyle);
  if (!path::IsAbs(start, kHostStyle)) {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return Failf("getwd: {}", ec.message());
    start = path::Join({cwd, start}, kHostStyle);
  }
  struct stat st {};
  if (::lstat(start.c_str(), &st) != 0) return Fail(statError("lstat", start, errno));
  // A file, or a link since lstat does not follow it, is replaced by the directory that holds it.
  if (!S_ISDIR(st.st_mode)) start = path::Dir(start, kHostStyle);
  std::string dir = start;
  for (;;) {
    // Any failure moves the climb on, a malformed pointer as much as an absent one. From
    // /opt/q/bin the next try is /opt/q.
    if (ReadCurrent(dir)) return dir;
    const std::string parent = path::Dir(dir, kHostStyle);
    // At the filesystem root the starting directory is returned without an error, so success does
    // not prove that a pointer was found.
    if (parent == dir) return start;
    // Leaving a directory named kVersionsDir settles on its parent without reading a pointer
    // there, so a root is still found when its pointer is missing or broken.
    if (path::Base(dir, kHostStyle) == kVersionsDir) return parent;
    dir = parent;
  }
}

}  // namespace qm::installlayout
