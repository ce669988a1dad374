/*
 * Turns log records into single key=value lines and hands them to a replaceable writer, or to
 * standard error if none is set. One process-wide logger holds the level, zone, writer and live
 * captures. Log first tests the level without a lock, builds the record, then takes the mutex to
 * feed captures and write the line. Captures share their state with the logger by pointer, and the
 * level floor is worked out again whenever the minimum changes or a capture comes or goes.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "text/duration.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::log {

// Held by both the Capture and the logger's list. The options are set before the state is listed
// and not changed here afterwards.
struct Capture::State {
  Options options;
  std::vector<Record> records;  // guarded by the logger's mutex
};

namespace {

struct Logger {
  // Guards the writer, zone, capture list and captured records. The two levels are atomics so that
  // they can be read without it.
  std::mutex mu;
  std::atomic<int> min_level{static_cast<int>(Level::Info)};
  // The lowest level anything wants: the minimum or a capture's.
  std::atomic<int> floor{static_cast<int>(Level::Info)};
  Writer writer;
  std::optional<std::chrono::seconds> zone;
  std::vector<std::shared_ptr<Capture::State>> captures;

  // Call with mu held, as it walks captures. With the minimum at Info (0) and a capture at Debug
  // (-4) the floor is -4; once that capture goes it is 0 again.
  void UpdateFloorLocked() {
    int f = min_level.load();
    for (const auto& c : captures) f = std::min(f, static_cast<int>(c->options.min_level));
    floor.store(f);
  }
};

// Never destroyed, so records logged during static destruction still work.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

// slog's rule: quote empty text, space, '=', '"', ASCII controls, invalid
// UTF-8 and any non-ASCII rune that is white space or not printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < text::kRuneSelf) {
      // Backslash is not in this list: C:\dir stays bare, and is doubled only when something else,
      // such as a space, forces quoting.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    auto [r, size] = text::DecodeRune(s.substr(i));
    // A literal U+FFFD is quoted too, as slog does.
    if (r == text::kRuneError || text::IsSpace(r) || !text::IsPrint(r)) return true;
    i += size;
  }
  return false;
}

void AppendString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

std::chrono::seconds LocalOffset(Time t) {
  // Rounds down rather than towards zero, so times before 1970 also land in the right second.
  std::time_t tt = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

// RFC 3339 with milliseconds (truncated), as slog writes it.
void AppendTime(std::string& out, Time t, std::optional<std::chrono::seconds> zone) {
  using namespace std::chrono;
  seconds off = zone ? *zone : LocalOffset(t);
  // The offset is added first and the sum split as if it were UTC, so the date moves along: 18:14
  // at +9h becomes 03:14 the next day.
  auto local = floor<milliseconds>(t) + off;
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
  if (off == seconds(0)) {
    out.push_back('Z');
    return;
  }
  // An offset of -19800 s gives -330 minutes, printed as '-' and then 330 / 60 and 330 % 60:
  // -05:30.
  int64_t minutes = off.count() / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", minutes / 60, minutes % 60);
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    // Reads the string in place, sparing the copy that Text() would make.
    case Value::Kind::String: AppendString(out, std::get<std::string>(v.variant())); return;
    case Value::Kind::Error: AppendString(out, v.Text()); return;
    default:
      // Numbers, bools and durations go in bare, as slog writes them.
      out += v.Text();
      return;
  }
}

// Uses only its arguments, so Format can call it after releasing the lock.
std::string FormatLocked(const Record& r, std::optional<std::chrono::seconds> zone) {
  std::string out;
  out.reserve(128);
  out += "time=";
  AppendTime(out, r.time, zone);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  AppendString(out, r.msg);
  for (const auto& a : r.attrs) {
    out.push_back(' ');
    AppendString(out, a.key);
    out.push_back('=');
    AppendValue(out, a.value);
  }
  out.push_back('\n');
  return out;
}

void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached by a Level cast from a number outside the four named ones.
  return "INFO";
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    // Precision -1 asks for the shortest digits that read back as the same double: 1e6 gives
    // 1e+06.
    std::string operator()(double v) const { return text::FormatFloat(v, 'g', -1); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Duration d) const { return text::FormatDuration(d); }
    std::string operator()(const ::qm::Error& e) const { return e ? e.Message() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

std::optional<std::string> Record::Get(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return a.value.Text();
  }
  return std::nullopt;
}

void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  Logger& l = TheLogger();
  const int lv = static_cast<int>(level);
  // Cheap exit before the record is copied. The floor, not the minimum, is tested so that captures
  // get records the writer won't.
  if (lv < l.floor.load(std::memory_order_relaxed)) return;
  Record rec{DefaultClock().Now(), level, std::string(msg), attrs};
  std::lock_guard lock(l.mu);
  bool suppressed = false;
  for (const auto& c : l.captures) {
    if (lv >= static_cast<int>(c->options.min_level)) c->records.push_back(rec);
    // One capture without write_through silences the writer for every record, even those below
    // that capture's own level.
    suppressed = suppressed || !c->options.write_through;
  }
  // The minimum is tested again because a capture may have lowered the floor beneath it.
  if (suppressed || lv < l.min_level.load()) return;
  std::string line = FormatLocked(rec, l.zone);
  if (l.writer) {
    l.writer(line);
  } else {
    WriteStderr(line);
  }
}

Level SetLevel(Level min) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  auto old = static_cast<Level>(l.min_level.exchange(static_cast<int>(min)));
  l.UpdateFloorLocked();
  return old;
}

Level GetLevel() { return static_cast<Level>(TheLogger().min_level.load()); }

// Also true for a level that only a capture wants, so it can differ from comparing with GetLevel.
bool Enabled(Level level) { return static_cast<int>(level) >= TheLogger().floor.load(); }

Writer SetOutput(Writer writer) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  return std::exchange(l.writer, std::move(writer));
}

std::optional<std::chrono::seconds> SetZone(std::optional<std::chrono::seconds> utc_offset) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  return std::exchange(l.zone, utc_offset);
}

std::string Format(const Record& record) {
  Logger& l = TheLogger();
  std::optional<std::chrono::seconds> zone;
  {
    std::lock_guard lock(l.mu);
    zone = l.zone;
  }
  return FormatLocked(record, zone);
}

Capture::Capture() : Capture(Options{}) {}

Capture::Capture(Options options) : state_(std::make_shared<State>()) {
  // Must precede push_back: other threads read the options as soon as the state is listed.
  state_->options = options;
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.captures.push_back(state_);
  l.UpdateFloorLocked();
}

Capture::~Capture() {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  // Compares pointers, so only this capture's entry goes, whatever the order in which captures
  // end.
  std::erase(l.captures, state_);
  l.UpdateFloorLocked();
}

std::vector<Record> Capture::Records() const {
  std::lock_guard lock(TheLogger().mu);
  return state_->records;
}

std::vector<std::string> Capture::Lines() const {
  std::vector<std::string> lines;
  // Records and Format each take the mutex themselves; holding it around the loop would deadlock,
  // as std::mutex is not recursive.
  for (const auto& r : Records()) lines.push_back(Format(r));
  return lines;
}

void Capture::Clear() {
  std::lock_guard lock(TheLogger().mu);
  state_->records.clear();
}

}  // namespace qm::log
