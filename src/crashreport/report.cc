/*
 * Builds crash reports, redacts private data in them, and keeps a limited number as JSON files in
 * one folder under the home directory. capturePanic fills a report and passes it to write, which
 * sanitizes it again, stores it under a time-based name and prunes the oldest. Reading goes the
 * other way: Kept and prune both use validReports, which accepts a file only if its name, size,
 * JSON and fields pass. sanitizeStack must run before topFrame, because topFrame reads the
 * shortened line forms it produces.
 */
#include "crashreport/report.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/clock.h"
#include "fileutil/atomic.h"
#include "hash/hash.h"
#include "json/encode.h"
#include "platform/host.h"
#include "platform/localzone.h"
#include "platform/random.h"
#include "text/rfc3339.h"
#include "text/utf8.h"

namespace qm::crashreport {

namespace fs = std::filesystem;

namespace {

// RE2 objects cannot be copied or moved, so each one is built in place and the list holds
// pointers.
struct redaction {
  redaction(const char* pattern, const char* replacement) : re(pattern), rewrite(replacement) {}
  RE2 re;
  std::string rewrite;
};

// Built at first use and never freed, so it can still be used while the process shuts down. The
// rules run in list order over the same text, with specific forms ahead of broad ones: a run of 40
// hex digits becomes "[redacted-hex]" before the general token rule could claim it.
const std::vector<std::unique_ptr<redaction>>& redactions() {
  static const auto* list = [] {
    auto* v = new std::vector<std::unique_ptr<redaction>>();
    auto add = [v](const char* pattern, const char* rewrite) {
      v->push_back(std::make_unique<redaction>(pattern, rewrite));
    };
    // Hides the account name but keeps the path: "/home/user1/x" becomes "/home/_/x".
    add(R"re((?i)([a-z]:\\users\\|/(?:home|users)/)[^/\\:\s"']+)re", R"(\1_)");
    add(R"re(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)re", "[redacted-email]");
    add(R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]{16,})re", "Bearer [redacted]");
    // Sees the output of the bearer rule too: "authorization: Bearer [redacted]" ends as
    // "authorization=[redacted]".
    add(R"re((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|authorization|secret|password|passwd|pwd|token)\b\s*[:=]\s*(?:bearer\s+)?["']?[^"'\s,;]+["']?)re",
        R"(\1=[redacted])");
    add(R"re(\b[A-Z][A-Z0-9_]*(?:API[_-]?KEY|ACCESS[_-]?KEY|PRIVATE[_-]?KEY|SECRET|TOKEN|PASSWORD|PASSWD|PWD)[A-Z0-9_]*\b)re",
        "[redacted-env]");
    add(R"re(\beyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\b)re", "[redacted-jwt]");
    add(R"re(\b(?:sk|rk)-(?:proj-)?[A-Za-z0-9_\-]{16,}\b)re", "[redacted-key]");
    add(R"re(\b[0-9A-Fa-f]{32,}\b)re", "[redacted-hex]");
    add(R"re([A-Za-z0-9+/]{40,}={0,2})re", "[redacted-token]");
    add(R"re(\b[A-Za-z0-9_\-]{48,}\b)re", "[redacted-token]");
    return v;
  }();
  return *list;
}

// A source location: a non-blank run ending in a C++ source file, ":" and a line.
const RE2& locationRE() {
  static const RE2 re(R"re((\S*\.(?:cc|h|cpp|hpp)):(\d+))re");
  return re;
}

std::mutex& writeMu() {
  static std::mutex mu;
  return mu;
}

std::string trim(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The limit counts bytes. A cut inside a character drops its leading bytes too: "aé" at limit 2
// gives "a". In a text that is too long, an invalid byte within the limit shortens the result to
// what stands before it.
std::string clip(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view cut = text.substr(0, limit);
  while (!cut.empty() && !text::ValidUTF8(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

// Redacts before clipping, since a cut could leave part of a secret too short for its pattern to
// match.
std::string sanitizeText(std::string_view text, size_t limit) {
  std::string s(text);
  for (const auto& r : redactions()) RE2::GlobalReplace(&s, r->re, r->rewrite);
  return clip(ascii::TrimSpace(s), limit);
}

// Reduces a function line to its name and a location to its file: "foo(int)" becomes "foo(...)",
// and "/src/a.cc:12" becomes "<path>/a.cc:12" after a tab. Lines already in these forms keep them,
// which matters because capturePanic and sanitizeReport both apply this.
std::string sanitizeStack(std::string_view text) {
  std::string s = sanitizeText(text, 16384);
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    std::string_view line = std::string_view(s).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? s.size() + 1 : nl + 1;
    std::string_view t = ascii::TrimSpace(line);
    std::string result(line);
    if (!t.empty()) {
      re2::StringPiece file;
      if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), locationRE(), &file, nullptr)) {
        // Only the file name and line survive: folders say whose machine it was.
        re2::StringPiece loc;
        RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), R"re((\S*\.(?:cc|h|cpp|hpp):\d+))re", &loc);
        std::string l(loc.data(), loc.size());
        // Backslashes count as separators as well, so "C:\src\a.cc:7" leaves "a.cc:7".
        std::replace(l.begin(), l.end(), '\\', '/');
        result = "\t<path>/" + l.substr(l.rfind('/') == std::string::npos ? 0 : l.rfind('/') + 1);
      } else if (size_t paren = t.find('('); paren != std::string_view::npos && paren > 0) {
        result = std::string(t.substr(0, paren)) + "(...)";
      }
    }
    if (!first) out += '\n';
    out += result;
    first = false;
  }
  return clip(ascii::TrimSpace(out), 8192);
}

// Matched by prefix, with the "(...)" already removed by topFrame, so a name that merely begins
// with "abort" or "raise" counts as well.
bool isCrashCaptureFrame(std::string_view name) {
  // The capture itself, the language's run-time library and the C library's abort path.
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "boost::stacktrace::", "std::", "__gnu_cxx::", "__cxxabiv1::", "__cxa_", "_Unwind_", "abort", "raise",
      "qm::crashreport::"};
  if (name == "panic" || name.starts_with("__libc_") || name.starts_with("__GI_") || name.starts_with("gsignal") ||
      name.starts_with("__pthread_kill")) {
    return true;
  }
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Finds the first located frame outside the capture and run-time library. A function line is held
// in pending until its location line comes. From "std::terminate(...)", "<path>/eh.cc:48",
// "app::Load(...)", "<path>/load.cc:12" it gives "app::Load <path>/load.cc:12". If every located
// frame is passed over, the first is returned, and with no location at all the result is empty.
std::string topFrame(std::string_view stack) {
  std::string pending;
  std::string firstSeen;
  bool haveFirst = false;
  size_t at = 0;
  while (at <= stack.size()) {
    size_t nl = stack.find('\n', at);
    std::string_view line = stack.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? stack.size() + 1 : nl + 1;
    std::string_view t = ascii::TrimSpace(line);
    if (t.starts_with("<path>/") && RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), locationRE())) {
      std::string frame = pending.empty() ? std::string(t) : pending + " " + std::string(t);
      if (!haveFirst) {
        firstSeen = frame;
        haveFirst = true;
      }
      if (pending.empty() || !isCrashCaptureFrame(pending)) return clip(frame, 300);
      pending.clear();
    } else if (t.ends_with("(...)")) {
      pending = trim(t.substr(0, t.size() - 5));
    }
  }
  return haveFirst ? clip(firstSeen, 300) : std::string();
}

bool valid(const Report& r) {
  return r.SchemaVersion >= 0 && r.SchemaVersion <= 2 && r.Kind == "crash" && !trim(r.Version).empty() &&
         !trim(r.OS).empty() && !trim(r.Arch).empty() && !trim(r.Message).empty();
}

// Forces fixed values, redacts and bounds the text fields, and recomputes TopFrame from the
// reduced stack, so a caller's own TopFrame is discarded. A blank Version becomes "unknown"
// because valid refuses an empty one.
void sanitizeReport(Report& r) {
  r.Kind = "crash";
  if (trim(r.Version).empty()) r.Version = "unknown";
  r.Version = sanitizeText(r.Version, 64);
  r.OS = sanitizeText(r.OS, 32);
  r.Arch = sanitizeText(r.Arch, 32);
  r.Message = sanitizeText(r.Message, 16384);
  r.SchemaVersion = 2;
  if (r.Source != "cli" && r.Source != "kestry") r.Source = "cli";
  r.Label = "panic";
  r.ErrorType = sanitizeText(r.ErrorType, 128);
  r.ErrorMessage = sanitizeText(r.ErrorMessage, 4096);
  r.Stack = sanitizeStack(r.Stack);
  r.TopFrame = topFrame(r.Stack);
  r.OccurredAt = sanitizeText(r.OccurredAt, 64);
}

std::string ToJSON(const Report& r) {
  std::string out = "{";
  auto field = [&out](std::string_view key, std::string_view value, bool omit_empty) {
    if (omit_empty && value.empty()) return;
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, key);
    out += ':';
    json::AppendQuoted(out, value);
  };
  field("kind", r.Kind, false);
  field("version", r.Version, false);
  field("os", r.OS, false);
  field("arch", r.Arch, false);
  field("message", r.Message, false);
  // The leading comma needs no check, because five fields are written before it in any case.
  if (r.SchemaVersion != 0) out += fmt::format(",\"schemaVersion\":{}", r.SchemaVersion);
  field("source", r.Source, true);
  field("label", r.Label, true);
  field("errorType", r.ErrorType, true);
  field("errorMessage", r.ErrorMessage, true);
  field("stack", r.Stack, true);
  field("topFrame", r.TopFrame, true);
  field("occurredAt", r.OccurredAt, true);
  out += '}';
  return out;
}

Result<Report> FromJSON(std::string_view text) {
  // A report is one flat object of at most a few dozen KiB.
  if (text.size() > kMaxReportBytes) return Fail(Errorf("crash report: larger than {} bytes", kMaxReportBytes));
  if (!json::NestingWithin(text, 2)) return Fail(Errorf("crash report: nested too deep"));
  // No exception on bad input: the result is marked discarded. The last argument lets the parser
  // skip comments.
  auto j = nlohmann::json::parse(text, nullptr, false, true);
  if (j.is_discarded() || !j.is_object()) return Fail(Errorf("crash report: not a JSON object"));
  Report r;
  auto str = [&j](const char* key, std::string& into) -> bool {
    auto it = j.find(key);
    // A missing or null field keeps its default; any other type than string fails the whole
    // report.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  bool ok = str("kind", r.Kind) && str("version", r.Version) && str("os", r.OS) && str("arch", r.Arch) &&
            str("message", r.Message) && str("source", r.Source) && str("label", r.Label) &&
            str("errorType", r.ErrorType) && str("errorMessage", r.ErrorMessage) && str("stack", r.Stack) &&
            str("topFrame", r.TopFrame) && str("occurredAt", r.OccurredAt);
  if (auto it = j.find("schemaVersion"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) ok = false;
    else r.SchemaVersion = it->get<int64_t>();
  }
  if (!ok) return Fail(Errorf("crash report: a field has the wrong type"));
  return r;
}

bool isReportName(std::string_view name) {
  static const RE2 re(R"re(^\d{20}-\d+-[0-9a-f]{16}\.json$)re");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// Twenty digits hold any non-negative int64, so the zero padding makes text order equal time
// order. random8 must be eight bytes to give the 16 hex digits isReportName asks for.
std::string reportName(int64_t unix_nanos, int64_t pid, std::string_view random8) {
  return fmt::format("{:020d}-{}-{}.json", unix_nanos, pid, hash::HexEncode(random8));
}

namespace {

// The valid reports of the folder, oldest first (the name begins with the time).
std::vector<KeptReport> validReports(const std::string& folder) {
  std::vector<KeptReport> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e2;
    const std::string name = entry.path().filename().string();
    // is_regular_file follows links, so links are refused by a test of their own.
    if (!isReportName(name) || !entry.is_regular_file(e2) || entry.is_symlink(e2)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) continue;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > kMaxReportBytes) continue;
    auto r = FromJSON(data);
    if (!r || !valid(*r)) continue;
    out.push_back({name, entry.path().string(), std::move(data), std::move(*r)});
  }
  // All paths share one folder, so sorting by path sorts by name, and so by time.
  std::sort(out.begin(), out.end(), [](const KeptReport& a, const KeptReport& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace

void prune(const std::string& folder) {
  const std::vector<KeptReport> reports = validReports(folder);
  std::error_code ec;
  // Removes from the oldest end. If kKeepReports were 5 and seven reports were found, i = 0 and 1
  // would go. Adding on the left avoids the wrap of an unsigned subtraction when there are fewer
  // reports than the limit.
  for (size_t i = 0; i + kKeepReports < reports.size(); ++i) fs::remove(reports[i].Path, ec);
}

std::vector<KeptReport> Kept(std::string_view home) {
  if (ascii::TrimSpace(home).empty()) return {};
  std::vector<KeptReport> out = validReports((fs::path(std::string(home)) / kFolderName).string());
  // validReports gives oldest first; callers of Kept get newest first.
  std::reverse(out.begin(), out.end());
  return out;
}

Error write(std::string_view home, Report report) {
  const fs::path folder = fs::path(std::string(home)) / kFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Errorf("crash report: create {}: {}", folder.string(), ec.message());
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Done here as well, so that a report from any caller goes through the redactions before it is
  // stored.
  sanitizeReport(report);
  const std::string data = ToJSON(report);
  std::array<uint8_t, 8> random{};
  if (auto r = platform::CryptoRandom(random); !r) return Wrap(r.error(), "crash report: random");
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string name =
      reportName(now, platform::ProcessID(), std::string_view(reinterpret_cast<const char*>(random.data()), 8));
  // Storing and pruning share the lock, so that two writers in one process do not prune at once.
  // The new file is in place before the reports are counted.
  std::lock_guard lock(writeMu());
  if (auto r = fileutil::AtomicWriteFile(folder / name, data, 0600); !r) return Wrap(r.error(), "crash report");
  prune(folder.string());
  return Error();
}

Error capturePanic(std::string_view home, std::string_view version, std::string_view source, std::string_view label,
                   std::string_view error_type, std::string_view stack) {
  if (trim(home).empty()) return Errorf("crash report: empty Quillmot home");
  Report r;
  r.Kind = "crash";
  r.OS = "windows";
  r.Arch = "amd64";
  r.SchemaVersion = 2;
  r.Label = "panic";
  r.Source = std::string(source);
  r.Stack = sanitizeStack(stack);
  r.ErrorMessage = fmt::format("Unhandled {} panic.", label);
  r.Version = sanitizeText(trim(version).empty() ? std::string_view("unknown") : version, 64);
  r.Message = fmt::format("[{} panic]\n\n{}", lower(label), r.ErrorMessage);
  r.ErrorType = sanitizeText(error_type, 128);
  r.TopFrame = topFrame(r.Stack);
  const Time now = DefaultClock().Now();
  r.OccurredAt = text::RFC3339WithOffset(now, platform::LocalZoneAt(now).offset_seconds);
  return write(home, std::move(r));
}

}  // namespace qm::crashreport
