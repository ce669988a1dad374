// The appearance settings of the desktop: language, zoom, reading size and
// fonts, and a wallpaper the user uploads into the state root's "appearance"
// folder. No grant and no rebuild: the front end applies the look itself.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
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
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"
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

// Text taken out of a body between its quotes, at offset `at` of the body.
struct textLeftOut {
  size_t at = 0;
  std::string_view text;
};

// When cut is set, body is the upload with that text left out (a string of
// plain characters, which changes nothing a JSON reading decides); a "data"
// found where it was gets it back.
std::optional<wallpaperUpload> wallpaperBody(std::string_view body, size_t size, const textLeftOut* cut = nullptr) {
  if (size > kWallpaperBodyLimit) return std::nullopt;
  wallpaperUpload out;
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
                    if (cut && n.text.data() == body.data() + cut->at - 1 && n.text.size() == 2) {
                      out.raw = cut->text;
                      return;
                    }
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
        name_(std::move(other.name_)),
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
  // Once every piece is in: the name the image is stored under.
  std::string Name(std::string_view ext) {
    name_ = digest_.SumHex().substr(0, 16) + std::string(ext);
    return name_;
  }
  // Flushes the image and moves it to that name.
  Result<> Publish() {
    // The mode is set before the flush so that it is on the device with the data.
    QM_TRY(file_.Chmod(0644));
    QM_TRY(file_.Sync());
    QM_TRY(file_.Close());
    QM_TRY(fileutil::osfile::Rename(file_.Path(), fs::path(dir_) / name_));
    done_ = true;
    // The configuration names the image next: its name must be on the device first.
    return fileutil::osfile::SyncDir(dir_);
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
  std::string name_;
  bool done_ = false;
};

// Text decoded a piece at a time (whole quanta), so the image is never held
// whole. Parked threads hash and write each piece while this one decodes the
// next into one of three kept buffers (fresh memory for every piece costs
// more in page faults than the decode).
constexpr size_t kWallpaperPieceChars = 1 << 20;
constexpr size_t kWallpaperBuffers = 3;
// The most text the streamed decode takes: whole quanta of at most 12 MiB.
constexpr size_t kWallpaperMaxChars = kWallpaperMaxBytes / 3 * 4;

// The threads hand pieces over by watching counters rather than sleeping: a
// piece takes a fraction of a millisecond, and a wake-up tends to put the
// woken thread on the waker's core, which then runs them in turn. A wait of
// more than a couple of milliseconds (a slow client) naps between looks.
template <class Ready>
void awaitPiece(Ready ready) {
  std::chrono::steady_clock::time_point napFrom{};
  for (unsigned spins = 0; !ready(); ++spins) {
    if (spins < 4096) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (spins == 4096) napFrom = now + std::chrono::milliseconds(2);
    if (now < napFrom) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

class wallpaperPieces {
 public:
  explicit wallpaperPieces(wallpaperWriter& w) : w_(w) {
    hashing_.start(*this, [this](size_t n) { w_.Hash(pieces_[n % kWallpaperBuffers]); });
    writing_.start(*this, [this](size_t n) {
      if (failed_.load(std::memory_order_relaxed)) return;
      written_ = w_.Write(pieces_[n % kWallpaperBuffers]);
      if (!written_) failed_.store(true, std::memory_order_release);
    });
    // Without parked threads a stage would run only once waited for: then
    // this thread does it all.
    aside_ = hashing_.task->Aside() && writing_.task->Aside();
  }
  ~wallpaperPieces() { stop(); }
  wallpaperPieces(const wallpaperPieces&) = delete;
  wallpaperPieces& operator=(const wallpaperPieces&) = delete;

  // The next kWallpaperPieceChars of the text, or its last (shorter or not)
  // piece; false when the text is not plain base64 (no line breaks, padding
  // only at its end). Errors are the disk's.
  Result<bool> Add(std::string_view piece, bool last) {
    const size_t n = count_++;
    std::string& image = pieces_[n % kWallpaperBuffers];
    if (aside_) {
      // Its buffer is free once both stages are past the piece it held.
      awaitPiece([&] { return std::min(hashing_.done.load(), writing_.done.load()) + kWallpaperBuffers > n; });
      if (failed_.load(std::memory_order_acquire)) {
        QM_TRY(Finish());
      }
    }
    const bool decoded = hash::Base64DecodeInto(piece, image).has_value();
    if (!decoded || image.empty() || (!last && image.size() != piece.size() / 4 * 3)) return false;
    if (!aside_) {
      w_.Hash(image);
      QM_TRY(w_.Write(image));
      return true;
    }
    handed_.store(n + 1, std::memory_order_release);
    return true;
  }
  // Waits until every piece handed over is hashed and written.
  Result<> Finish() {
    stop();
    return written_;
  }

 private:
  // One stage after the decode: takes the pieces in order as they are
  // handed over, until none comes after those handed.
  struct stage {
    std::atomic<size_t> done{0};
    std::optional<fileutil::AsideTask> task;
    void start(wallpaperPieces& p, std::function<void(size_t)> take) {
      task.emplace([this, &p, take = std::move(take)] {
        for (size_t n = 0;; ++n) {
          awaitPiece([&] { return p.handed_.load(std::memory_order_acquire) > n || p.over_.load(); });
          if (p.handed_.load(std::memory_order_acquire) <= n) return;
          take(n);
          done.store(n + 1, std::memory_order_release);
        }
      });
    }
  };
  void stop() {
    over_.store(true, std::memory_order_release);
    hashing_.task->Wait();
    writing_.task->Wait();
  }

  wallpaperWriter& w_;
  std::array<std::string, kWallpaperBuffers> pieces_;  // piece n is in pieces_[n % 3]
  size_t count_ = 0;
  std::atomic<size_t> handed_{0};
  std::atomic<bool> over_{false};  // no piece comes after those handed
  std::atomic<bool> failed_{false};
  Result<> written_ = Ok();
  bool aside_ = false;
  stage hashing_, writing_;  // last: they go first, waited for
};

// The image of plain base64 text decoded into w; false when the text is
// anything else, for the whole decode to judge.
Result<bool> streamWallpaper(std::string_view text, wallpaperWriter& w) {
  wallpaperPieces pieces(w);
  for (size_t at = 0; at < text.size(); at += kWallpaperPieceChars) {
    const std::string_view piece = text.substr(at, kWallpaperPieceChars);
    QM_ASSIGN_OR_RETURN(const bool plain, pieces.Add(piece, at + piece.size() == text.size()));
    if (!plain) return false;
  }
  QM_TRY(pieces.Finish());
  return true;
}

Error prepareWallpaperDir(const std::string& dir) {
  if (dir.empty()) return Error::New("no state folder is known on this machine");
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec ? Error::New("create " + dir + ": " + ec.message()) : Error();
}

// Where the text of "data" starts when a body opens the usual way: an object
// whose members before "data" are strings without escapes or null. 0 while
// more of the body is needed to tell, npos when it opens another way.
size_t usualDataStart(std::string_view in) {
  constexpr size_t kMore = 0, kOther = std::string_view::npos;
  size_t i = 0;
  auto space = [&] {
    while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\r' || in[i] == '\n')) ++i;
    return i < in.size();
  };
  // Past a string without escapes: 1, 0 for more, -1 for another value.
  auto plainString = [&]() -> int {
    if (in[i] != '"') return -1;
    for (size_t j = i + 1; j < in.size(); ++j) {
      if (in[j] == '"') {
        i = j + 1;
        return 1;
      }
      if (in[j] == '\\' || static_cast<unsigned char>(in[j]) < 0x20) return -1;
    }
    return 0;
  };
  if (!space()) return kMore;
  if (in[i++] != '{') return kOther;
  for (;;) {
    if (!space()) return kMore;
    const size_t keyAt = i;
    if (int k = plainString(); k <= 0) return k == 0 ? kMore : kOther;
    const std::string_view key = in.substr(keyAt + 1, i - keyAt - 2);
    if (!space()) return kMore;
    if (in[i++] != ':') return kOther;
    if (!space()) return kMore;
    if (key == "data") return in[i] == '"' ? i + 1 : kOther;
    if (in[i] == 'n') {
      if (in.size() - i < 4) return kMore;
      if (in.substr(i, 4) != "null") return kOther;
      i += 4;
    } else if (int v = plainString(); v <= 0) {
      return v == 0 ? kMore : kOther;
    }
    if (!space()) return kMore;
    if (in[i++] != ',') return kOther;
  }
}

// The image decoded while its body still arrives, on the guess that "data"
// is plain base64 where a usual body has it. The route reads the whole body
// as for any other and takes this image only for exactly the text it names;
// otherwise the guess is thrown away with its temporary file.
class earlyWallpaper {
 public:
  explicit earlyWallpaper(std::string dir) : dir_(std::move(dir)) {}
  ~earlyWallpaper() { Arrived(); }
  earlyWallpaper(const earlyWallpaper&) = delete;
  earlyWallpaper& operator=(const earlyWallpaper&) = delete;

  // All of the body in so far, on the thread that reads the socket.
  void Seen(std::string_view in) {
    if (threaded_) {
      arrived_.store(in.size(), std::memory_order_release);
      return;
    }
    if (state_ == phase::looking) {
      const size_t start = usualDataStart(in);
      if (start == 0) {
        if (in.size() > kOpeningLimit) stop();
        return;
      }
      if (start == std::string_view::npos || prepareWallpaperDir(dir_)) return stop();
      auto opened = wallpaperWriter::Open(dir_);
      if (!opened) return stop();
      out_.emplace(std::move(*opened));
      pieces_.emplace(*out_);
      start_ = scanned_ = start;
      state_ = phase::decoding;
      // From here a thread of its own decodes the text as it lands, so the
      // socket is read as fast as the client sends, not between two decodes.
      body_ = in.data();
      arrived_.store(in.size(), std::memory_order_relaxed);
      threaded_ = true;
      decoder_.emplace([this] {
        if (threaded_) decodeArriving();
      });
      if (decoder_->Aside()) return;
      threaded_ = false;  // no thread to be had: decoded here between reads
      decoder_.reset();
    }
    decodeSome(in);
  }

  // The body is in, or stopped short: the decode of what came ends.
  void Arrived() {
    if (!threaded_) return;
    over_.store(true, std::memory_order_release);
    decoder_->Wait();
    decoder_.reset();
    threaded_ = false;
  }

  // The body without the decoded text, which is a string of printable
  // characters: a JSON reading of it decides as of the whole body in a small
  // part of the time. None when nothing was decoded whole.
  std::optional<std::string> WithoutImage(std::string_view body, textLeftOut& cut) {
    if (state_ != phase::decoded || !printable_) return std::nullopt;
    cut = {start_, body.substr(start_, done_)};
    std::string out;
    out.reserve(body.size() - done_);
    out.append(body.substr(0, start_)).append(body.substr(start_ + done_));
    return out;
  }

  // Whether text (of the whole body) is what was decoded: then Image keeps it.
  bool Take(std::string_view body, std::string_view text) {
    return state_ == phase::decoded && !text.empty() && text.data() == body.data() + start_ && text.size() == done_;
  }
  // Once taken: the image, once its last pieces are hashed and written.
  Result<wallpaperWriter*> Image() {
    QM_TRY(pieces_->Finish());
    pieces_.reset();
    return &*out_;
  }

 private:
  // A usual body names "data" within its first few hundred bytes.
  static constexpr size_t kOpeningLimit = 4096;
  enum class phase { looking, decoding, decoded, off };
  void stop() {
    pieces_.reset();
    out_.reset();
    state_ = phase::off;
  }

  // The decoding thread: each part as it lands, until the body is in.
  void decodeArriving() {
    for (;;) {
      const bool over = over_.load(std::memory_order_acquire);
      const size_t have = arrived_.load(std::memory_order_acquire);
      decodeSome(std::string_view(body_, have));
      if (state_ != phase::decoding || over) return;
      awaitPiece([&] {
        return arrived_.load(std::memory_order_acquire) != have || over_.load(std::memory_order_acquire);
      });
    }
  }

  // The whole pieces of text in so far.
  void decodeSome(std::string_view in) {
    if (state_ != phase::decoding) return;
    // Base64 has no quote: the first one ends the text.
    if (end_ == std::string_view::npos && scanned_ < in.size()) {
      const void* q = std::memchr(in.data() + scanned_, '"', in.size() - scanned_);
      if (q) end_ = static_cast<size_t>(static_cast<const char*>(q) - in.data());
      scanned_ = in.size();
    }
    if ((end_ == std::string_view::npos ? in.size() : end_) - start_ > kWallpaperMaxChars) return stop();
    for (;;) {
      const size_t from = start_ + done_;
      // A piece is taken once the byte after it is in, so that it is known
      // whether it is the last.
      size_t to;
      if (end_ == std::string_view::npos) {
        if (from + kWallpaperPieceChars >= in.size()) return;
        to = from + kWallpaperPieceChars;
      } else {
        to = std::min(from + kWallpaperPieceChars, end_);
      }
      const bool last = to == end_;
      const std::string_view piece = in.substr(from, to - from);
      // Earlier pieces decode to their full size, so they hold the alphabet
      // only; the last may have let other bytes by.
      if (last) printable_ = std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
      done_ += to - from;
      // Decoded as the body lands, hashed and written beside it.
      auto added = pieces_->Add(piece, last);
      if (!added || !*added) return stop();
      if (last) {
        // Its hashing and writing end while the route judges the body.
        state_ = phase::decoded;
        return;
      }
    }
  }

  std::string dir_;
  phase state_ = phase::looking;
  size_t start_ = 0, scanned_ = 0, done_ = 0, end_ = std::string_view::npos;
  bool printable_ = false;
  std::optional<wallpaperWriter> out_;
  std::optional<wallpaperPieces> pieces_;  // before out_ goes: it may be hashing into it
  // While a thread of its own decodes: the body's bytes, how many are in, and
  // whether no more come.
  bool threaded_ = false;
  const char* body_ = nullptr;
  std::atomic<size_t> arrived_{0};
  std::atomic<bool> over_{false};
  std::optional<fileutil::AsideTask> decoder_;
};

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

bool takesBodyAsItArrives(std::string_view method, std::string_view target) {
  return method == "POST" && target == "/appearance/wallpaper";
}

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
    const std::string dir = appearanceDir();
    // A body still arriving is decoded as it comes, then judged whole as any
    // other (the POST guard's check included, which it left to this route).
    std::optional<earlyWallpaper> early;
    std::optional<std::string> without;  // the body less the image decoded early
    textLeftOut cut;
    if (r.Body.Streamed()) {
      early.emplace(dir);
      // Cut short: the client gets no answer, as for any body cut short.
      if (!r.Body.ReadWhole([&](std::string_view in) { early->Seen(in); })) return;
      early->Arrived();
      without = early->WithoutImage(r.Body, cut);
      if (!(without && bodyPassesAtOnce(*without)) && refuseMalformedBody(w, r.Body)) return;
    }
    auto body = without ? wallpaperBody(*without, r.Body.size(), &cut) : wallpaperBody(r.Body, r.Body.size());
    if (!body) return badBody(w);
    const std::string_view text = body->data();
    const std::string type = text::ToLower(text::TrimSpace(body->mime));
    auto known = std::find_if(kWallpaperTypes.begin(), kWallpaperTypes.end(), [&](const auto& t) { return t.mime == type; });
    std::optional<wallpaperWriter> out;
    // The usual upload, plain base64 of an accepted type within the cap,
    // streams; any other goes through the whole decode below, so its answer
    // and the order of the checks stay as they were.
    const bool usual = known != kWallpaperTypes.end() && !text.empty() && text.size() % 4 == 0 &&
                       static_cast<int64_t>(text.size() / 4 * 3) <= kWallpaperMaxBytes;
    const bool takenEarly = usual && early && early->Take(r.Body, text);
    if (!takenEarly) early.reset();
    if (usual && !takenEarly) {
      if (Error e = prepareWallpaperDir(dir)) return writeErr(w, 422, e);
      auto opened = wallpaperWriter::Open(dir);
      if (!opened) return writeErr(w, 422, opened.error());
      out.emplace(std::move(*opened));
      auto streamed = streamWallpaper(text, *out);
      if (!streamed) return writeErr(w, 422, streamed.error());
      if (!*streamed) out.reset();
    }
    if (!out && !takenEarly) {
      auto image = hash::Base64Decode(text);
      if (!image) return refuse(w, 400, "wallpaper.not_base64", "the image data was not base64");
      if (known == kWallpaperTypes.end()) return refuse(w, 422, "wallpaper.unsupported_type", "unsupported image type");
      if (image->empty()) return refuse(w, 422, "wallpaper.empty", "the image is empty");
      if (static_cast<int64_t>(image->size()) > kWallpaperMaxBytes) {
        return refuse(w, 422, "wallpaper.too_large", "image is larger than 12 MB", {{"limit", 12}});
      }
      if (Error e = prepareWallpaperDir(dir)) return writeErr(w, 422, e);
      auto opened = wallpaperWriter::Open(dir);
      if (!opened) return writeErr(w, 422, opened.error());
      out.emplace(std::move(*opened));
      if (auto added = out->Add(*image); !added) return writeErr(w, 422, added.error());
    }
    // The image's last pieces are hashed on a parked thread while the
    // configuration is locked and loaded here. Then the image is flushed and
    // moved to its digest's name there while the configuration's new text is
    // written and flushed here; that text replaces the file only once the
    // image is on the device under the name it gives.
    Result<wallpaperWriter*> image = nullptr;
    std::string stored, previous;
    std::optional<config::Config> edited;
    {
      fileutil::AsideTask hashing([&] {
        removals().wait();
        image = takenEarly ? early->Image() : &*out;
      });
      userConfigEdit edit;
      hashing.Wait();
      if (!image) return writeErr(w, 422, image.error());
      stored = (*image)->Name(known->ext);
      Result<> published = Ok();
      fileutil::AsideTask publishing([&] { published = (*image)->Publish(); });
      if (Error e = edit.pathError()) return writeErr(w, 500, e);
      auto& wp = edit.config().Desktop.Appearance.Wallpaper;
      previous = wp.File;
      wp.File = stored;
      if (previous.empty()) {
        wp.Opacity = 0.5;
        wp.Dim = 0.55;
        wp.FocusX = 0.5;
        wp.FocusY = 0.5;
      }
      auto staged = edit.stage();
      publishing.Wait();
      if (!published) return writeErr(w, 422, published.error());
      if (!staged) return writeErr(w, 500, staged.error());
      if (auto saved = staged->Commit(); !saved) return writeErr(w, 500, saved.error());
      edited = std::move(edit.config());
    }
    if (!previous.empty() && previous != stored) removals().start(previous);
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
