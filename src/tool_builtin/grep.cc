#include "tool_builtin/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include <re2/re2.h>

#include "fileutil/encoding/encoding.h"
#include "fileutil/glob.h"
#include "path/path.h"
#include "platform/env.h"
#include "platform/oserror.h"
#include "platform/pathstat.h"
#include "platform/unique_fd.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool_builtin/child.h"
#include "tool_builtin/confine.h"
#include "tool_builtin/read_confinement.h"
#include "tool_builtin/walk.h"

namespace qm::tool::builtin {

namespace enc = fileutil::encoding;

namespace {

constexpr size_t kMatchCap = 200;
constexpr size_t kSniff = 8192;
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

}  // namespace

namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string lookPath(std::string_view name) {
  // The views point into this string: it must outlive the loop.
  const std::string search_path = platform::Getenv("PATH");
  for (std::string_view dir : text::Split(search_path, ":")) {
    const std::string candidate = path::Join({dir.empty() ? "." : dir, name}, path::PathStyle::Posix);
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string locateRipgrep(std::string_view configured) {
  if (!configured.empty()) {
    struct stat st {};
    const std::string p(configured);
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
    return {};
  }
  return lookPath("rg");
}

}  // namespace

std::string ResolveSearch(std::string_view engine, std::string_view rgPath, std::ostream* warn) {
  const std::string e = text::ToLower(text::TrimSpace(engine));
  if (e == "native") return {};
  std::string rg = locateRipgrep(rgPath);
  if (e == "rg" && rg.empty() && warn) {
    *warn << "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n";
  }
  return rg;
}

// ---- Native engine ----

namespace {

bool grepGlobMatches(std::string_view glob, const std::string& root, const std::string& p) {
  if (glob.empty()) return true;
  if (glob.find('/') == std::string_view::npos) {
    return fileutil::MatchSlashGlob(path::Base(p, path::PathStyle::Posix), glob);
  }
  auto rel = path::Rel(root, p, path::PathStyle::Posix);
  return fileutil::MatchSlashGlob(rel ? *rel : p, glob);
}

// Tells a region of a file that cannot hold a match, so that its lines need
// no search of their own. A pattern without special characters is its own
// text: it is looked for with memchr on its rarest byte (the pattern's first
// byte is often a common letter, and RE2 scans for that one). Any other
// pattern gets one multi-line search of the region; inline flags could change
// what "^" means across lines, so such a pattern goes without.
class grepPrefilter {
 public:
  grepPrefilter(std::string_view pattern, const RE2::Options& ro) {
    if (!pattern.empty() && pattern.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos) {
      literal_ = std::string(pattern);
      for (size_t i = 1; i < literal_.size(); ++i) {
        if (byteRank(literal_[i]) < byteRank(literal_[rare_])) rare_ = i;
      }
      return;
    }
    if (pattern.find("(?") != std::string_view::npos) return;
    re_ = std::make_unique<RE2>("(?m)(?:" + std::string(pattern) + ")", ro);
    if (!re_->ok()) re_.reset();
  }

  bool usable() const { return !literal_.empty() || re_ != nullptr; }
  bool literal() const { return !literal_.empty(); }

  bool mayMatch(std::string_view region) const {
    if (re_) return RE2::PartialMatch(region, *re_);
    const size_t n = literal_.size();
    if (region.size() < n) return false;
    const char c = literal_[rare_];
    const char* p = region.data() + rare_;
    const char* const last = region.data() + (region.size() - n) + rare_;  // the rare byte's last place
    while (p <= last) {
      p = static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(last - p) + 1));
      if (!p) return false;
      if (std::memcmp(p - rare_, literal_.data(), n) == 0) return true;
      ++p;
    }
    return false;
  }

 private:
  // How common a byte is in source text and prose, higher for more common.
  static int byteRank(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    static constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";
    if (c == ' ' || c == '\t') return 255;
    if (c >= 'a' && c <= 'z') return 220 - static_cast<int>(kLetters.find(static_cast<char>(c))) * 3;
    if (c >= 'A' && c <= 'Z') return 120;
    if (c >= '0' && c <= '9') return 110;
    if (c >= 0x80) return 60;
    return 90;  // punctuation
  }

  std::string literal_;
  size_t rare_ = 0;
  std::unique_ptr<RE2> re_;
};

// Searches files one at a time, reusing its buffers.
class FileSearcher {
 public:
  FileSearcher(const RE2& re, const grepPrefilter* prefilter, const std::vector<std::string>& forbid)
      : re_(re), prefilter_(prefilter), forbid_(&forbid), confinement_(forbid) {}

  // Appends up to cap result lines; true when cap was reached.
  bool Search(const std::string& p, const std::string& shown, size_t cap, std::vector<std::string>& out) {
    stop_ = false;
    // Folder by folder, a file's own link resolved only when it is one.
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) != 0) return false;
    if (confinement_.Refused(p, S_ISLNK(lst.st_mode))) return false;
    return SearchOpen(::open(p.c_str(), kOpenFlags), shown, cap, out);
  }

  // A file the walk found as a regular file in a folder whose real path it
  // resolved once: only its name is checked, and it is opened without
  // following a link, so one put in its place since is passed by as the walk
  // passes links by.
  bool SearchIn(const std::string& realDir, std::string_view name, const std::string& p, const std::string& shown,
                size_t cap, std::vector<std::string>& out) {
    stop_ = false;
    if (confinement_.RefusedIn(realDir, name)) return false;
    return SearchOpen(::open(p.c_str(), kOpenFlags | O_NOFOLLOW), shown, cap, out);
  }

 private:
  static constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

  bool SearchOpen(int fd, const std::string& shown, size_t cap, std::vector<std::string>& out) {
    if (fd < 0) return false;
    platform::UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Another name of a protected file is passed by as the file itself is.
    if (st.st_nlink > 1 && protectedIdentity(*forbid_, static_cast<uint64_t>(st.st_nlink),
                                             static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) {
      return false;
    }
    // The first chunk holds the whole of most files: one read when it brings
    // the size the file had when opened (a file that grows since is read as
    // it was then), else reads until the end.
    if (!chunk_) chunk_ = std::make_unique<char[]>(kReadChunk);
    const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    ssize_t got = ReadFull(fd, chunk_.get(), kReadChunk, size);
    if (got < 0) return false;
    bool final = static_cast<size_t>(got) < kReadChunk;  // a short read is the end of the file
    const std::string_view first(chunk_.get(), static_cast<size_t>(got));
    const std::string_view sniff = first.substr(0, kSniff);
    const bool bom = sniff.starts_with("\xEF\xBB\xBF") || sniff.starts_with("\xFF\xFE") || sniff.starts_with("\xFE\xFF");
    if (!bom && sniff.find('\0') != std::string_view::npos) return false;
    shown_ = &shown;
    cap_ = cap;
    out_ = &out;
    lineNo_ = 0;
    // Without a mark or NUL bytes, ASCII can only be UTF-8: the full detection
    // (UTF-8 validation, the UTF-16 guess) is skipped for most source files.
    const enc::Kind kind = asciiOnly(sniff) ? enc::Kind::UTF8 : enc::Detect(sniff);
    if (kind == enc::Kind::UTF16LE || kind == enc::Kind::UTF16BE) {
      buf_.assign(first);
      if (!final && !ReadRest(fd, buf_)) return false;
      const std::string text = enc::Decode(buf_, kind);
      Process(text, true);
      return out.size() >= cap;
    }
    std::unique_ptr<enc::StreamDecoder> dec = kind == enc::Kind::GB18030 ? enc::Decoder(kind) : nullptr;
    if (!dec && final) {
      Process(first, true);
      return out.size() >= cap;
    }
    buf_.clear();
    std::string_view chunk = first;
    for (;;) {
      if (dec) {
        buf_ += dec->Feed(chunk);
        if (final) buf_ += dec->Finish();
      } else {
        buf_ += chunk;
      }
      const size_t used = Process(buf_, final);
      if (stop_ || final) break;
      buf_.erase(0, used);
      got = ReadFull(fd, chunk_.get(), kReadChunk);
      if (got < 0) return out.size() >= cap;
      chunk = std::string_view(chunk_.get(), static_cast<size_t>(got));
      final = static_cast<size_t>(got) < kReadChunk;
    }
    return out.size() >= cap;
  }

  static bool asciiOnly(std::string_view s) {
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      acc |= w;
    }
    for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
    return (acc & 0x8080808080808080ULL) == 0;
  }

  // Reads n bytes, fewer at the end of the file or once `enough` (when not
  // zero) have come.
  static ssize_t ReadFull(int fd, char* p, size_t n, size_t enough = 0) {
    size_t got = 0;
    while (got < n && (enough == 0 || got < enough)) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
  }

  static bool ReadRest(int fd, std::string& buf) {
    char tmp[65536];
    for (;;) {
      const ssize_t r = ::read(fd, tmp, sizeof tmp);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) return true;
      buf.append(tmp, static_cast<size_t>(r));
    }
  }

  // Handles the complete lines of data (all of it when final); the number of
  // bytes used. Sets stop_ when the file's search is over.
  size_t Process(std::string_view data, bool final) {
    size_t end = data.size();
    if (!final) {
      const size_t nl = data.rfind('\n');
      if (nl == std::string_view::npos) {
        if (data.size() > kMaxLine) stop_ = true;
        return 0;
      }
      end = nl + 1;
    }
    std::string_view region = data.substr(0, end);
    // A NUL ends the file's search at the start of its line.
    if (const size_t z = region.find('\0'); z != std::string_view::npos) {
      const size_t ls = region.rfind('\n', z);
      region = region.substr(0, ls == std::string_view::npos ? 0 : ls + 1);
      stop_ = true;
    }
    // A "\r" before a line's end keeps (?m)$ from matching there, so the
    // multi-line search would miss lines that match once it is cut off.
    if (prefilter_ && (prefilter_->literal() || region.find('\r') == std::string_view::npos) &&
        !prefilter_->mayMatch(region)) {
      // Line numbers matter only to a later chunk of the same file.
      if (!final && !stop_) {
        for (const char* p = region.data(); (p = static_cast<const char*>(std::memchr(
                                                 p, '\n', static_cast<size_t>(region.data() + region.size() - p))));
             ++p) {
          ++lineNo_;
        }
        if (!region.empty() && region.back() != '\n') ++lineNo_;
      }
      return end;
    }
    size_t pos = 0;
    while (pos < region.size()) {
      size_t nl = region.find('\n', pos);
      const size_t lineEnd = nl == std::string_view::npos ? region.size() : nl;
      if (lineEnd - pos > kMaxLine) {
        stop_ = true;
        return end;
      }
      std::string_view line = region.substr(pos, lineEnd - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++lineNo_;
      if (RE2::PartialMatch(line, re_)) {
        out_->push_back(text::Sprintf("%s:%d:%s", *shown_, lineNo_, line));
        if (out_->size() >= cap_) {
          stop_ = true;
          return end;
        }
      }
      pos = nl == std::string_view::npos ? region.size() : nl + 1;
    }
    return end;
  }

  const RE2& re_;
  const grepPrefilter* prefilter_;
  const std::vector<std::string>* forbid_;
  ReadConfinement confinement_;
  std::string buf_;
  std::unique_ptr<char[]> chunk_;
  const std::string* shown_ = nullptr;
  size_t cap_ = 0;
  std::vector<std::string>* out_ = nullptr;
  int64_t lineNo_ = 0;
  bool stop_ = false;
};

int defaultWorkers() {
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(hw, 1, 8));
}

}  // namespace

namespace {

// Threads kept for a whole search (starting them per batch costs more than
// searching small files); each round hands every worker the same job.
class searchPool {
 public:
  explicit searchPool(int workers) {
    for (int w = 0; w < workers; ++w) threads_.emplace_back([this, w] { Loop(w); });
  }
  ~searchPool() {
    Wait();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
  }
  searchPool(const searchPool&) = delete;
  searchPool& operator=(const searchPool&) = delete;

  // Hands every worker the job; the previous round must be over (Wait).
  void Start(std::function<void(int)> job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    busy_ = static_cast<int>(threads_.size());
    ++round_;
    wake_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void Loop(int w) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* job = nullptr;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
        job = &job_;
      }
      (*job)(w);
      std::lock_guard lock(mu_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::function<void(int)> job_;  // replaced only while no worker runs it
  uint64_t round_ = 0;
  int busy_ = 0;
  bool quit_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

Result<GrepLines> runNative(const Context& ctx, std::string_view pattern, const ResolvedPath& r, std::string_view glob,
                            const std::vector<std::string>& forbidRoots, NativeGrepOptions opts) {
  RE2::Options ro;
  ro.set_log_errors(false);
  const RE2 re(pattern, ro);
  if (!re.ok()) return Fail(Error::New("invalid pattern: " + re.error()));
  // A whole-buffer check first lets files without any match pass quickly.
  std::unique_ptr<grepPrefilter> prefilter = std::make_unique<grepPrefilter>(pattern, ro);
  if (!prefilter->usable()) prefilter.reset();
  GrepLines result;
  const std::string& root = r.Path;
  auto shownFor = [&](const std::string& p) { return r.External ? r.DisplayFor(p) : p; };

  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    FileSearcher s(re, prefilter.get(), forbidRoots);
    result.truncated = s.Search(root, shownFor(root), kMatchCap, result.lines);
    return result;
  }

  const int workers = opts.workers > 0 ? opts.workers : defaultWorkers();
  // Rounds large enough that waking the workers for each costs little
  // beside searching its files.
  const size_t batchSize = workers == 1 ? 1 : static_cast<size_t>(workers) * 128;
  // A walked file and the real path of its folder (null when the folder
  // could not be resolved: the file is then checked on its own).
  struct walkedFile {
    std::string path;
    size_t nameAt = 0;
    std::shared_ptr<const std::string> realDir;
  };
  auto searchWalked = [](FileSearcher& s, const walkedFile& f, const std::string& shown, size_t room,
                         std::vector<std::string>& found) {
    if (!f.realDir) return s.Search(f.path, shown, room, found);
    return s.SearchIn(*f.realDir, std::string_view(f.path).substr(f.nameAt), f.path, shown, room, found);
  };
  std::vector<walkedFile> batch;
  std::vector<FileSearcher> searchers;
  for (int i = 0; i < workers; ++i) searchers.emplace_back(re, prefilter.get(), forbidRoots);
  std::unique_ptr<searchPool> pool;
  if (workers > 1) pool = std::make_unique<searchPool>(workers);

  // A batch is searched by the workers while the walk gathers the next one;
  // results are kept in walk order, exactly as one pass over the files would
  // (a round may search more than the cap needs: the cap cuts in order).
  struct round {
    std::vector<walkedFile> files;
    std::vector<std::string> shown;  // only for a path outside the workspace: else a file is shown as walked
    const std::string& shownAt(size_t i) const { return shown.empty() ? files[i].path : shown[i]; }
    std::vector<std::vector<std::string>> found;
    size_t room = 0;
    std::atomic<size_t> next{0};
  };
  std::unique_ptr<round> inflight;
  auto keep = [&](std::vector<std::vector<std::string>>& found) -> bool {
    for (auto& lines : found) {
      for (std::string& l : lines) {
        result.lines.push_back(std::move(l));
        if (result.lines.size() >= kMatchCap) {
          result.truncated = true;
          return true;
        }
      }
    }
    return false;
  };
  // Waits for the round in flight and keeps its results; true at the cap.
  auto collect = [&]() -> bool {
    if (!inflight) return false;
    pool->Wait();
    const bool capped = keep(inflight->found);
    inflight.reset();
    return capped;
  };
  auto flush = [&]() -> bool {
    if (batch.empty()) return false;
    auto next = std::make_unique<round>();
    next->files = std::move(batch);
    batch.clear();
    if (r.External) {
      next->shown.resize(next->files.size());
      for (size_t i = 0; i < next->files.size(); ++i) next->shown[i] = shownFor(next->files[i].path);
    }
    next->found.resize(next->files.size());
    if (!pool) {
      next->room = kMatchCap - result.lines.size();
      for (size_t i = 0; i < next->files.size() && !ctx.Done(); ++i) {
        searchWalked(searchers[0], next->files[i], next->shownAt(i), next->room, next->found[i]);
      }
      return keep(next->found);
    }
    if (collect()) return true;
    next->room = kMatchCap - result.lines.size();
    inflight = std::move(next);
    round* rd = inflight.get();
    pool->Start([&searchers, &ctx, &searchWalked, rd](int w) {
      for (size_t i; (i = rd->next.fetch_add(1)) < rd->files.size() && !ctx.Done();) {
        searchWalked(searchers[static_cast<size_t>(w)], rd->files[i], rd->shownAt(i), rd->room, rd->found[i]);
      }
    });
    return false;
  };

  walkIgnorer ig(root, forbidRoots);
  // The folders from the root to the one being walked, each with its real
  // path, resolved once for all of its files.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> folders;
  auto folderOf = [&](const WalkEntry& e) -> std::shared_ptr<const std::string> {
    std::string_view parent = e.path;
    if (parent.size() <= e.name.size()) return nullptr;
    parent.remove_suffix(e.name.size());
    if (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    while (!folders.empty() && folders.back().first != parent) folders.pop_back();
    return folders.empty() ? nullptr : folders.back().second;
  };
  // Without anything to refuse no folder needs its real path.
  const std::shared_ptr<const std::string> unconfined =
      forbidRoots.empty() && !secrets::ProtectSensitiveFiles() ? std::make_shared<const std::string>() : nullptr;
  bool capped = false;
  auto walked = walkTree(root, [&](const WalkEntry& e) -> Result<WalkStep> {
    if (ctx.Done()) return WalkStep::Stop;
    if (e.err) return e.isDir ? WalkStep::SkipDir : WalkStep::Continue;
    if (e.isDir) {
      if (ig.skip(e.path, e.name, true)) return WalkStep::SkipDir;
      ig.enter(e.path);
      if (!folders.empty()) (void)folderOf(e);
      std::shared_ptr<const std::string> realDir = unconfined;
      if (!realDir) {
        if (auto real = realPath(e.path)) realDir = std::make_shared<const std::string>(std::move(*real));
      }
      folders.emplace_back(path::Clean(e.path, path::PathStyle::Posix), std::move(realDir));
      return WalkStep::Continue;
    }
    if (!e.isRegular || ig.skip(e.path, e.name, false) || !grepGlobMatches(glob, root, e.path)) {
      return WalkStep::Continue;
    }
    batch.push_back(walkedFile{e.path, e.path.size() - e.name.size(), folderOf(e)});
    if (batch.size() >= batchSize && flush()) {
      capped = true;
      return WalkStep::Stop;
    }
    return WalkStep::Continue;
  });
  (void)walked;
  if (!capped && !ctx.Done()) capped = flush();
  if (!capped) (void)collect();
  return result;
}

// ---- The tool ----

namespace {

std::string formatGrep(const std::vector<std::string>& lines, bool truncated, const Context& ctx,
                       std::chrono::seconds timeout) {
  const bool timedOut = deadlinePassed(ctx);
  if (lines.empty()) {
    if (timedOut) {
      return text::Sprintf("%s; timed out after %s — narrow the path/pattern or raise timeout_seconds", "(no matches)",
                           formatTimeout(timeout));
    }
    return "(no matches)";
  }
  std::string out = text::Join(lines, "\n");
  if (truncated) {
    out += text::Sprintf("\n... (truncated at %d matches)", kMatchCap);
  } else if (timedOut) {
    out += text::Sprintf(
        "\n... (timed out after %s; results incomplete — narrow the path/pattern or raise timeout_seconds)",
        formatTimeout(timeout));
  }
  return out;
}

std::string displayRipgrepLine(std::string_view line, const ResolvedPath& r) {
  if (!r.External || !line.starts_with(r.Root)) return std::string(line);
  for (size_t i = line.find(':', r.Root.size()); i != std::string_view::npos; i = line.find(':', i + 1)) {
    size_t j = i + 1;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    if (j > i + 1 && j < line.size() && line[j] == ':') {
      return r.DisplayFor(line.substr(0, i)) + std::string(line.substr(i));
    }
  }
  return std::string(line);
}

struct RipgrepAnswer {
  std::string text;
  bool confined = true;
};

}  // namespace

std::string GrepTool::Description() const {
  if (!b_.rg.empty()) {
    return "Search for a regular expression in a file, or recursively under a directory — ripgrep-backed, so it "
           "honors .gitignore. Returns matching lines as path:line:text, capped at 200 matches.";
  }
  return "Search for a regular expression in a file, or recursively under a directory (skips hidden files and files "
         "matched by .gitignore). Returns matching lines as path:line:text, capped at 200 matches.";
}

std::string GrepTool::Schema() const {
  return R"js({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Regular expression (RE2 syntax)"},
    "path": {"type": "string", "description": "File or directory to search (default \".\")"},
    "glob": {"type": "string", "description": "Only search files matching this glob. A glob with no slash matches the file name at any depth (\"*.go\"); one with a slash matches the path below the search root (\"internal/**/*_test.go\")."},
    "timeout_seconds": {"type": "integer", "minimum": 1, "description": "Abort and return partial matches after this many seconds (default 30, max 300). Raise it for a large tree; lower it for a quick probe."}
  },
  "required": ["pattern"]
})js";
}

std::string GrepTool::ReadTarget(std::string_view args) {
  auto a = ArgReader::Parse(args, "grepArgs");
  if (!a) return {};
  std::string p;
  if (!a->Str("path", p) || p.empty()) return {};
  return resolveReadablePath(b_.reader.workDir, p, b_.reader.paths.get()).Path;
}

std::shared_ptr<GrepTool> GrepTool::WithTemp(sessiontemp::Manager temp) const {
  GrepBinding b = b_;
  b.sessionTemp = std::move(temp);
  return std::make_shared<GrepTool>(std::move(b));
}

Result<std::string> GrepTool::Execute(const Context& ctx, std::string_view args) {
  std::string pattern, p, glob;
  int64_t seconds = 0;
  {
    auto a = ArgReader::Parse(args, "grepArgs");
    if (!a) return Fail(invalidArgs(a.error()));
    for (auto res :
         {a->Str("pattern", pattern), a->Str("path", p), a->Str("glob", glob), a->Int("timeout_seconds", seconds)}) {
      if (!res) return Fail(invalidArgs(res.error()));
    }
  }
  if (pattern.empty()) return Fail(Error::New("pattern is required"));
  if (p.empty()) p = ".";
  glob = std::string(text::TrimSpace(glob));
  if (glob.starts_with("!")) return Fail(Error::New("glob must select files, not exclude them"));
  const ResolvedPath r = resolveReadablePath(b_.reader.workDir, p, b_.reader.paths.get());
  const std::chrono::seconds timeout = searchTimeout(seconds);
  auto [dctx, cancel] = WithTimeout(ctx, timeout);
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};

  auto st = platform::StatPath(r.Path);
  if (!st) {
    const Error e = st.error();
    if (r.External) return Fail(Error::New(text::Sprintf("grep %s: %s", r.DisplayPath, r.ErrorText(e))));
    return Fail(text::GoErrorf("grep %s: %w", r.DisplayPath, e));
  }
  const std::vector<std::string>& forbid = b_.reader.forbidRoots;
  if (confineRead(forbid, r.Path)) {
    if (st->isDir) return formatGrep({}, false, dctx, timeout);
    const Error missing = notExistError("stat", r.Path);
    if (r.External) return Fail(Error::New(text::Sprintf("grep %s: %s", r.DisplayPath, r.ErrorText(missing))));
    return Fail(missing);
  }

  // ripgrep reads the ignore files itself, a device among them too: the
  // native search, which skips such a file, answers then.
  if (!b_.rg.empty() && ignoreFilesReadable(r.Path)) {
    std::vector<std::string> argv{b_.rg, "--no-heading", "--line-number", "--with-filename", "--color", "never"};
    if (!glob.empty()) argv.insert(argv.end(), {"--glob", glob});
    if (secrets::ProtectSensitiveFiles()) {
      for (const char* g :
           {"!.env", "!.git-credentials", "!.netrc", "!*.pem", "!*.key", "!*.p12", "!*.pfx", "!.ssh/**"}) {
        argv.insert(argv.end(), {"--glob", g});
      }
    }
    argv.insert(argv.end(), {"--regexp", pattern, "--", r.Path});
    sessiontemp::Manager temp = sessiontemp::FromContext(ctx);
    if (!temp) temp = b_.sessionTemp;
    sessiontemp::Lease lease;
    if (temp) {
      auto l = temp.Acquire();
      if (!l) {
        return Fail(Error::WithCause("session temporary directory: " + l.error().Message(), l.error()));
      }
      lease = std::move(*l);
    }
    struct giveBack {
      sessiontemp::Lease& l;
      ~giveBack() { l.Release(); }
    } back{lease};
    const sandbox::PreparedLaunch plan = sandbox::PrepareArgs(argv, lease.Dir(), b_.sb);
    if (forbid.empty() || plan.Confined) {
      std::vector<std::string> lines;
      auto run =
          runLines(dctx, plan.Argv, applyEnvOverrides(secrets::ProcessEnv(), plan.Env), [&](std::string_view line) {
            lines.push_back(displayRipgrepLine(line, r));
            return lines.size() < kMatchCap;
          });
      if (!run) return Fail(text::GoErrorf("ripgrep: %w", run.error()));
      const std::string_view errText = text::TrimSpace(run->stderrText);
      if (lines.empty() && !deadlinePassed(dctx) && !errText.empty()) {
        const std::string shownErr = r.External ? r.ErrorText(Error::New(std::string(errText))) : std::string(errText);
        return Fail(Error::New("ripgrep: " + shownErr));
      }
      return formatGrep(lines, lines.size() >= kMatchCap, dctx, timeout);
    }
  }
  QM_ASSIGN_OR_RETURN(GrepLines found, runNative(dctx, pattern, r, glob, forbid));
  return formatGrep(found.lines, found.truncated, dctx, timeout);
}

}  // namespace qm::tool::builtin
