// Image references as data URLs: every reference of an input that names an
// image is read under confinement, checked, fitted to the vision budget and
// handed on as a data URL; refusals of the budget are kept for the report.
#include <algorithm>
#include <mutex>

#include "control/refs/references.h"
#include "control/refs/refs.h"
#include "control/refs/refs_internal.h"
#include "hash/base64.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "platform/pathstat.h"
#include "text/printf.h"
#include "text/strings.h"
#include "visionimage/visionimage.h"

namespace qm::control {
namespace {

// 10 * 1024 * 1024 bytes, the limit on what is read, before any fitting.
constexpr int64_t kMaxImageBytes = 10'485'760;
constexpr size_t kSniffBytes = 512;

// Guards readHook, which tests may set while another thread reads.
std::mutex readHookMu;
std::function<void()> readHook;

void runReadHook() {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and run outside it, so a hook that sets or clears the hook
    // does not deadlock.
    std::lock_guard lock(readHookMu);
    hook = readHook;
  }
  if (hook) hook();
}

// Reads four bytes, lowest first: 28 00 00 00 in hex gives 40. The caller makes sure that at + 4
// bytes are there.
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// "BM" alone is two common letters: a BMP needs its extension or an info
// header of a size that the format defines.
bool looksLikeBMP(std::string_view head, std::string_view ext) {
  if (ext == ".bmp") return true;
  // The info header follows the 14-byte file header and starts with its own size in 4 bytes, hence
  // 18.
  if (head.size() < 18) return false;
  uint32_t info = le32(head, 14);
  for (uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
    if (info == known) return true;
  return false;
}

std::string lowerExt(std::string_view name) {
  std::string ext = path::Ext(name, path::PathStyle::Posix);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The image types of the standard content sniffing.
std::string sniffImage(std::string_view b, std::string_view ext) {
  if (std::string m = visionimage::DetectMime(b); !m.empty()) return m;
  // The length is given because a plain literal would end at its first zero byte and compare as
  // empty.
  if (b.size() >= 4 &&
      (b.substr(0, 4) == std::string_view("\0\0\1\0", 4) || b.substr(0, 4) == std::string_view("\0\0\2\0", 4)))
    return "image/x-icon";
  if (b.starts_with("BM") && looksLikeBMP(b, ext)) return "image/bmp";
  return "";
}

Result<std::string> dataURLFromImageReader(platform::OpenedFile& file, std::string_view name) {
  // The first bytes tell whether this is an image at all, so a text file
  // is not read whole only to be turned away.
  auto head = file.ReadUpTo(kSniffBytes);
  if (!head) return Fail(head.error());
  if (head->empty()) return Fail(Error::New("image must be between 1 byte and 10 MB"));
  // Goes by DetectMime alone, not by the wider sniffImage or the extension, because the result is
  // passed on to Fit.
  std::string mime = visionimage::DetectMime(*head);
  if (mime.empty()) return Fail(text::GoErrorf("%s is not a supported image", std::string(name)));
  // Asks for one byte more than allowed, so an oversized file shows itself instead of being cut
  // off. After a head of 512 bytes that is up to 10,485,249 more.
  auto rest = file.ReadUpTo(static_cast<size_t>(kMaxImageBytes) + 1 - head->size());
  if (!rest) return Fail(rest.error());
  std::string bytes = *head + *rest;
  if (bytes.size() > static_cast<size_t>(kMaxImageBytes))
    return Fail(Error::New("image must be between 1 byte and 10 MB"));
  auto fitted = visionimage::Fit(bytes, mime);
  // %w keeps the cause in the chain, so resolveInputImageCandidates can still recognise
  // ErrVisionBudget behind the name.
  if (!fitted) return Fail(text::GoErrorf("%s: %w", std::string(name), fitted.error()));
  return imageDataURL(fitted->mime, fitted->bytes);
}

}  // namespace

void SetAttachmentReadHookForTest(std::function<void()> hook) {
  std::lock_guard lock(readHookMu);
  readHook = std::move(hook);
}

// The content wins over the name; the extension is asked only when the bytes say nothing. An
// unrecognised head named "a.JPG" therefore still gives image/jpeg. An empty result means no
// image.
std::string imageMime(std::string_view head, std::string_view name) {
  std::string ext = lowerExt(name);
  if (std::string m = sniffImage(head.substr(0, std::min(head.size(), kSniffBytes)), ext); !m.empty()) return m;
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "";
}

std::string imageDataURL(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + hash::Base64Encode(bytes);
}

// Reads an image of the workspace or of an outside folder. The path is resolved against base, and
// from then on the file is reached through a handle on that folder.
Result<std::string> visionFileImageDataURL(std::string_view p, std::string_view base) {
  auto abs = resolveAbsRef(p, base);
  if (!abs) return Fail(Error::New("file does not exist"));
  if (base.empty()) return Fail(Error::New("workspace root is required for file image references"));
  auto handle = platform::ConfinedRoot::Open(abs->base);
  if (!handle) return Fail(handle.error());
  auto style = platform::HostPathStyle();
  auto rel = path::Rel(abs->base, abs->path, style);
  if (!rel) return Fail(rel.error());
  std::string r = path::ToSlash(*rel, style);
  // Lstat reports a link as such, so the test below can refuse it.
  auto looked = (*handle)->Lstat(r);
  if (!looked) return Fail(looked.error());
  if (looked->isSymlink) return Fail(Error::New("image path must not be a symlink"));
  // Folders, empty files and oversized files are turned away before anything is opened. The reader
  // checks the size again, as the file may grow meanwhile.
  if (looked->isDir || looked->size <= 0 || looked->size > kMaxImageBytes)
    return Fail(Error::New("image must be between 1 byte and 10 MB"));
  auto file = (*handle)->OpenFile(r, false);
  if (!file) return Fail(file.error());
  auto opened = (*file)->Stat();
  if (!opened) return Fail(opened.error());
  // Compares the file looked at with the one opened, to catch a swap between the two calls.
  if (!platform::SameFile(*looked, *opened)) return Fail(Error::New("image changed while opening"));
  return dataURLFromImageReader(**file, p);
}

// Returns the original bytes of a saved attachment with their detected type; fitting is left to
// visionImageDataURL. Identity and size are compared both before and after the read.
Result<imageBytes> readAttachmentImage(std::string_view root, std::string_view rel_in) {
  auto full = cleanAttachmentPath(root, rel_in);
  if (!full) return Fail(full.error());
  auto looked = platform::LstatPath(*full);
  if (!looked) return Fail(platform::StatPath(*full).error());
  if (looked->isSymlink) return Fail(Error::New("attachment path must not be a symlink"));
  if (looked->isDir || looked->size <= 0 || looked->size > kMaxImageBytes)
    return Fail(Error::New("attachment image must be between 1 byte and 10 MB"));
  // Opened through the attachment folder as a confined root, the final
  // element never followed.
  std::string root_dir(text::TrimSpace(root));
  // Built in the same way as in cleanAttachmentPath, trimmed root and "." for an empty one, so
  // that Rel below yields the plain path under the folder.
  std::string dir = (root_dir.empty() ? std::string(".") : root_dir) + "/.quillmot/attachments";
  auto handle = platform::ConfinedRoot::Open(dir);
  if (!handle) return Fail(handle.error());
  auto below = path::Rel(dir, *full, path::PathStyle::Posix);
  if (!below) return Fail(below.error());
  auto file = (*handle)->OpenFile(*below, false);
  if (!file) return Fail(file.error());
  auto opened = (*file)->Stat();
  if (!opened) return Fail(opened.error());
  auto same = [&](const platform::FileInfo& a) { return a.dev == opened->dev && a.ino == opened->ino; };
  auto first = (*handle)->Lstat(*below);
  // The name must still lead to the opened file, by device and inode, and its size must match the
  // first look.
  if (!first || !same(*first) || first->size != looked->size)
    return Fail(Error::New("attachment changed while opening"));
  // One byte above the limit, so that a file that grew after the size check is noticed.
  auto bytes = (*file)->ReadUpTo(static_cast<size_t>(kMaxImageBytes) + 1);
  if (!bytes) return Fail(bytes.error());
  if (bytes->empty() || bytes->size() > static_cast<size_t>(kMaxImageBytes))
    return Fail(Error::New("attachment image must be between 1 byte and 10 MB"));
  // Gives a test the chance to change the file between the read and the second check.
  runReadHook();
  auto after = (*file)->Stat();
  if (!after) return Fail(after.error());
  auto now = (*handle)->Lstat(*below);
  // Looks at both the descriptor and the name: the first shows a file that grew or shrank, the
  // second a name that now leads to another file.
  if (!now || !same(*now) || after->size != opened->size || now->size != opened->size)
    return Fail(Error::New("attachment changed while reading"));
  std::string mime = visionimage::DetectMime(*bytes);
  if (mime.empty()) return Fail(Error::New("attachment is not an image"));
  return imageBytes{std::move(*bytes), mime};
}

Result<std::string> visionImageDataURL(std::string_view root, std::string_view rel) {
  auto img = readAttachmentImage(root, rel);
  if (!img) return Fail(img.error());
  auto fitted = visionimage::Fit(img->bytes, img->mime);
  if (!fitted) return Fail(text::GoErrorf("%s: %w", std::string(rel), fitted.error()));
  return imageDataURL(fitted->mime, fitted->bytes);
}

// Picks the reader by kind: files are confined to base, attachments to the attachment folder below
// it.
Result<std::string> visionRefImageDataURL(std::string_view base, const ref& r) {
  switch (r.kind) {
    case refFile: return visionFileImageDataURL(r.path, base);
    case refImageAttachment: return visionImageDataURL(base, r.path);
    default: return Fail(Error::New("reference is not an image"));
  }
}

RefImages References::resolveInputImageCandidates(std::string_view input) const {
  RefImages out;
  for (const auto& r : detectRefsMode(input, false)) {
    // A reference into an outside folder brings its own base; the rest belong to the workspace.
    std::string base = r.baseDir.empty() ? workspaceRoot_ : r.baseDir;
    auto url = visionRefImageDataURL(base, r);
    // Each reference is simply tried, so a failure is normal for one that names a text file. Such
    // errors are dropped, and just the budget refusals are passed on.
    if (url) {
      out.dataURLs.push_back(std::move(*url));
    } else if (Is(url.error(), visionimage::ErrVisionBudget)) {
      out.refused.push_back(url.error());
    }
  }
  return out;
}

}  // namespace qm::control
