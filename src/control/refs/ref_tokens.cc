// "@" tokens: their grammar and escaping, confinement of a path to its base
// folder, detection of references in an input, and the predicates for lines
// that begin with "/".
#include <re2/re2.h>

#include <filesystem>

#include "base/ascii.h"
#include "control/refs/references.h"
#include "control/refs/refs.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "platform/pathstat.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Finds "@" references in an input and decides what each one names. parseRefTokens cuts out the
// tokens, and detectRefsMode tests each as a resource, then as an external folder, then as a path,
// either inside the workspace or as typed. Workspace paths go through resolveAbsRef and
// isLocalRelPath, which refuse on the text alone anything outside the base, before a ConfinedRoot
// is asked whether the path exists. The helpers for lines that begin with "/" reuse the same
// existence checks to turn such a line into a reference.
constexpr std::string_view kRefTrailing = ".,;!?)]}";
constexpr std::string_view kAttachmentPrefix = ".quillmot/attachments/";

// Only these five ASCII characters end a token; other Unicode spaces stay inside it.
bool isTokenEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Strips repeatedly, so "a.txt)." becomes "a.txt".
std::string_view trimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Each end is stripped on its own, so the quotes need not match or come in pairs.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Windows device names are reserved with any extension and in any case, so the part before the
// first dot is compared: "nul.txt" and "com1.log" match, "COM0" and "COM10" do not.
bool reservedDeviceName(std::string_view elem) {
  std::string_view stem = elem.substr(0, elem.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
    if (ascii::EqualFold(stem, name)) return true;
  if (stem.size() == 4 && (ascii::EqualFold(stem.substr(0, 3), "COM") || ascii::EqualFold(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '1' && stem[3] <= '9')
    return true;
  return false;
}

// The resource test: a server name, a colon and at least one character.
bool resourceToken(std::string_view token, const std::vector<std::string>& names, ref& out) {
  size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon + 1 >= token.size()) return false;
  std::string_view server = token.substr(0, colon);
  for (const auto& n : names) {
    if (n != server) continue;
    out = ref{};
    out.kind = refResource;
    out.server = std::string(server);
    out.uri = std::string(token.substr(colon + 1));
    out.raw = std::string(token);
    return true;
  }
  return false;
}

// Uses the working directory for a relative path and returns an empty string on error, which
// callers must test for.
std::string absoluteOrEmpty(std::string_view p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(p)), ec);
  if (ec) return {};
  return abs.string();
}

bool existsAsTyped(std::string_view p, bool allow_dir) {
  auto st = platform::StatPath(std::string(p));
  return st.has_value() && (allow_dir || !st->isDir);
}

}  // namespace

std::vector<std::string> parseRefTokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      ++i;
      continue;
    }
    std::string token;
    size_t j = i + 1;
    while (j < text.size() && !isTokenEnd(text[j])) {
      // Only a backslash before a space or tab is an escape; any other stays, so "src\a.cc" comes
      // through whole.
      if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == ' ' || text[j + 1] == '\t')) {
        token += text[j + 1];
        j += 2;
        continue;
      }
      token += text[j++];
    }
    std::string_view trimmed = trimRight(token, kRefTrailing);
    // Trimming can leave nothing, as with a lone "@" or "@...", and such tokens are dropped.
    if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.emplace_back(trimmed);
    i = j;
  }
  return out;
}

std::string EscapeRefPath(std::string_view p) {
  if (p.find_first_of(" \t") == std::string_view::npos) return std::string(p);
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

std::string UnescapeRefPath(std::string_view t) {
  if (t.find('\\') == std::string_view::npos) return std::string(t);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // Drops only the backslash; the blank after it is copied on the next pass.
    if (t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == ' ' || t[i + 1] == '\t')) continue;
    out += t[i];
  }
  return out;
}

bool isAttachmentRef(std::string_view p) {
  // Backslashes are turned into "/" first, so a path typed in Windows form matches the prefix too.
  std::string s = slashed(p);
  return s.size() > 21 && s.starts_with(kAttachmentPrefix);
}

// Goes by the extension alone, in any case, and does not open the file. The dot must follow the
// last separator.
bool isImageAttachmentRef(std::string_view p) {
  size_t sep = p.find_last_of("/\\");
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string ext = ascii::ToLower(p.substr(dot));
  for (std::string_view e : {".bmp", ".gif", ".jpg", ".png", ".svg", ".tif", ".jpeg", ".tiff", ".webp"})
    if (ext == e) return true;
  return false;
}

// A resource match comes first and needs no existence test; any other token must pass exists. When
// the result is false, out is left unchanged.
bool classifyRef(std::string_view token, const std::vector<std::string>& server_names,
                 const std::function<bool(std::string_view)>& exists, ref& out) {
  if (resourceToken(token, server_names, out)) return true;
  refKind kind;
  if (isAttachmentRef(token) && exists(token)) {
    kind = isImageAttachmentRef(token) ? refImageAttachment : refFile;
  } else if (exists(token)) {
    kind = refFile;
  } else {
    return false;
  }
  out = ref{};
  out.kind = kind;
  out.path = std::string(token);
  out.raw = std::string(token);
  return true;
}

// ---- Confinement ----

bool isLocalRelPath(std::string_view rel, path::PathStyle style) {
  if (rel == ".") return true;
  // A colon is refused in both path styles, which rules out drive prefixes such as "C:x" but also
  // a POSIX name like "a:b".
  if (rel.empty() || path::IsPathSeparator(rel.front(), style) || rel.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  // Looks at each element between separators, so "a/nul/b" is refused for its middle part. The
  // bound includes rel.size() so that the loop also covers an empty last element.
  while (start <= rel.size()) {
    size_t end = start;
    while (end < rel.size() && !path::IsPathSeparator(rel[end], style)) ++end;
    if (reservedDeviceName(rel.substr(start, end - start))) return false;
    start = end + 1;
  }
  // Cleaning folds inner steps first: "a/../b" becomes "b" and passes, while "a/../.." becomes
  // ".." and is refused.
  std::string cleaned = path::Clean(rel, style);
  if (cleaned == "..") return false;
  // The separator test keeps names that merely start with two dots: "../x" is refused, "..x" is
  // allowed.
  if (cleaned.size() > 2 && cleaned.starts_with("..") && path::IsPathSeparator(cleaned[2], style)) return false;
  return true;
}

std::optional<AbsRef> resolveAbsRef(std::string_view p, std::string_view base) {
  return resolveAbsRef(p, base, platform::HostPathStyle());
}

std::optional<AbsRef> resolveAbsRef(std::string_view p, std::string_view base, path::PathStyle style) {
  // Without a base there is nothing to confine to, so the path returns as typed and an empty base
  // marks the case.
  if (base.empty()) return AbsRef{std::string(p), ""};
  std::string abs_base(base);
  if (!path::IsAbs(abs_base, style)) {
    // Only the host can supply a working directory, so a relative base in another path style
    // cannot be made absolute.
    if (style != platform::HostPathStyle()) return std::nullopt;
    abs_base = absoluteOrEmpty(abs_base);
    if (abs_base.empty()) return std::nullopt;
  }
  abs_base = path::Clean(abs_base, style);
  std::string cleaned = path::Clean(p, style);
  std::string joined;
  if (path::IsAbs(cleaned, style)) {
    // A leading "/" names a place below the base here, as a volume-less
    // "\x" does on Windows, unless it already lies inside the base.
    if (style == path::PathStyle::Posix && !path::HasPrefixPath(cleaned, abs_base, style)) {
      // With base "/w", "/src/a.cc" becomes "/w/src/a.cc", while "/w/src/a.cc" is already inside
      // and is kept as it is.
      joined = path::Join({abs_base, cleaned}, style);
    } else {
      joined = cleaned;
    }
  } else {
    joined = path::Join({abs_base, cleaned}, style);
  }
  // Catches what the joining let through: "../x" on base "/w" becomes "/x", whose relative form
  // "../x" is not local. Symbolic links are not followed here.
  auto rel = path::Rel(abs_base, joined, style);
  if (!rel || !isLocalRelPath(*rel, style)) return std::nullopt;
  return AbsRef{joined, abs_base};
}

std::optional<WorkspaceRel> workspaceRel(std::string_view p, std::string_view root) {
  if (root.empty()) return std::nullopt;
  auto style = platform::HostPathStyle();
  auto r = resolveAbsRef(p, root, style);
  if (!r) return std::nullopt;
  auto rel = path::Rel(r->base, r->path, style);
  if (!rel || !isLocalRelPath(*rel, style)) return std::nullopt;
  return WorkspaceRel{*rel, r->path, r->base};
}

// Accepts files and folders and returns the path relative to the root with "/" separators,
// whichever way it was typed.
std::optional<std::string> workspaceRefPath(std::string_view p, std::string_view root) {
  auto wr = workspaceRel(p, root);
  if (!wr) return std::nullopt;
  auto handle = platform::ConfinedRoot::Open(wr->root);
  if (!handle) return std::nullopt;
  std::string rel = path::ToSlash(wr->rel, platform::HostPathStyle());
  if (!(*handle)->Stat(rel)) return std::nullopt;
  return rel;
}

// Unlike workspaceRefPath, this accepts no folders. An empty root means the path is tested as
// typed.
bool fileRefExists(std::string_view p, std::string_view root) {
  if (root.empty()) return existsAsTyped(p, false);
  auto wr = workspaceRel(p, root);
  if (!wr) return false;
  auto handle = platform::ConfinedRoot::Open(wr->root);
  if (!handle) return false;
  auto st = (*handle)->Stat(path::ToSlash(wr->rel, platform::HostPathStyle()));
  return st.has_value() && !st->isDir;
}

// Gives a key for comparing paths. It falls back to the given text when no absolute form can be
// had, and does not resolve symbolic links.
std::string cleanAbsPath(std::string_view p) {
  auto style = platform::HostPathStyle();
  std::string abs = absoluteOrEmpty(p);
  return path::Clean(abs.empty() ? std::string(p) : abs, style);
}

// ---- Lines that begin with "/" ----

bool SlashCodeCommentLine(std::string_view line) {
  std::string_view t = text::TrimSpace(line);
  return t.starts_with("//") || t.starts_with("/*");
}

// Treats the whole line as one path, blanks included, so the result must be escaped to survive
// parseRefTokens. Folders give nothing.
std::optional<std::string> FileRefLine(std::string_view line) {
  std::string_view t = trimQuotes(text::TrimSpace(line));
  if (t.empty() || !existsAsTyped(t, false)) return std::nullopt;
  return "@" + EscapeRefPath(t);
}

std::optional<std::string> leadingSlashPathToken(std::string_view line) {
  auto fields = text::Fields(text::TrimSpace(line));
  if (fields.empty()) return std::nullopt;
  std::string_view tok = trimQuotes(fields[0]);
  // A leading "//" is left out because it marks a code comment, not a path.
  if (!tok.starts_with("/") || tok.starts_with("//")) return std::nullopt;
  return std::string(tok);
}

std::vector<std::string> pathTokenCandidates(std::string_view token) {
  std::string_view t = trimRight(trimQuotes(token), kRefTrailing);
  if (t.empty()) return {};
  // The full token comes first, so a file whose name really ends in ":12" is preferred over the
  // same name without it.
  std::vector<std::string> out{std::string(t)};
  // Matches a line number with an optional column and a final colon: "/src/a.cc:12:5" also yields
  // "/src/a.cc".
  static const RE2 suffix(R"(:\d+(?::\d+)?:?$)");
  std::string stripped(t);
  if (RE2::Replace(&stripped, suffix, "") && stripped != t && !stripped.empty()) out.push_back(stripped);
  return out;
}

// Returns the first candidate that exists as a file. No escaping is needed, because the token was
// split at whitespace and holds none.
std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view root) {
  auto tok = leadingSlashPathToken(line);
  if (!tok) return std::nullopt;
  for (const auto& c : pathTokenCandidates(*tok))
    if (fileRefExists(c, root)) return "@" + c;
  return std::nullopt;
}

// Judges by shape, without looking at the disk: a second "/" is needed, so "/usr/bin" passes and
// "/help" does not.
bool SlashPathLikeLine(std::string_view line) {
  auto tok = leadingSlashPathToken(line);
  if (!tok) return false;
  for (const auto& c : pathTokenCandidates(*tok))
    if (c.size() > 1 && c.find('/', 1) != std::string::npos) return true;
  return false;
}

// ---- Detection ----

std::vector<ref> References::detectRefsMode(std::string_view input, bool scoped) const {
  auto tokens = parseRefTokens(input);
  if (tokens.empty()) return {};
  std::vector<std::string> names = services_->ServerNames();
  std::vector<ref> out;
  for (const auto& tok : tokens) {
    ref r;
    if (resourceToken(tok, names, r) || externalFolderRef(tok, r)) {
      out.push_back(std::move(r));
      continue;
    }
    if (!workspaceRoot_.empty()) {
      auto rel = workspaceRefPath(tok, workspaceRoot_);
      // With a workspace set, a token that is not found in it is dropped without a notice, so
      // ordinary "@name" mentions stay plain text.
      if (!rel) continue;
      r = ref{};
      r.kind = isAttachmentRef(*rel) && isImageAttachmentRef(*rel) ? refImageAttachment : refFile;
      r.path = *rel;
      // raw keeps the token as parsed for notices, while path holds the workspace form:
      // "/src/a.cc" is stored as "src/a.cc".
      r.raw = tok;
      out.push_back(std::move(r));
      continue;
    }
    // With no workspace, a scoped call keeps only resources and external folders; an unscoped one
    // also accepts files and folders as typed.
    if (scoped) continue;
    if (classifyRef(
            tok, names, [](std::string_view p) { return existsAsTyped(p, true); }, r))
      out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qm::control
