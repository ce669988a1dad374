// The one structured logger. Records are written to standard error in the
// text form of Go's log/slog TextHandler:
//   time=2026-12-15T18:14:22.123+01:00 level=WARN msg="serve: request" path=/x err=boom
//
//   log::Warn("serve: request", {{"path", path}, {"err", err}});
//
// Thread-safe: each record is formatted whole and handed to the writer in one call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// An attribute value: text, number, bool, error or duration.
class Value {
 public:
  enum class Kind { String, Int64, Uint64, Float64, Bool, Duration, Error };

  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(char* v) : v_(std::string(v)) {}
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(::qm::Error v) : v_(std::move(v)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  // Any other pointer would silently become a bool.
  template <class T>
  Value(T*) = delete;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The value as text without quoting: a string as is, an error's message (or
  // "<nil>"), a duration as Go prints it ("1m30s"), a float in Go's %v form.
  std::string Text() const;

  const auto& variant() const { return v_; }

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, Duration, ::qm::Error> v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  Time time;
  Level level = Level::Info;
  std::string msg;
  std::vector<Attr> attrs;

  // The Text() of the first attribute with this key, or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
};

void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {});
inline void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Error, msg, attrs); }

// Records below the minimum level are dropped (default Info). Returns the old one.
Level SetLevel(Level min);
Level GetLevel();
// Whether a record at this level would go anywhere (the writer or a capture).
bool Enabled(Level level);

// Receives each formatted record, newline included, in one call made under the
// logger's lock: a writer must not log. An empty writer means standard error.
using Writer = std::function<void(std::string_view)>;
// Returns the old writer.
Writer SetOutput(Writer writer);

// The time zone of `time=`: nullopt (the default) is the local zone, otherwise
// a fixed offset from UTC (zero prints "Z"). The time itself comes from
// qm::DefaultClock(). Returns the old setting.
std::optional<std::chrono::seconds> SetZone(std::optional<std::chrono::seconds> utc_offset);

// The record in its text form, newline included, in the zone given by SetZone.
std::string Format(const Record& record);

// Test hook: collects records while it lives. By default records at every level
// are kept and nothing is written; with write_through the writer still gets
// what passes the minimum level. Captures nest; each sees every record.
class Capture {
 public:
  struct Options {
    Level min_level = Level::Debug;
    bool write_through = false;
  };
  Capture();
  explicit Capture(Options options);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  // The formatted lines of the records so far.
  std::vector<std::string> Lines() const;
  void Clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::log
