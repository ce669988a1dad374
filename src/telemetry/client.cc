/*
 * Queues usage counters as files under a home directory, uploads them in groups, and sends a daily
 * ping with the install ID. appendPending writes one batch per file; flushPending claims the files
 * by renaming them, sums their counters by version, system and surface, posts each group and
 * deletes what was accepted. Processes share nothing but these files and coordinate through
 * exclusive creation, renames and modification times, without a lock. Nothing here asks Enabled
 * before it queues or sends, so the caller has to.
 */
#include "telemetry/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "fileutil/atomic.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/field_tree.h"
#include "json/encode.h"
#include "json/record.h"
#include "platform/env.h"
#include "platform/random.h"

namespace qm::telemetry {

namespace fs = std::filesystem;

namespace {

// A signal must be listed here to be uploaded: appendPending queues whatever it gets, but
// flushPending drops counters whose signal is not found.
constexpr std::string_view kKnownSignals[] = {"finish_reason",
                                              "empty_final",
                                              "provider_error",
                                              "cache_hit",
                                              "tool_error",
                                              "compaction",
                                              "turns",
                                              "recovery_failure",
                                              "recovery_rule_continue",
                                              "recovery_review_continue",
                                              "recovery_human_prompt",
                                              "recovery_human_continue",
                                              "recovery_human_revise",
                                              "recovery_review_error",
                                              "recovery_repeat_prompt",
                                              "recovery_review_latency",
                                              "client_surface",
                                              "client_version",
                                              "settings_language",
                                              "cli_mode",
                                              "cli_profile",
                                              "cli_permission_mode",
                                              "cli_session_mode",
                                              "cli_turn_latency",
                                              "cli_exit",
                                              "turn_prompt_tokens",
                                              "turn_output_tokens",
                                              "turn_cached_tokens",
                                              "cache_miss_reason",
                                              "tool_call_reasoning_recovery"};
// Bounds each post, and in backgroundFlush also the ping and all uploads together.
constexpr auto kRequestLimit = std::chrono::seconds(1);
constexpr size_t kMaxBatchFileBytes = 256 * 1024;
constexpr size_t kMaxBatchDepth = 8;

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

Time mtimeOf(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Surrounding space is allowed because the ID file ends with a newline, so users of the text must
// trim it as well. The 32 digits are the 16 bytes installID asks of randomHex.
bool validHexID(std::string_view s) {
  s = ascii::TrimSpace(s);
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Sets err only when the file cannot be opened; an empty file gives an empty string, not nullopt.
std::optional<std::string> readSmallFile(const std::string& path, int& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Keeps a failed open from being reported with an error number of 0.
    err = errno ? errno : ENOENT;
    return std::nullopt;
  }
  // Reads one byte past the limit, 262145 in all, so that parsePending can tell a file that is too
  // large from one that exactly fits.
  std::string data(kMaxBatchFileBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// Creates path exclusively with mode 0600 holding text. The file appears under its name only whole: it is written beside it and
// linked into place, which fails when another process's file is already
// there. A reader never sees it empty or half written.
Result<> createExclusive(const std::string& path, std::string_view text, int& createErr) {
  // Stays 0 unless the final link fails, so a caller can tell a name that is already taken
  // (EEXIST) from trouble with the temporary file.
  createErr = 0;
  auto suffix = randomHex(8);
  if (!suffix) return Fail(suffix.error());
  // The random part keeps concurrent writers apart. The file has to be in the same directory
  // because a hard link cannot cross file systems.
  const std::string tmp = path + ".new-" + *suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("open", tmp, errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    // A short write sets no errno, so it is reported as EIO.
    int err = n < 0 ? errno : EIO;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(errnoError("write", tmp, err));
  }
  ::fsync(fd);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(errnoError("close", tmp, err));
  }
  // Unlike rename, link refuses to replace an existing name, and this is what makes the creation
  // exclusive.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, since the unlink that follows may change errno.
  const int err = linked < 0 ? errno : 0;
  ::unlink(tmp.c_str());
  if (linked < 0) {
    createErr = err;
    return Fail(errnoError("link", path, err));
  }
  return {};
}

struct entry {
  std::string name;
  std::string path;
};

// Returns everything but directories, sorted by name because the iterator promises no order. The
// list is a snapshot: another process may move or delete a file before the caller gets to it, so
// callers have to cope with a failing lstat or rename.
Result<std::vector<entry>> listFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::WithCause(fmt::format("open {}: {}", dir, ec.message()), Error::New(ec.message())));
  std::vector<entry> out;
  for (const auto& e : it) {
    std::error_code tec;
    if (e.is_directory(tec)) continue;
    out.push_back({e.path().filename().string(), e.path().string()});
  }
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

std::string pingBody(const Client& c) {
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["installId"] = c.id();
  j["version"] = c.version();
  j["os"] = "windows";
  j["arch"] = "amd64";
  j["surface"] = c.surface();
  return j.dump();
}

struct pendingPayload {
  std::string Version, OS, Surface;
  std::vector<Counter> Counters;
};

// A queued batch and its upload: one list for the file, the request body
// and the reader (written as the encoder of the service's own client does).
struct counterFields {
  template <class V, class C>
  void operator()(V& v, C& c) const {
    v.String("signal", c.Signal);
    v.String("bucket", c.Bucket);
    v.Int("count", c.Count, json::Omit::kNever, "int64");
  }
};

struct pendingFields {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("version", p.Version);
    v.String("os", p.OS);
    // Left out when empty; a batch without a surface is later counted under cli, to which
    // queuedSurface maps an empty text.
    v.String("surface", p.Surface, json::kOmitEmpty);
    v.Records("counters", p.Counters, "Counter", "telemetry.Counter", counterFields{});
  }
};

std::string pendingJSON(const pendingPayload& p) { return json::FieldTree::Of(p, pendingFields{}).dump(); }

Result<pendingPayload> parsePending(std::string_view data) {
  // Size and nesting are checked before decoding, so an oversized or deeply nested file never
  // reaches the parser. flushPending deletes a batch that fails here.
  if (data.size() > kMaxBatchFileBytes || !json::NestingWithin(data, kMaxBatchDepth)) return Failf("batch too large");
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(data));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "pendingPayload", "telemetry.pendingPayload"));
  pendingPayload p;
  QM_TRY(json::FieldReader(r).Fill(p, pendingFields{}));
  return p;
}

}  // namespace

// ---- policy ----

std::string normalizeSurface(std::string_view s) {
  // The match is exact, so "Desktop" with a capital falls through to cli like an unknown word.
  for (std::string_view known : {"bot", "cli", "serve", "remote", "desktop"}) {
    if (s == known) return std::string(s);
  }
  return "cli";
}

std::string queuedSurface(std::string_view s) { return normalizeSurface(ascii::TrimSpace(s)); }

// Accepts "v1.2.3" and "1.2.3-rc.1" but not "1.2" or "dev". The whole trimmed text has to match.
bool releaseVersion(std::string_view version) {
  static const std::regex pattern(R"(^v?\d+\.\d+\.\d+(?:[-+][0-9A-Za-z._-]+)?$)");
  std::string_view v = ascii::TrimSpace(version);
  return std::regex_match(v.begin(), v.end(), pattern);
}

bool envOptOut() {
  // The mere presence of a value opts out, even "0", while the second variable has to spell out
  // one of four words.
  if (!ascii::TrimSpace(platform::Getenv("DO_NOT_TRACK")).empty()) return true;
  const std::string v = ascii::ToLower(ascii::TrimSpace(platform::Getenv("QUILLMOT_TELEMETRY")));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

bool inCI() {
  for (std::string_view name : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
                                "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD"}) {
    // The value itself is not read, so CI=false counts as a CI run as well.
    if (!ascii::TrimSpace(platform::Getenv(name)).empty()) return true;
  }
  return false;
}

// The order sets the priority: "off" wins outright, then the version, the opt-out variables and CI
// can each veto, and only then does "on" count. So "on" inside a CI run still gives false. An
// empty or unrecognised setting ends at defaultOn.
bool Enabled(std::string_view setting, std::string_view version, bool defaultOn) {
  const std::string s = ascii::ToLower(ascii::TrimSpace(setting));
  if (s == "off") return false;
  if (!releaseVersion(version)) return false;
  if (envOptOut() || inCI()) return false;
  if (s == "on") return true;
  return defaultOn;
}

// Buckets are 1 to 96 lower-case letters, digits or underscores, so text with spaces, slashes or
// capitals cannot be uploaded as one.
bool validCounter(std::string_view signal, std::string_view bucket, int64_t count) {
  if (std::find(std::begin(kKnownSignals), std::end(kKnownSignals), signal) == std::end(kKnownSignals)) return false;
  if (count < 1 || count > kMaxCount) return false;
  if (bucket.empty() || bucket.size() > 96) return false;
  return std::all_of(bucket.begin(), bucket.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Judges the batch as a whole: if it fails, flushPending deletes the file, whereas a bad counter
// costs only itself. The surface is accepted unread because queuedSurface maps it to a known word
// afterwards.
bool validPendingPayload(std::string_view version, std::string_view os, std::string_view,
                         const std::vector<Counter>& counters) {
  if (!releaseVersion(version) || version.size() > 64) return false;
  if (os != "linux" && os != "darwin" && os != "windows" && os != "freebsd" && os != "android") return false;
  return !counters.empty() && counters.size() <= static_cast<size_t>(kMaxCounters);
}

// ---- identity and names ----

Result<std::string> randomHex(size_t n) {
  // Each byte becomes two digits, so 16 bytes give the 32 characters validHexID expects.
  std::vector<uint8_t> buf(n);
  QM_TRY(platform::CryptoRandom(buf));
  return hash::HexEncode(std::span<const uint8_t>(buf));
}

// Keeps a valid stored ID, replaces a damaged one and creates a missing one. Only the last case
// can race with another process, and there the first file linked into place wins.
Result<std::string> installID(std::string_view rawHome) {
  const std::string home(rawHome);
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return Failf("mkdir {}: {}", home, ec.message());
  const std::string file = (fs::path(home) / kInstallIDFile).string();
  int err = 0;
  auto existing = readSmallFile(file, err);
  // Only a missing file may lead to a new ID; any other failure to open stops here, so an existing
  // identity is not replaced because it could not be read.
  if (!existing && err != ENOENT) return Fail(errnoError("open", file, err));
  if (existing && validHexID(*existing)) return std::string(ascii::TrimSpace(*existing));
  QM_ASSIGN_OR_RETURN(std::string id, randomHex(16));
  if (existing) {
    // The name is already taken, so createExclusive would fail; the damaged content has to be
    // replaced instead.
    QM_TRY(fileutil::AtomicWriteFileStrict(file, id + "\n", 0600));
    return id;
  }
  int createErr = 0;
  auto created = createExclusive(file, id + "\n", createErr);
  if (created) return id;
  if (createErr != 0) {
    // Another process won the race: use what it wrote when it is complete.
    auto again = readSmallFile(file, err);
    if (again && validHexID(*again)) return std::string(ascii::TrimSpace(*again));
  }
  return Fail(created.error());
}

// The day is counted in UTC whatever the local zone: 00:30 on 2 January at +01:00 is still 1
// January.
std::string utcDate(Time t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::system_clock::time_point(t.time_since_epoch())));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The cli name has no surface part: the prefix is followed directly by 2026-01-01, where bot gives
// bot-2026-01-01.
std::string pingClaimName(std::string_view surface, std::string_view date) {
  if (surface == "cli") return fmt::format("{}{}", kPingClaimPrefix, date);
  return fmt::format("{}{}-{}", kPingClaimPrefix, surface, date);
}

// ---- queue ----

bool prunePending(const std::string& dir, Time now) {
  // The result says whether there is room for one more batch. A directory that cannot be listed
  // counts as full, so nothing is added to it.
  auto files = listFiles(dir);
  if (!files) return false;
  struct item {
    std::string path;
    Time mtime;
  };
  std::vector<item> queued;
  int inFlight = 0;
  for (const auto& f : *files) {
    // A claimed name ends in .uploading and would fail the plain .json test, so it is checked
    // first. Temporary files match neither ending and are left alone.
    const bool claimed = f.name.ends_with(".json.uploading");
    if (!claimed && !f.name.ends_with(".json")) continue;
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0) continue;
    const Time mt = mtimeOf(st);
    if (now - mt > kQueueExpiry) {
      ::unlink(f.path.c_str());
      continue;
    }
    if (claimed) {
      if (now - mt < kClaimStale) {
        // Counts towards the limit but is not put up for eviction, as an upload may still be using
        // the file.
        ++inFlight;
        continue;
      }
      const std::string back = f.path.substr(0, f.path.size() - std::string_view(".uploading").size());
      if (::rename(f.path.c_str(), back.c_str()) != 0) {
        // The name could not be restored, so the file is counted but not touched any further.
        ++inFlight;
        continue;
      }
      queued.push_back({back, mt});
      continue;
    }
    queued.push_back({f.path, mt});
  }
  // Oldest first, so eviction costs the newest batches last; equal times keep the order of their
  // names.
  std::stable_sort(queued.begin(), queued.end(), [](const item& a, const item& b) { return a.mtime < b.mtime; });
  size_t next = 0;
  int total = static_cast<int>(queued.size()) + inFlight;
  // Stops one below the limit to leave room for the caller's file. With a limit of 10, 7 queued
  // and 5 in flight, three are deleted and 9 remain. If the files in flight alone reach the limit,
  // the whole queue is deleted and the answer is still false.
  while (total >= kMaxQueued && next < queued.size()) {
    ::unlink(queued[next++].path.c_str());
    --total;
  }
  return total < kMaxQueued;
}

Result<> appendPending(std::string_view rawHome, std::string_view version, std::string_view os,
                       std::string_view surface, const std::vector<Counter>& counters) {
  // Nothing to store, or nowhere to store it, is a success and not an error.
  if (counters.empty() || ascii::TrimSpace(rawHome).empty()) return {};
  const std::string dir = (fs::path(std::string(rawHome)) / kPendingDir).string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  // When the queue stays full the new batch is dropped and the caller still sees success.
  if (!prunePending(dir, DefaultClock().Now())) return {};
  const std::string body = pendingJSON(
      {.Version = std::string(version), .OS = std::string(os), .Surface = std::string(surface), .Counters = counters});
  QM_ASSIGN_OR_RETURN(std::string suffix, randomHex(8));
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The process ID and the random part keep names apart even when two batches are written in the
  // same nanosecond.
  const std::string name = fmt::format("{}-{}-{}.json", nanos, ::getpid(), suffix);
  // The .tmp ending hides the file from every scan for .json until the rename publishes it
  // complete.
  const std::string tmp = (fs::path(dir) / ("." + name + ".tmp")).string();
  const std::string final = (fs::path(dir) / name).string();
  int createErr = 0;
  QM_TRY(createExclusive(tmp, body, createErr));
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(errnoError("rename", tmp, err));
  }
  return {};
}

// First puts old claims back under their .json names, then claims whatever is queued. The second
// listing is needed to pick up the files just put back.
Result<std::vector<std::string>> claimPendingFiles(const std::string& dir, Time now) {
  QM_ASSIGN_OR_RETURN(auto first, listFiles(dir));
  for (const auto& f : first) {
    if (!f.name.ends_with(".json.uploading")) continue;
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || now - mtimeOf(st) < kClaimStale) continue;
    const std::string back = f.path.substr(0, f.path.size() - std::string_view(".uploading").size());
    (void)::rename(f.path.c_str(), back.c_str());
  }
  QM_ASSIGN_OR_RETURN(auto second, listFiles(dir));
  std::vector<std::string> claimed;
  for (const auto& f : second) {
    if (!f.name.ends_with(".json")) continue;
    const std::string to = f.path + ".uploading";
    // The rename decides who owns a file: when two processes try, the source is gone for the
    // slower one, its rename fails and it leaves the file out.
    if (::rename(f.path.c_str(), to.c_str()) == 0) claimed.push_back(to);
  }
  return claimed;
}

Result<> Cleanup(std::string_view home) {
  if (ascii::TrimSpace(home).empty()) return {};
  std::error_code ec;
  // Only the queue goes; the install ID and the ping claims stay in the home directory. A queue
  // that does not exist counts as removed.
  fs::remove_all(fs::path(std::string(home)) / kPendingDir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Failf("remove queue: {}", ec.message());
  return {};
}

// ---- client ----

Result<std::shared_ptr<Client>> Client::New(std::string_view home, std::string_view version, std::string_view surface,
                                            const netclient::ProxySpec& proxy, std::string base) {
  if (ascii::TrimSpace(home).empty()) return Failf("telemetry: empty home");
  QM_ASSIGN_OR_RETURN(
      auto http, netclient::NewHTTPClient(std::chrono::milliseconds(500), Duration(0), std::chrono::milliseconds(500),
                                          std::chrono::milliseconds(750), false, proxy));
  // Building a client may therefore write to disk, and fails when the ID can be neither read nor
  // created.
  QM_ASSIGN_OR_RETURN(std::string id, installID(home));
  auto c = std::make_shared<Client>();
  c->home_ = std::string(home);
  c->version_ = std::string(version);
  // The surface becomes part of the claim file names, so it is reduced to one of the known words
  // first.
  c->surface_ = normalizeSurface(surface);
  c->installID_ = std::move(id);
  c->base_ = std::move(base);
  c->http_ = std::move(http);
  return c;
}

Result<> Client::post(const Context& parent, std::string_view path, const std::string& body) const {
  // A build that names no service sends nothing and opens no connection.
  if (ascii::TrimSpace(base_).empty()) return Failf("telemetry: no service address in this build");
  auto [ctx, cancel] = WithTimeout(parent, kRequestLimit);
  // Cancels the context on every way out, including the early return hidden in the macro below.
  struct release {
    CancelFunc& c;
    ~release() { c(); }
  } done{cancel};
  netclient::Request req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  QM_ASSIGN_OR_RETURN(netclient::Response resp, http_->Do(ctx, std::move(req)));
  (void)netclient::ReadAll(*resp.body, 1024);
  resp.body->Close();
  // The answer's text is ignored and only the status counts. The error is what makes the callers
  // keep a batch or release the day's claim.
  if (resp.status_code < 200 || resp.status_code > 299) return Failf("telemetry: HTTP {}", resp.status_code);
  return {};
}

// The day's claim file decides who sends. Whoever creates it with "sending" posts the ping and
// then rewrites it as "sent"; others find the file and read from it whether to stop or take over.
Result<> Client::sendDailyPing(const Context& ctx) const {
  // The limit keeps processes that replace each other's claims from looping for ever; after three
  // rounds the call returns success without a ping. The date is taken anew in each round, so
  // midnight may pass in between.
  for (int round = 0; round < 3; ++round) {
    const std::string today = utcDate(DefaultClock().Now());
    const std::string claim = (fs::path(home_) / pingClaimName(surface_, today)).string();
    int createErr = 0;
    auto created = createExclusive(claim, "sending\n", createErr);
    if (!created && createErr == EEXIST) {
      int err = 0;
      auto text = readSmallFile(claim, err);
      if (text && ascii::TrimSpace(*text) == "sent") return {};
      struct stat st {};
      // A young claim that does not say "sent" is taken for a ping in progress, so this call
      // leaves it alone.
      if (::lstat(claim.c_str(), &st) == 0 && DefaultClock().Now() - mtimeOf(st) < kClaimStale) return {};
      // An old unfinished claim is removed, and the next round competes for the name again through
      // createExclusive.
      if (::unlink(claim.c_str()) != 0) return Fail(created.error());
      continue;
    }
    if (!created) return created;
    Result<> result = post(ctx, "/ping", pingBody(*this));
    // A failed ping gives up the claim so that a later call on the same day can try again. The
    // same happens when "sent" cannot be recorded.
    if (!result) {
      ::unlink(claim.c_str());
    } else if (auto w = fileutil::AtomicWriteFileStrict(claim, "sent\n", 0600); !w) {
      ::unlink(claim.c_str());
      result = w;
    }
    prunePingClaims(today);
    return result;
  }
  return {};
}

void Client::prunePingClaims(std::string_view today) const {
  const std::string prefix =
      surface_ == "cli" ? std::string(kPingClaimPrefix) : fmt::format("{}{}-", kPingClaimPrefix, surface_);
  const std::string keep = pingClaimName(surface_, today);
  auto files = listFiles(home_);
  if (!files) return;
  for (const auto& f : *files) {
    if (f.name.starts_with(prefix) && f.name != keep) ::unlink(f.path.c_str());
  }
}

Result<> Client::flushPending(const Context& ctx) const {
  const std::string dir = (fs::path(home_) / kPendingDir).string();
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  QM_ASSIGN_OR_RETURN(std::vector<std::string> claimed, claimPendingFiles(dir, DefaultClock().Now()));
  // True for each claim this call still has to hand back; removeClaim clears the flag once the
  // file is gone.
  std::map<std::string, bool> held;
  for (const auto& p : claimed) held[p] = true;
  // Runs on every return, including the one taken when a post fails, and renames the remaining
  // claims back to .json. If the first of two groups is accepted and deleted and the second fails,
  // only the second group's files return to the queue.
  struct giveBack {
    std::map<std::string, bool>& held;
    ~giveBack() {
      for (const auto& [p, still] : held) {
        if (still) (void)::rename(p.c_str(), p.substr(0, p.size() - std::string_view(".uploading").size()).c_str());
      }
    }
  } back{held};
  auto removeClaim = [&](const std::string& p) {
    // A file that has already vanished counts as removed, so giveBack does not try to rename it.
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) held[p] = false;
  };
  struct group {
    std::string version, os, surface;
    std::vector<std::string> paths;
    std::map<std::pair<std::string, std::string>, int64_t> counts;
  };
  std::map<std::string, group> groups;
  for (const auto& p : claimed) {
    int err = 0;
    auto data = readSmallFile(p, err);
    // A file that cannot be opened keeps its flag and goes back to the queue. One that opens but
    // does not parse or validate is deleted below, since its content would fail again each time.
    if (!data) continue;
    auto payload = parsePending(*data);
    if (!payload || !validPendingPayload(payload->Version, payload->OS, payload->Surface, payload->Counters)) {
      removeClaim(p);
      continue;
    }
    const std::string surface = queuedSurface(payload->Surface);
    // The zero byte marks where one field ends, so different triples cannot run together into the
    // same key.
    const std::string key = payload->Version + '\0' + payload->OS + '\0' + surface;
    group& g = groups[key];
    if (g.paths.empty()) g.version = payload->Version, g.os = payload->OS, g.surface = surface;
    g.paths.push_back(p);
    for (const auto& c : payload->Counters) {
      // Invalid counters are skipped one by one; the rest of the batch still counts.
      if (validCounter(c.Signal, c.Bucket, c.Count)) {
        int64_t& sum = g.counts[{c.Signal, c.Bucket}];
        // The cap keeps the sum from overflowing however many files are added, and the upload
        // below cuts it to kMaxCount. With a limit of 100, two counts of 90 are held as 180 and
        // sent as 100.
        sum = std::min<int64_t>(sum + c.Count, 2 * kMaxCount);
      }
    }
  }
  for (auto& [_, g] : groups) {
    // No counter survived the check, so there is nothing to post and the files would only come
    // round again.
    if (g.counts.empty()) {
      for (const auto& p : g.paths) removeClaim(p);
      continue;
    }
    std::vector<Counter> counters;
    for (const auto& [k, n] : g.counts) counters.push_back({k.first, k.second, std::min(n, kMaxCount)});
    // The surface is never empty here: a queued one is normalised.
    QM_TRY(post(ctx, "/metrics",
                pendingJSON({.Version = g.version, .OS = g.os, .Surface = g.surface, .Counters = counters})));
    // Deleted only after the service has accepted the group; until then the files remain the sole
    // copy of the counts.
    for (const auto& p : g.paths) removeClaim(p);
  }
  return {};
}

// Drops all errors. A failed ping does not stop the flush, but both share one time limit, so a
// slow ping leaves less time for the uploads. Batches that are not sent stay queued for a later
// call.
void Client::backgroundFlush(bool ping) const {
  auto [ctx, cancel] = WithTimeout(Background(), kRequestLimit);
  if (ping) (void)sendDailyPing(ctx);
  (void)flushPending(ctx);
  cancel();
}

}  // namespace qm::telemetry
