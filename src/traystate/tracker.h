// What every open pane is doing, condensed for the tray: how many panes are
// open, running a turn, waiting for the user, and how many background jobs
// run. A sink decorator per pane feeds it; the tray observes it. Every
// operation takes a null tracker and then does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "event/sink.h"

namespace qm::traystate {

enum class Mood : int { MoodIdle = 0, MoodWorking = 1, MoodAttention = 2 };
using enum Mood;

struct State {
  int64_t Panes = 0;
  int64_t Working = 0;
  int64_t Attention = 0;
  int64_t Jobs = 0;

  // Attention before working; jobs never change the mood.
  traystate::Mood Mood() const;
  // Open panes alone are not busy.
  bool Busy() const;
  bool operator==(const State&) const = default;
};

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  using Observer = std::function<void(const State&)>;

  // A decorator over inner that reports the pane's events after passing them on.
  static event::SinkPtr Watch(const std::shared_ptr<Tracker>& t, std::string_view pane, event::SinkPtr inner);
  static void Drop(Tracker* t, std::string_view pane);
  static void SetJobs(Tracker* t, int64_t count);
  static traystate::State State(const Tracker* t);
  // The observer hears the current summary at once, then every change; it
  // never runs twice at once and never under the tracker's lock. It must not
  // call SetOnChange.
  static void SetOnChange(Tracker* t, Observer fn);

  // The pane's event, after the inner chain took it.
  void observe(std::string_view pane, const event::Event& e);

 private:
  struct pane {
    bool working = false;
    bool attention = false;
  };
  traystate::State summaryLocked() const;
  void publish();
  void report();

  mutable std::mutex mu_;
  std::map<std::string, pane, std::less<>> panes_;
  int64_t jobs_ = 0;
  traystate::State last_;
  Observer changed_;
  std::mutex paint_;  // taken before mu_
};

using TrackerPtr = std::shared_ptr<Tracker>;

}  // namespace qm::traystate
