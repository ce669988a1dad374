/*
 * Packs an installed package folder into one in-memory zip after replacing credentials in a fixed
 * set of JSON files. Export first walks the resolved root and sorts what it finds into files to
 * pack, .env files left out and links. Only then does it open the archive and read, strip and add
 * the files one at a time. StripCredentials decodes a JSON text, stripNode rewrites the tree in
 * place while gathering variable names in a set, and the tree is encoded again. An error at any
 * step ends the export, so the caller gets a finished archive or none.
 */
#include "pluginpkg/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {

namespace fs = std::filesystem;

namespace {

// ${NAME}, $NAME, ${NAME or $NAME}: the captured name, else empty.
std::string placeholderName(std::string_view v) {
  v = text::TrimSpace(v);
  if (!v.starts_with("$")) return "";
  v.remove_prefix(1);
  if (v.starts_with("{")) v.remove_prefix(1);
  if (v.ends_with("}")) v.remove_suffix(1);
  if (v.empty()) return "";
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(v[0])) return "";
  // One foreign character makes the whole value a literal: "${A:-x}" fails at the colon, so
  // stripNode replaces it.
  for (char c : v)
    if (!letter(c) && !(c >= '0' && c <= '9')) return "";
  return std::string(v);
}

// Rewrites v in place. server is the name in force for the subtree: each entry of an mcpServers
// object sets its own key, everything else inherits the caller's.
void stripNode(nlohmann::json& v, const std::string& server, std::set<std::string>& names, int depth) {
  if (depth > 256) return;  // the decoder bounds depth already
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      nlohmann::json& val = it.value();
      if (key == "mcpServers") {
        if (val.is_object())
          for (auto s = val.begin(); s != val.end(); ++s) stripNode(s.value(), s.key(), names, depth + 1);
      } else if (key == "env" || key == "headers") {
        if (!val.is_object()) continue;
        for (auto m = val.begin(); m != val.end(); ++m) {
          // Only strings are replaced; a number such as "N": 3 goes out as it is.
          if (!m.value().is_string()) continue;
          // A value that already is a placeholder stays exactly as written, blanks included; only
          // its name is reported.
          if (std::string n = placeholderName(m.value().get<std::string>()); !n.empty()) {
            names.insert(n);
            continue;
          }
          // Server "github" with key "GITHUB_TOKEN" gives ${GITHUB_GITHUB_TOKEN}. Outside
          // mcpServers the server is empty, so API_KEY in a hook gives ${API_KEY}.
          const std::string n = exportVarName(server, m.key());
          m.value() = "${" + n + "}";
          names.insert(n);
        }
      } else {
        stripNode(val, server, names, depth + 1);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) stripNode(e, server, names, depth + 1);
  }
}

// Compares whole relative paths, so sub/.mcp.json does not match and is copied byte for byte. A
// match means the file must parse as JSON and falls under the manifest size limit.
bool rewritten(std::string_view rel) {
  return rel == ".mcp.json" || rel == "quillmot-plugin.json" || rel == ".claude/settings.json" ||
         rel == ".codex-plugin/plugin.json" || rel == ".claude-plugin/plugin.json" || rel == "hooks/hooks.json";
}

// Files of local secrets never leave with the package.
bool isEnvFile(std::string_view base) { return base == ".env" || base.starts_with(".env."); }

// Reads at most size bytes, the length lstat reported: a file that has grown since is cut there,
// one that has shrunk gives a shorter string.
Result<std::string> readBounded(const fs::path& p, int64_t size) {
  // If the last path component became a link after the walk, O_NOFOLLOW makes the open fail.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", p.string(), std::strerror(errno));
  std::string data;
  data.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved for the message first.
      const int e = errno;
      ::close(fd);
      return Failf("read {}: {}", p.string(), std::strerror(e));
    }
    // End of file before size bytes; without this exit the loop would spin on zero-length reads.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the zero-filled tail left when the file was shorter than expected.
  data.resize(got);
  return data;
}

}  // namespace

std::string exportVarName(std::string_view server, std::string_view key) {
  std::string base = text::Trimmed(server).empty() ? std::string(key) : std::string(server) + "_" + std::string(key);
  base = text::Trimmed(base);
  std::string out;
  // Steps by UTF-8 character, taking the length from the lead byte, so a multi-byte letter gives
  // one "_": "aé" and "k" join to "aé_k" and become "A__K".
  for (size_t i = 0; i < base.size();) {
    const unsigned char c = static_cast<unsigned char>(base[i]);
    size_t len = 1;
    if (c >= 0xf0) len = 4;
    else if (c >= 0xe0) len = 3;
    else if (c >= 0xc0) len = 2;
    const char u = static_cast<char>(std::toupper(c));
    if (len == 1 && ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))) {
      out += u;
    } else {
      out += '_';
    }
    // The min keeps a character cut off at the end of the text from moving i past it.
    i += std::min(len, base.size() - i);
  }
  const size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "SECRET";
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  return out;
}

Result<StrippedJSON> StripCredentials(std::string_view content) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(content));
  std::set<std::string> names;
  stripNode(doc, "", names, 0);
  QM_ASSIGN_OR_RETURN(std::string out, json::Encode(doc, json::FileOptions()));
  return StrippedJSON{std::move(out), std::vector<std::string>(names.begin(), names.end())};
}

Result<ExportResult> Export(std::string_view name, std::string_view root) {
  if (!IsValidName(name)) return Failf("invalid plugin name {}", text::Quote(name));
  std::error_code ec;
  // The root itself may be a link and is resolved here; the rule against links applies to what
  // lies below it.
  const fs::path real = fs::canonical(std::string(root), ec);
  if (ec) return Failf("resolve {}: {}", std::string(root), ec.message());

  struct file {
    std::string rel;
    fs::path path;
  };
  std::vector<file> files;
  std::vector<std::string> omitted;
  std::vector<std::string> links;
  std::function<Result<>(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                          const std::string& prefix) -> Result<> {
    // The listing is read completely before any recursion, so only one directory is open at a time
    // however deep the tree goes.
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return Failf("read {}: {}", dir.string(), ec.message());
    // Sorting makes the archive and link order independent of the order the file system lists
    // names in.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
      const std::string base = e.path().filename().string();
      const std::string rel = prefix.empty() ? base : prefix + "/" + base;
      std::error_code se;
      // symlink_status looks at the link itself, so a link to a folder is not taken for a folder
      // and entered.
      const fs::file_status st = e.symlink_status(se);
      if (se) return Failf("stat {}: {}", e.path().string(), se.message());
      if (fs::is_directory(st)) {
        if (base == ".git" || base == ".hg" || base == ".svn") continue;
        QM_TRY(walk(e.path(), rel));
        continue;
      }
      // A link may lead out of the package: it is never followed.
      if (fs::is_symlink(st)) {
        links.push_back(rel);
        continue;
      }
      // Sockets, devices and pipes are passed over; opening a pipe for reading could block for
      // lack of a writer.
      if (!fs::is_regular_file(st)) continue;
      if (isEnvFile(base)) {
        omitted.push_back(rel);
        continue;
      }
      files.push_back({rel, e.path()});
    }
    return Ok();
  };
  QM_TRY(walk(real, ""));

  // The archive grows in pieces: no doubling buffer while it is written.
  std::deque<std::string> pieces;
  struct archive* a = archive_write_new();
  // Declared after pieces, so it is destroyed first: on an early return, freeing the archive may
  // still flush into pieces through the callback.
  struct writerFree {
    struct archive* a;
    ~writerFree() { archive_write_free(a); }
  } freeWriter{a};
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  if (archive_write_open(
          a, &pieces, nullptr,
          [](struct archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::deque<std::string>*>(d)->emplace_back(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
          },
          nullptr) != ARCHIVE_OK)
    return Failf("zip: {}", archive_error_string(a));

  std::set<std::string> names;
  // Counts content bytes before compression, after stripping. The comparison is strict: four files
  // of 16777216 bytes make exactly 67108864 and pass, one more byte fails.
  int64_t total = 0;
  const std::string limit = fmt::format("plugin {} exceeds the {} MB export limit", text::Quote(name), 64);
  for (const file& f : files) {
    struct stat info {};
    if (::lstat(f.path.c_str(), &info) != 0) return Failf("stat {}: {}", f.path.string(), std::strerror(errno));
    // Checked before reading: an oversized package is never read whole.
    if (!rewritten(f.rel) && total + info.st_size > kMaxExportBytes) return Fail(Error::New(limit));
    if (rewritten(f.rel) && info.st_size > kMaxManifestBytes)
      return Failf("{}: file is larger than {} bytes", f.rel, kMaxManifestBytes);
    QM_ASSIGN_OR_RETURN(std::string content, readBounded(f.path, info.st_size));
    if (rewritten(f.rel)) {
      auto s = StripCredentials(content);
      if (!s) return Failf("{}: {}", f.rel, s.error().Message());
      content = std::move(s->Content);
      names.insert(s->Variables.begin(), s->Variables.end());
    }
    // Stripping can change a file's length, so the rewritten size is what counts, and the limit is
    // tested again.
    total += static_cast<int64_t>(content.size());
    if (total > kMaxExportBytes) return Fail(Error::New(limit));
    struct archive_entry* e = archive_entry_new();
    const std::string entryName = std::string(name) + "/" + f.rel;
    archive_entry_set_pathname(e, entryName.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    // The mode travels in the external attributes: scripts stay executable.
    archive_entry_set_perm(e, (info.st_mode & 0100) ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    const int hr = archive_write_header(a, e);
    // Released before hr is looked at, so success and failure both free the entry.
    archive_entry_free(e);
    if (hr != ARCHIVE_OK) return Failf("zip {}: {}", entryName, archive_error_string(a));
    if (!content.empty() && archive_write_data(a, content.data(), content.size()) < 0)
      return Failf("zip {}: {}", entryName, archive_error_string(a));
  }
  // Closing writes the zip's central directory through the callback, so it has to come before the
  // pieces are joined.
  if (archive_write_close(a) != ARCHIVE_OK) return Failf("zip: {}", archive_error_string(a));
  ExportResult out;
  // The exact size is reserved once, and each piece is dropped as soon as it is copied, so the
  // pieces shrink while the string fills.
  size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  out.Zip.reserve(size);
  while (!pieces.empty()) {
    out.Zip += pieces.front();
    pieces.pop_front();
  }
  out.Variables.assign(names.begin(), names.end());
  // Walk order is not string order: folder "a" is walked before "a-b", yet "a-b/.env" sorts before
  // "a/.env".
  std::sort(omitted.begin(), omitted.end());
  out.Omitted = std::move(omitted);
  out.Links = std::move(links);
  return out;
}

}  // namespace qm::pluginpkg
