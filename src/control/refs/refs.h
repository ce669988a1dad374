// "@" references in user input: the token grammar and its escaping, the
// reference record, confinement of a path to its base folder, the
// resolution result, pasted attachments and the outside-folder entries.
// Detection and resolution against a pane's workspace and outside folders
// live in references.h; the pure parts are here.
//
//   auto [blocks, notices] = api->Refs().ResolveRefs(ctx, "see @src/a.c");
//   auto [urls, refused] = api->Refs().resolveInputImageCandidates("@shot.png");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/services/services.h"
#include "path/style.h"

namespace qm::control {

enum refKind : int {
  refResource = 0,         // an MCP resource
  refFile = 1,             // a file or folder
  refImageAttachment = 2,  // an image among the pasted attachments
};

// One detected "@" reference.
struct ref {
  refKind kind = refFile;
  std::string server;       // resource only
  std::string uri;          // resource only
  std::string path;         // relative to baseDir, "/" separators; the token itself without a root
  std::string baseDir;      // "" means the controller's workspace root
  std::string displayPath;  // "" means path
  std::string raw;          // the token without "@"
};

// The blocks of a resolution and one notice per reference that failed.
struct RefResolution {
  std::string blocks;
  std::vector<std::string> notices;
};
using RefResolver = std::function<RefResolution(const Context& ctx, std::string_view text)>;

// The data URLs of an input's image references, and the images the vision
// budget refused.
struct RefImages {
  std::vector<std::string> dataURLs;
  std::vector<Error> refused;
};


// One listed or found item below an outside folder.
struct ExternalFolderRefEntry {
  std::string Name;
  std::string Path;  // the reference text, without "@"
  std::string DisplayName;
  std::string DisplayPath;
  bool IsDir = false;
};

// ---- Tokens ----

// The distinct "@" tokens of a text, in order of first appearance.
std::vector<std::string> parseRefTokens(std::string_view text);
// A backslash before every space and tab; the inverse drops those backslashes.
std::string EscapeRefPath(std::string_view path);
std::string UnescapeRefPath(std::string_view text);
// After "\" became "/": longer than 21 bytes and below ".quillmot/attachments/".
bool isAttachmentRef(std::string_view path);
// The lower-cased extension is one of the nine image extensions.
bool isImageAttachmentRef(std::string_view path);
// The resource test, then an attachment or an existing path (no workspace root).
bool classifyRef(std::string_view token, const std::vector<std::string>& server_names,
                 const std::function<bool(std::string_view)>& exists, ref& out);

// ---- Confinement (lexical, in the host's path style unless one is given) ----

struct AbsRef {
  std::string path;  // the joined absolute path
  std::string base;  // the absolute base
};
// nullopt when the path leaves the base. An empty base confines nothing.
std::optional<AbsRef> resolveAbsRef(std::string_view p, std::string_view base);
std::optional<AbsRef> resolveAbsRef(std::string_view p, std::string_view base, path::PathStyle style);
// Local: not empty, no leading separator, no ":", no reserved device name,
// not climbing out with "..".
bool isLocalRelPath(std::string_view rel, path::PathStyle style);
struct WorkspaceRel {
  std::string rel;
  std::string abs;
  std::string root;
};
std::optional<WorkspaceRel> workspaceRel(std::string_view p, std::string_view root);
// The relative path ("/" separators) of an existing file or folder below root,
// looked up through a confined root handle.
std::optional<std::string> workspaceRefPath(std::string_view p, std::string_view root);
bool fileRefExists(std::string_view p, std::string_view root);
std::string cleanAbsPath(std::string_view p);

// ---- Lines that begin with "/" ----

std::optional<std::string> FileRefLine(std::string_view line);
bool SlashCodeCommentLine(std::string_view line);
std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view root);
bool SlashPathLikeLine(std::string_view line);
std::optional<std::string> leadingSlashPathToken(std::string_view line);
std::vector<std::string> pathTokenCandidates(std::string_view token);

// ---- Pasted attachments ----

// An attached file of any type, 1 byte to 25 MiB; the path relative to root.
Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view file_name,
                                              std::string_view bytes);
// A pasted PNG, JPEG, GIF or WebP, 1 byte to 10 MiB, named by its sniffed type.
Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view declared_mime, std::string_view bytes);
// The checked absolute path of an attachment about to be read.
Result<std::string> cleanAttachmentPath(std::string_view root, std::string_view rel);

// ---- Outside folders ----

std::string externalFolderRefToken(std::string_view folder);
std::string safeExternalFolderRefComponent(std::string_view name);
std::string normalizeExternalFolderRefToken(std::string_view text);
std::optional<std::string> cleanExternalFolderSubpath(std::string_view text);
std::string externalFolderDisplayPath(std::string_view folder, std::string_view sub);
std::string externalFolderDisplayName(std::string_view folder, std::string_view sub);
Result<std::string> normalizeDroppedPath(std::string_view p);

// ---- Images ----

// The MIME type of a file's first bytes by sniffing, else by its extension; "" for none.
std::string imageMime(std::string_view head, std::string_view name);
// "data:" + type + ";base64," + the bytes.
std::string imageDataURL(std::string_view mime, std::string_view bytes);

}  // namespace qm::control
