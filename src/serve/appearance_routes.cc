// The appearance settings of the desktop: language, zoom, reading size and
// fonts, and a wallpaper the user uploads into the state root's "appearance"
// folder. No grant and no rebuild: the front end applies the look itself.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/load.h"
#include "config/storage.h"
#include "fileutil/aside.h"
#include "fileutil/osfile.h"
#include "hash/base64.h"
#include "hash/hash.h"
#include "json/span.h"
#include "serve/reply.h"
#include "serve/server.h"
#include "serve/settings.h"
#include "serve/settings_body.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::serve {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr size_t kAppearanceBodyLimit = 65536;
constexpr size_t kWallpaperBodyLimit = 16778240;  // 16 MiB and 1 KiB
constexpr int64_t kWallpaperMaxBytes = 12582912;  // 12 MiB
constexpr size_t kWallpaperBodyDepth = 64;
constexpr size_t kFontFamilyMaxBytes = 200;

struct wallpaperType {
  std::string_view mime;
  std::string_view ext;
};
constexpr std::array<wallpaperType, 5> kWallpaperTypes = {{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"image/avif", ".avif"},
    {"image/gif", ".gif"},
}};

std::string appearanceDir() {
  const std::string state = config::storageRootDir("state");
  return state.empty() ? std::string() : (fs::path(state) / "appearance").string();
}

// A name writeWallpaper makes: 16 lower-case hex digits and an extension of
// the table. Nothing else is read or removed, whatever the configuration says.
bool wallpaperName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != 16) return false;
  for (char c : name.substr(0, 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view ext = name.substr(16);
  return std::any_of(kWallpaperTypes.begin(), kWallpaperTypes.end(), [&](const auto& t) { return t.ext == ext; });
}

std::string contentTypeOf(std::string_view name) {
  for (const auto& t : kWallpaperTypes) {
    if (name.ends_with(t.ext)) return std::string(t.mime);
  }
  return "application/octet-stream";
}

// The upload's "mime" and "data", read as spans over the request: the
// megabytes of base64 are decoded where they lie in the body rather than
// built into a JSON string first. Other keys are ignored; null counts as
// absent; none for a body past the cap or anything but one JSON object.
struct wallpaperUpload {
  std::string mime;
  std::string_view raw;  // the text in the body when it has no escapes
  std::string unescaped;
  bool escaped = false;
  std::string_view data() const { return escaped ? std::string_view(unescaped) : raw; }
};

std::optional<wallpaperUpload> wallpaperBody(const Request& r) {
  if (r.Body.size() > kWallpaperBodyLimit) return std::nullopt;
  wallpaperUpload out;
  const std::string_view body = r.Body;
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return out;
  // Only the first value counts, as for the other settings bodies; it is
  // read in one pass, which stops at the object's end.
  const std::string_view first = body.substr(start);
  if (first.starts_with("null") &&
      (first.size() == 4 || std::string_view(" \t\r\n,").find(first[4]) != std::string_view::npos)) {
    return out;
  }
  if (first.front() != '{') return std::nullopt;
  size_t end = 0;
  auto doc = json::SpanDoc::ParseFirst(first, kWallpaperBodyDepth, end);
  if (!doc) return std::nullopt;
  // The value of a text member, or false when it has another type.
  auto textAt = [&](std::string_view key, auto&& take) {
    const uint32_t at = doc->Find(0, key);
    if (at == doc->End(0) || (*doc)[at].kind == json::SpanKind::kNull) return true;
    if ((*doc)[at].kind != json::SpanKind::kString) return false;
    take(at);
    return true;
  };
  const bool ok = textAt("mime", [&](uint32_t at) { doc->StringValue(at, out.mime); }) &&
                  textAt("data", [&](uint32_t at) {
                    const json::SpanNode& n = (*doc)[at];
                    out.escaped = n.escaped;
                    if (out.escaped) doc->StringValue(at, out.unescaped);
                    else out.raw = n.text.substr(1, n.text.size() - 2);
                  });
  if (!ok) return std::nullopt;
  return out;
}

// The image goes to the disk under a name wallpaperName never serves,
// hashed as it is written, then synced and renamed to its digest's name.
class wallpaperWriter {
 public:
  static Result<wallpaperWriter> Open(const std::string& dir) {
    wallpaperWriter w;
    w.dir_ = dir;
    QM_ASSIGN_OR_RETURN(w.file_, fileutil::osfile::CreateTemp(dir, ".upload-", ".part"));
    return w;
  }
  wallpaperWriter(wallpaperWriter&& other) noexcept
      : dir_(std::move(other.dir_)),
        file_(std::move(other.file_)),
        digest_(std::move(other.digest_)),
        done_(std::exchange(other.done_, true)) {}
  wallpaperWriter& operator=(wallpaperWriter&&) = delete;
  ~wallpaperWriter() { discard(); }

  // Hash and Write of one piece may run at once on two threads.
  void Hash(std::string_view piece) { digest_.Update(piece); }
  // The device starts on each piece as it is written, so the sync at the end
  // waits for the last pieces only.
  Result<> Write(std::string_view piece) {
    QM_TRY(file_.WriteAll(piece));
    file_.StartWriteOut();
    return Ok();
  }
  Result<> Add(std::string_view piece) {
    Hash(piece);
    return Write(piece);
  }
  // The name the image is stored under.
  Result<std::string> Finish(std::string_view ext) {
    // The mode is set before the flush so that it is on the device with the data.
    QM_TRY(file_.Chmod(0644));
    QM_TRY(file_.Sync());
    QM_TRY(file_.Close());
    const std::string name = digest_.SumHex().substr(0, 16) + std::string(ext);
    QM_TRY(fileutil::osfile::Rename(file_.Path(), fs::path(dir_) / name));
    done_ = true;
    return name;
  }
  void discard() {
    if (done_) return;
    (void)file_.Close();
    (void)fileutil::osfile::Remove(file_.Path());
    done_ = true;
  }

 private:
  wallpaperWriter() = default;
  std::string dir_;
  fileutil::osfile::File file_;
  hash::Sha256Hasher digest_;
  bool done_ = false;
};

// Text decoded a piece at a time (whole quanta), so the image is never held
// whole. Parked threads hash and write each piece while this one decodes the
// next into one of three kept buffers (fresh memory for every piece costs
// more in page faults than the decode).
constexpr size_t kWallpaperPieceChars = 1 << 20;
constexpr size_t kWallpaperBuffers = 3;

// The threads hand pieces over by watching counters rather than sleeping: a
// piece takes a fraction of a millisecond, and a wake-up tends to put the
// woken thread on the waker's core, which then runs them in turn.
template <class Ready>
void awaitPiece(Ready ready) {
  for (unsigned spins = 0; !ready(); ++spins) {
    if (spins < 4096) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

// One stage after the decode: takes the pieces in order as they are handed
// over, until none comes after those handed.
struct pieceStage {
  std::atomic<size_t> done{0};
  std::optional<fileutil::AsideTask> task;

  void start(const std::atomic<size_t>& handed, const std::atomic<bool>& over,
             const std::function<void(size_t)>& take) {
    task.emplace([&, take] {
      for (size_t n = 0;; ++n) {
        awaitPiece([&] { return handed.load(std::memory_order_acquire) > n || over.load(std::memory_order_acquire); });
        if (handed.load(std::memory_order_acquire) <= n) return;
        take(n);
        done.store(n + 1, std::memory_order_release);
      }
    });
  }
};

// The image of plain base64 text (no line breaks, padding only at its end)
// decoded into w; false when the text is anything else, for the whole
// decode to judge. Errors are the disk's.
Result<bool> streamWallpaper(std::string_view text, wallpaperWriter& w) {
  std::array<std::string, kWallpaperBuffers> pieces;  // piece n is in pieces[n % 3]
  std::atomic<size_t> handed{0};
  std::atomic<bool> over{false};  // no piece comes after those handed
  Result<> written = Ok();
  std::atomic<bool> failed{false};
  pieceStage hashing, writing;
  hashing.start(handed, over, [&](size_t n) { w.Hash(pieces[n % kWallpaperBuffers]); });
  writing.start(handed, over, [&](size_t n) {
    if (failed.load(std::memory_order_relaxed)) return;
    written = w.Write(pieces[n % kWallpaperBuffers]);
    if (!written) failed.store(true, std::memory_order_release);
  });
  // Without parked threads a stage would run only once waited for: then
  // this thread does it all.
  const bool aside = hashing.task->Aside() && writing.task->Aside();
  auto finish = [&] {
    over.store(true, std::memory_order_release);
    hashing.task->Wait();
    writing.task->Wait();
  };
  struct ending {
    decltype(finish)& f;
    ~ending() { f(); }
  } end{finish};
  for (size_t at = 0, n = 0; at < text.size(); at += kWallpaperPieceChars, ++n) {
    const std::string_view piece = text.substr(at, kWallpaperPieceChars);
    std::string& image = pieces[n % kWallpaperBuffers];
    if (aside) {
      // Its buffer is free once both stages are past the piece it held.
      awaitPiece([&] {
        return std::min(hashing.done.load(std::memory_order_acquire), writing.done.load(std::memory_order_acquire)) +
                   kWallpaperBuffers > n;
      });
      if (failed.load(std::memory_order_acquire)) break;
    }
    const bool decoded = hash::Base64DecodeInto(piece, image).has_value();
    const bool last = at + piece.size() == text.size();
    if (!decoded || image.empty() || (!last && image.size() != piece.size() / 4 * 3)) return false;
    if (aside) {
      handed.store(n + 1, std::memory_order_release);
    } else {
      w.Hash(image);
      QM_TRY(w.Write(image));
    }
  }
  finish();
  QM_TRY(written);
  return true;
}

void removeWallpaper(const std::string& name) {
  if (!wallpaperName(name)) return;
  const std::string dir = appearanceDir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove(fs::path(dir) / name, ec);  // a failure never fails the request
}

// Removing an image of megabytes takes milliseconds the answer need not
// wait for, so the previous image goes on a parked thread. An upload waits
// for that before it names its own image, so a removal never takes an image
// stored again since.
class wallpaperRemovals {
 public:
  void start(std::string name) {
    std::lock_guard lock(mu_);
    last_.reset();
    last_.emplace([name = std::move(name)] { removeWallpaper(name); });
  }
  void wait() {
    std::lock_guard lock(mu_);
    last_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<fileutil::AsideTask> last_;
};

// Never destroyed: a removal may still run as the process ends.
wallpaperRemovals& removals() {
  static auto* r = new wallpaperRemovals;
  return *r;
}

// Cut at the last whole character within the limit, so the file stays UTF-8.
std::string sanitizeFamily(std::string_view raw) {
  std::string v = text::Trimmed(raw);
  if (v.empty()) return v;
  if (v.size() > kFontFamilyMaxBytes) v = text::ClipBytes(v, kFontFamilyMaxBytes, "");
  if (v.find_first_of(";{}<>()\\\n\r") != std::string::npos) return "";
  return v;
}

ojson appearanceView(const config::Config& cfg) {
  const auto& a = cfg.Desktop.Appearance;
  ojson o = ojson::object();
  if (std::string lang = cfg.DesktopLanguage(); !lang.empty()) o["language"] = lang;
  if (a.Zoom != 0) o["zoom"] = a.Zoom;
  if (a.ReadSize != 0) o["readSize"] = a.ReadSize;
  if (!a.FontUI.empty()) o["fontUi"] = a.FontUI;
  if (!a.FontMono.empty()) o["fontMono"] = a.FontMono;
  if (!a.Wallpaper.File.empty()) {
    o["wallpaper"] = {{"url", "/appearance/wallpaper/" + a.Wallpaper.File},
                      {"opacity", a.Wallpaper.Opacity},
                      {"dim", a.Wallpaper.Dim},
                      {"focusX", a.Wallpaper.FocusX},
                      {"focusY", a.Wallpaper.FocusY}};
  }
  return o;
}

void badBody(ResponseWriter& w) { refuse(w, 400, "request.bad_body", "the request body could not be read"); }

double clampOrZero(double v, double lo, double hi) { return v <= 0 ? 0 : std::clamp(v, lo, hi); }

// One edit of the user file under its lock; the edited configuration, for the view.
Result<config::Config> editedUserConfig(const std::function<void(config::Config&)>& change) {
  userConfigEdit edit;
  if (Error e = edit.pathError()) return Fail(e);
  change(edit.config());
  QM_TRY(edit.save());
  return edit.config();
}

}  // namespace

void registerAppearanceRoutes(settingsRoutes& rt) {
  rt.open("GET /appearance", [](ResponseWriter& w, const Request&) {
    auto cfg = config::Load();
    if (!cfg) return writeErr(w, 500, cfg.error());
    writeJSON(w, appearanceView(*cfg));
  });

  rt.open("POST /appearance", [](ResponseWriter& w, const Request& r) {
    auto body = cappedObjectBody(r, kAppearanceBodyLimit);
    if (!body) return badBody(w);
    std::string language, fontUi, fontMono;
    double zoom = 0, readSize = 0, opacity = 0, dim = 0, focusX = 0, focusY = 0;
    bool ok = bodyText(*body, "language", language) && bodyText(*body, "fontUi", fontUi) &&
              bodyText(*body, "fontMono", fontMono) && bodyNumber(*body, "zoom", zoom) &&
              bodyNumber(*body, "readSize", readSize) && bodyNumber(*body, "opacity", opacity) &&
              bodyNumber(*body, "dim", dim) && bodyNumber(*body, "focusX", focusX) &&
              bodyNumber(*body, "focusY", focusY);
    if (!ok) return badBody(w);
    auto edited = editedUserConfig([&](config::Config& cfg) {
      const std::string lang = text::ToLower(text::TrimSpace(language));
      cfg.Desktop.Language = lang == "en" || lang == "zh" ? lang : "";
      auto& a = cfg.Desktop.Appearance;
      a.Zoom = clampOrZero(zoom, 0.7, 1.8);
      a.ReadSize = clampOrZero(readSize, 10, 26);
      a.FontUI = sanitizeFamily(fontUi);
      a.FontMono = sanitizeFamily(fontMono);
      a.Wallpaper.Opacity = std::clamp(opacity, 0.0, 1.0);
      a.Wallpaper.Dim = std::clamp(dim, 0.0, 1.0);
      a.Wallpaper.FocusX = std::clamp(focusX, 0.0, 1.0);
      a.Wallpaper.FocusY = std::clamp(focusY, 0.0, 1.0);
    });
    if (!edited) return writeErr(w, 500, edited.error());
    writeJSON(w, appearanceView(*edited));
  });

  rt.open("POST /appearance/wallpaper", [](ResponseWriter& w, const Request& r) {
    auto body = wallpaperBody(r);
    if (!body) return badBody(w);
    const std::string_view text = body->data();
    const std::string type = text::ToLower(text::TrimSpace(body->mime));
    auto known = std::find_if(kWallpaperTypes.begin(), kWallpaperTypes.end(), [&](const auto& t) { return t.mime == type; });
    const std::string dir = appearanceDir();
    auto prepareDir = [&]() -> Error {
      if (dir.empty()) return Error::New("no state folder is known on this machine");
      std::error_code ec;
      fs::create_directories(dir, ec);
      return ec ? Error::New("create " + dir + ": " + ec.message()) : Error();
    };
    std::optional<wallpaperWriter> out;
    // The usual upload, plain base64 of an accepted type within the cap,
    // streams; any other goes through the whole decode below, so its answer
    // and the order of the checks stay as they were.
    if (known != kWallpaperTypes.end() && !text.empty() && text.size() % 4 == 0 &&
        static_cast<int64_t>(text.size() / 4 * 3) <= kWallpaperMaxBytes) {
      if (Error e = prepareDir()) return writeErr(w, 422, e);
      auto opened = wallpaperWriter::Open(dir);
      if (!opened) return writeErr(w, 422, opened.error());
      out.emplace(std::move(*opened));
      auto streamed = streamWallpaper(text, *out);
      if (!streamed) return writeErr(w, 422, streamed.error());
      if (!*streamed) out.reset();
    }
    if (!out) {
      auto image = hash::Base64Decode(text);
      if (!image) return refuse(w, 400, "wallpaper.not_base64", "the image data was not base64");
      if (known == kWallpaperTypes.end()) return refuse(w, 422, "wallpaper.unsupported_type", "unsupported image type");
      if (image->empty()) return refuse(w, 422, "wallpaper.empty", "the image is empty");
      if (static_cast<int64_t>(image->size()) > kWallpaperMaxBytes) {
        return refuse(w, 422, "wallpaper.too_large", "image is larger than 12 MB", {{"limit", 12}});
      }
      if (Error e = prepareDir()) return writeErr(w, 422, e);
      auto opened = wallpaperWriter::Open(dir);
      if (!opened) return writeErr(w, 422, opened.error());
      out.emplace(std::move(*opened));
      if (auto added = out->Add(*image); !added) return writeErr(w, 422, added.error());
    }
    // The image is flushed and named on a parked thread while the
    // configuration is locked and loaded here; the configuration names it
    // only once it is on the device under its digest's name.
    Result<std::string> stored{std::string()};
    std::string previous;
    std::optional<config::Config> edited;
    {
      fileutil::AsideTask flushing([&] {
        removals().wait();
        stored = out->Finish(known->ext);
      });
      userConfigEdit edit;
      flushing.Wait();
      if (!stored) return writeErr(w, 422, stored.error());
      if (Error e = edit.pathError()) return writeErr(w, 500, e);
      auto& wp = edit.config().Desktop.Appearance.Wallpaper;
      previous = wp.File;
      wp.File = *stored;
      if (previous.empty()) {
        wp.Opacity = 0.5;
        wp.Dim = 0.55;
        wp.FocusX = 0.5;
        wp.FocusY = 0.5;
      }
      if (auto saved = edit.save(); !saved) return writeErr(w, 500, saved.error());
      edited = std::move(edit.config());
    }
    if (!previous.empty() && previous != *stored) removals().start(previous);
    writeJSON(w, appearanceView(*edited));
  });

  rt.open("DELETE /appearance/wallpaper", [](ResponseWriter& w, const Request&) {
    std::string previous;
    auto edited = editedUserConfig([&](config::Config& cfg) {
      auto& wp = cfg.Desktop.Appearance.Wallpaper;
      previous = wp.File;
      wp = {};
    });
    if (!edited) return writeErr(w, 500, edited.error());
    if (!previous.empty()) removeWallpaper(previous);
    w.WriteHeader(204);
  });

  rt.open("GET /appearance/wallpaper/{name}", [](ResponseWriter& w, const Request& r) {
    const std::string name = r.PathValue("name");
    auto notFound = [&] { refuseNotFound(w, "wallpaper", name); };
    auto cfg = config::Load();
    if (!cfg || name != cfg->Desktop.Appearance.Wallpaper.File || !wallpaperName(name)) return notFound();
    const std::string dir = appearanceDir();
    if (dir.empty()) return notFound();
    auto bytes = fileutil::osfile::ReadFileLimited(fs::path(dir) / name, kWallpaperMaxBytes);
    if (!bytes) return notFound();
    w.Header().Set("Content-Type", contentTypeOf(name));
    w.Header().Set("Cache-Control", "private, max-age=31536000, immutable");
    w.WriteHeader(200);
    w.WriteString(std::move(*bytes));
  });
}

}  // namespace qm::serve
