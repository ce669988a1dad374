/*
 * Checks the task state table, the lease rule, the validation messages and the JSON text of
 * snapshots and events. Most tests run a table of cases through one loop and print the case's name
 * or states on failure. At turns unix seconds into a UTC time, and ValidSnapshot supplies a record
 * that passes validation, which each case then edits.
 */
#include "taskmonitor/task.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace qm::taskmonitor {
namespace {

// The order matters: a position here is both the row and the column in the transition table below,
// so moving a name shifts its expectations.
const std::vector<std::string> kStates = {"queued", "running", "waiting", "succeeded", "failed", "cancelled", "stale"};

// Row 0, "0100011", lets queued go to running, cancelled and stale only. The diagonal is all
// zeros, since staying in a state is no transition, and the last four states have no way out.
TEST(TaskStateTest, TransitionTable) {
  // Rows: from; columns: to, in kStates order.
  const std::vector<std::string> table = {
      "0100011",  // queued
      "0011111",  // running
      "0101111",  // waiting
      "0000000", "0000000", "0000000", "0000000",
  };
  for (size_t f = 0; f < kStates.size(); ++f) {
    for (size_t t = 0; t < kStates.size(); ++t) {
      EXPECT_EQ(ValidTransition(kStates[f], kStates[t]), table[f][t] == '1') << kStates[f] << " -> " << kStates[t];
    }
  }
  // Names outside the table are let through unless the source is terminal or both names are equal,
  // as this group of checks shows.
  EXPECT_TRUE(ValidTransition("running", "paused")) << "unknown target";
  EXPECT_TRUE(ValidTransition("", "running")) << "unknown source";
  EXPECT_FALSE(ValidTransition("paused", "paused"));
  EXPECT_FALSE(ValidTransition("stale", "paused"));
  // An empty state is not known, while an empty runtime state is: it stands for "unknown".
  EXPECT_FALSE(IsKnown(""));
  EXPECT_TRUE(Terminal("stale"));
  EXPECT_EQ(EffectiveRuntime(""), "unknown");
  EXPECT_TRUE(RuntimeIsKnown(""));
  EXPECT_FALSE(RuntimeIsKnown("dead"));
}

TaskTime At(int64_t unix_seconds) { return TaskTime{Time(std::chrono::seconds(unix_seconds)), 0, "UTC"}; }

// The lease is over at the very instant it names: at 1000 a lease until 1000 gives stale and
// exited, one until 1001 changes nothing. An unset lease does not expire, and neither does a
// runtime state other than alive. A finished task keeps its state and only its runtime state turns
// to exited.
TEST(TaskSnapshotTest, LeaseRule) {
  const TaskTime now = At(1000);
  const struct {
    std::string name, state, runtime;
    TaskTime lease;
    std::string want_state, want_runtime;
  } cases[] = {
      {"lease ends now", "running", "alive", At(1000), "stale", "exited"},
      {"lease ahead", "running", "alive", At(1001), "running", "alive"},
      {"no lease", "running", "alive", TaskTime{}, "running", "alive"},
      {"only alive expires", "running", "", At(1), "running", ""},
      {"terminal stays", "succeeded", "alive", At(1), "succeeded", "exited"},
  };
  for (const auto& c : cases) {
    TaskSnapshot s;
    s.State = c.state;
    s.RuntimeState = c.runtime;
    s.RuntimeLeaseUntil = c.lease;
    // An arbitrary non-zero value, checked after the call to show that reconciling leaves the
    // version alone.
    s.Version = 7;
    s.ReconcileRuntime(now);
    EXPECT_EQ(s.State, c.want_state) << c.name;
    EXPECT_EQ(s.RuntimeState, c.want_runtime) << c.name;
    EXPECT_EQ(s.Version, 7u) << c.name;
  }
}

// All three times are equal, the lowest values that pass, so a case only has to move one of them
// back to 99 to break a rule.
TaskSnapshot ValidSnapshot() {
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = "t";
  s.State = "running";
  s.CreatedAt = At(100);
  s.UpdatedAt = At(100);
  s.RuntimeLeaseUntil = At(100);
  return s;
}

TEST(TaskSnapshotTest, Validation) {
  // Pins the zone while the cases run, so the machine's own setting cannot change the printed
  // times.
  platform::ScopedEnv tz({{"TZ", "UTC"}});
  const struct {
    std::string name;
    std::function<void(TaskSnapshot&)> edit;
    std::string want;
  } cases[] = {
      {"valid, equal times", [](TaskSnapshot&) {}, ""},
      {"no id and no state",
       [](TaskSnapshot& s) {
         // Both fields are missing and only the ID is reported, which fixes the order of the two
         // checks.
         s.TaskID.clear();
         s.State.clear();
       },
       "TaskSnapshot.TaskID is required"},
      {"no state", [](TaskSnapshot& s) { s.State.clear(); }, "TaskSnapshot.State is required"},
      {"unknown state",
       [](TaskSnapshot& s) {
         // Validation demands that a state is present, not that it is a known one, so both odd
         // values pass.
         s.State = "paused";
         s.RuntimeState = "dead";
       },
       ""},
      {"no created", [](TaskSnapshot& s) { s.CreatedAt = TaskTime{}; }, "TaskSnapshot.CreatedAt is required"},
      {"no updated", [](TaskSnapshot& s) { s.UpdatedAt = TaskTime{}; }, "TaskSnapshot.UpdatedAt is required"},
      {"updated first",
       [](TaskSnapshot& s) {
         // 99 s plus 500 ms is 00:01:39.5, half a second before the creation time of 100 s. The
         // case shows that the comparison and the message both keep fractions.
         s.UpdatedAt = At(99);
         s.UpdatedAt.instant += std::chrono::milliseconds(500);
       },
       "TaskSnapshot.UpdatedAt (1970-01-01 00:01:39.5 +0000 UTC) is before CreatedAt (1970-01-01 00:01:40 +0000 UTC)"},
      {"version 0", [](TaskSnapshot& s) { s.SchemaVersion = 0; }, "TaskSnapshot.SchemaVersion must be positive, got 0"},
      {"id 256", [](TaskSnapshot& s) { s.TaskID = std::string(256, 'a'); }, ""},
      {"id 257", [](TaskSnapshot& s) { s.TaskID = std::string(257, 'a'); },
       "TaskSnapshot.TaskID exceeds max length 256"},
      {"owner 257", [](TaskSnapshot& s) { s.RuntimeOwnerID = std::string(257, 'a'); },
       "TaskSnapshot.RuntimeOwnerID exceeds max length 256"},
      {"lease before created", [](TaskSnapshot& s) { s.RuntimeLeaseUntil = At(99); },
       "TaskSnapshot.RuntimeLeaseUntil is before CreatedAt"},
      {"summary 1024", [](TaskSnapshot& s) { s.ErrorSummary = std::string(1024, 'e'); }, ""},
      {"summary 1025", [](TaskSnapshot& s) { s.ErrorSummary = std::string(1025, 'e'); },
       "TaskSnapshot.ErrorSummary exceeds max length 1024"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so one edit cannot leak into the next.
    TaskSnapshot s = ValidSnapshot();
    c.edit(s);
    const Error e = s.Validate();
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.name;
  }
  TaskEvent ev;
  ev.TaskID = "";
  EXPECT_EQ(ev.Validate().Message(), "TaskEvent.Sequence must be positive, got 0") << "checked before anything else";
  // Everything but the timestamp is filled in now, so the next message can only be about that.
  ev.Sequence = 1;
  ev.TaskID = "t";
  ev.State = "running";
  ev.EventType = "state_change";
  EXPECT_EQ(ev.Validate().Message(), "TaskEvent.Timestamp is required");
  ev.Timestamp = At(5);
  EXPECT_FALSE(ev.Validate());
}

TEST(TaskSnapshotTest, JSONForms) {
  // POSIX writes the offset with the sign reversed: CET-1 is one hour ahead of UTC. Midnight UTC
  // therefore appears as 01:00:00+01:00 below.
  platform::ScopedEnv tz({{"TZ", "CET-1"}});
  TaskSnapshot s = ValidSnapshot();
  s.CreatedAt = LocalTime(Time(std::chrono::seconds(1767225600)));  // 2026-01-01T01:00:00+01:00
  s.UpdatedAt = s.CreatedAt;
  // An unset time is still written, as year 1, and so is the empty session ID; the empty runtime
  // state, owner and summary are left out.
  s.RuntimeLeaseUntil = TaskTime{};
  s.Version = 3;
  auto text = EncodeSnapshot(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"schema_version\":1,\"task_id\":\"t\",\"session_id\":\"\",\"state\":\"running\","
            "\"runtime_lease_until\":\"0001-01-01T00:00:00Z\",\"version\":3,"
            "\"created_at\":\"2026-01-01T01:00:00+01:00\",\"updated_at\":\"2026-01-01T01:00:00+01:00\"}");
  auto back = DecodeSnapshot(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*EncodeSnapshot(*back), *text);
  // The JSON carries only an offset, yet the local zone's name comes back. The +08:00 event at the
  // end does not match the local zone and prints its offset in place of a name.
  EXPECT_EQ(TimeString(back->CreatedAt), "2026-01-01 01:00:00 +0100 CET");

  // An unknown state survives decoding and a number is refused. A null, as the field or as the
  // whole document, leaves the state empty.
  const struct {
    std::string in;
    bool ok;
    std::string state;
  } states[] = {{"{\"state\":\"paused\"}", true, "paused"},
                {"{\"state\":3}", false, ""},
                {"{\"state\":null}", true, ""},
                {"null", true, ""}};
  for (const auto& c : states) {
    auto d = DecodeSnapshot(c.in);
    EXPECT_EQ(d.has_value(), c.ok) << c.in;
    if (d) {
      EXPECT_EQ(d->State, c.state) << c.in;
    }
  }

  TaskEvent ev;
  ev.Sequence = 1;
  // Eight hours ahead with no zone name, so the epoch has to read 08:00:00+08:00 and the offset
  // has to survive the round trip.
  ev.Timestamp = TaskTime{Time(std::chrono::seconds(0)), 8 * 3600, ""};
  ev.EventType = "state_change";
  ev.TaskID = "t";
  ev.State = "running";
  EXPECT_EQ(*EncodeEvent(ev),
            "{\"sequence\":1,\"timestamp\":\"1970-01-01T08:00:00+08:00\",\"event_type\":\"state_change\","
            "\"task_id\":\"t\",\"session_id\":\"\",\"state\":\"running\"}");
  auto evback = DecodeEvent(*EncodeEvent(ev));
  ASSERT_TRUE(evback);
  EXPECT_EQ(evback->Timestamp.offset, 8 * 3600);
  EXPECT_EQ(TimeString(evback->Timestamp), "1970-01-01 08:00:00 +0800 +0800");
}

TEST(TaskClockTest, ReplaceableNow) {
  // Declared before the override because the lambda holds a reference to it and must not outlive
  // it.
  const TaskTime fixed = At(42);
  ScopedNowFunc use([&] { return fixed; });
  EXPECT_EQ(Now(), fixed);
}

}  // namespace
}  // namespace qm::taskmonitor
