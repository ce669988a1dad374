// The composer's attachments: a pasted image or file, or a file named by
// path, stored in the workspace's attachment folder, and paths dropped on the
// window turned into @-references.
#include <filesystem>

#include "base/ascii.h"
#include "control/refs/refs.h"
#include "control/session_api.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "hash/base64.h"
#include "json/decode.h"
#include "path/path.h"
#include "platform/host.h"
#include "serve/http/reply.h"
#include "serve/routes/attach_routes.h"
#include "serve/routes/server.h"

namespace qm::serve {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMostAttachmentBytes = 26214400;  // 25 MiB
// 25 MiB of Base64 with room for the other keys.
constexpr size_t kAttachmentBodyLimit = kMostAttachmentBytes / 3 * 4 + 1024;
constexpr size_t kDropBodyLimit = 1048576;
constexpr size_t kMostDroppedPaths = 64;

// A body cut at limit: anything longer no longer decodes.
std::optional<nlohmann::json> limitedBody(const Request& r, size_t limit) {
  if (r.Body.size() > limit) return std::nullopt;
  auto v = decodeLenient(r.Body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A string field; false when present with another type.
bool composerText(const nlohmann::json& body, std::string_view key, std::string& out) {
  const auto* v = json::FindKeyFold(body, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The stored path relative to the root ("/" separated) unless that climbs out.
std::string rootRelative(std::string_view root, std::string_view stored) {
  auto style = platform::HostPathStyle();
  if (!path::IsAbs(stored, style)) return std::string(stored);
  auto rel = path::Rel(root, stored, style);
  if (!rel) return std::string(stored);
  std::string slashed = path::ToSlash(*rel, style);
  if (slashed == ".." || slashed.starts_with("../")) return std::string(stored);
  return slashed;
}

// Whether the file, links resolved, lies inside the workspace root.
bool insideWorkspace(std::string_view root, std::string_view file) {
  if (ascii::TrimSpace(root).empty()) return false;
  auto realRoot = fileutil::EvalSymlinks(root);
  if (!realRoot) return false;
  const fs::path given{std::string(ascii::TrimSpace(file))};
  std::string real;
  if (auto r = fileutil::EvalSymlinks(given.string())) {
    real = *r;
  } else {
    // Missing: its folder decides, so the read reports what is wrong with it.
    std::error_code ec;
    auto folder = fileutil::EvalSymlinks(fs::absolute(given, ec).parent_path().string());
    if (!folder) return false;
    real = (fs::path(*folder) / given.filename()).string();
  }
  return path::HasPrefixPath(real, *realRoot, platform::HostPathStyle());
}

}  // namespace

Result<std::string> attachmentBytes(std::string_view path_in, std::string_view data) {
  std::string p(ascii::TrimSpace(path_in));
  if (p.empty()) {
    auto decoded = hash::Base64Decode(data);
    if (!decoded) return Failf("attachment data must be base64");
    return std::move(*decoded);
  }
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return Fail(Wrap(Errorf("stat {}: {}", p, ec.message()), "read attachment"));
  if (!fs::is_regular_file(st)) return Failf("attachment path is not a regular file");
  auto size = fs::file_size(p, ec);
  if (ec) return Fail(Wrap(Errorf("stat {}: {}", p, ec.message()), "read attachment"));
  if (size > static_cast<uintmax_t>(kMostAttachmentBytes)) {
    return Failf("attachment file is {} bytes; the limit is 25 MB ({} bytes)", size, kMostAttachmentBytes);
  }
  // The file may grow between the measure and the read.
  auto content = fileutil::osfile::ReadFileLimited(p, kMostAttachmentBytes);
  if (!content) return Fail(Wrap(content.error(), "read attachment"));
  return std::move(*content);
}

void Server::registerComposerRoutes(Router& rt) {
  rt.Handle("POST /attachments", [this](ResponseWriter& w, const Request& r) { attachments(w, r); });
  rt.Handle("POST /drop", [this](ResponseWriter& w, const Request& r) { drop(w, r); });
  rt.Handle("GET /complete", [this](ResponseWriter& w, const Request& r) { complete(w, r); });
}

void Server::attachments(ResponseWriter& w, const Request& r) {
  auto body = limitedBody(r, kAttachmentBodyLimit);
  std::string mime, name, data, file;
  if (!body || !composerText(*body, "mime", mime) || !composerText(*body, "name", name) ||
      !composerText(*body, "data", data) || !composerText(*body, "path", file)) {
    return refuse(w, 400, "request.bad_body", "the request body could not be read");
  }
  std::string root = ctl()->Queries().WorkspaceRoot();
  // Over the network a path names a file of the server's machine: only the
  // workspace's own files, or a client could copy out any file the server reads.
  if (!ascii::TrimSpace(file).empty() && normalizeSurface(surface_) != surface::kDesktop &&
      !insideWorkspace(root, file)) {
    return refuse(w, 403, "attachment.path_outside_workspace",
                  "attachment path is outside the workspace; send the file's contents as data instead");
  }
  auto bytes = attachmentBytes(file, data);
  if (!bytes) return writeErr(w, 400, bytes.error());
  bool asFile = !name.empty() && !ascii::ToLower(mime).starts_with("image/");
  auto stored = asFile ? control::SaveAttachmentBytesInRoot(root, name, *bytes)
                       : control::SaveImageBytesInRoot(root, mime, *bytes);
  if (!stored) return writeErr(w, 400, stored.error());
  std::string rel = rootRelative(root, *stored);
  nlohmann::ordered_json out;
  out["image"] = control::isImageAttachmentRef(rel);
  out["path"] = rel;
  out["ref"] = "@" + rel;
  writeJSON(w, out);
}

void Server::drop(ResponseWriter& w, const Request& r) {
  auto body = limitedBody(r, kDropBodyLimit);
  std::vector<std::string> paths;
  bool ok = body.has_value();
  if (ok) {
    const auto* v = json::FindKeyFold(*body, "paths");
    if (v && !v->is_null()) {
      ok = v->is_array();
      for (size_t i = 0; ok && i < v->size(); ++i) {
        ok = (*v)[i].is_string();
        if (ok) paths.push_back((*v)[i].get<std::string>());
        // A NUL would cut the path short where the system reads it.
        ok = ok && paths.back().find('\0') == std::string::npos;
      }
    }
  }
  if (!ok) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  if (paths.size() > kMostDroppedPaths) {
    return refuse(w, 400, "drop.too_many_paths", "too many paths in one drop",
                  {{"count", paths.size()}, {"limit", kMostDroppedPaths}});
  }
  auto c = ctl();
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : paths) {
    nlohmann::ordered_json entry;
    auto ref = c ? c->Refs().DroppedRef(p) : Result<std::pair<std::string, std::string>>(Failf("controller is not ready"));
    if (!ref) {
      entry["image"] = false;
      entry["error"] = ref.error().Message();
    } else {
      if (!ref->first.empty()) entry["ref"] = "@" + ref->first;
      if (!ref->second.empty()) entry["path"] = ref->second;
      entry["image"] = control::isImageAttachmentRef(ref->second);
    }
    out.push_back(std::move(entry));
  }
  writeJSON(w, out);
}

}  // namespace qm::serve
