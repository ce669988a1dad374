/*
 * Runs real bash commands through StartTracked, the kill functions and RunCommand, and checks
 * which processes survive, what errors come back and what the diagnostics count. ScopedSeams
 * replaces single system steps where a failure or a blind spot is needed, and FakeProcesses gives
 * TreeTracker a process list edited by hand. Cancellation tests run a second thread that waits
 * until the script has reported itself ready and then cancels, while the main thread sits in
 * RunCommand.
 */
#include "proc/proc.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/process_tree.h"
#include "proc/proc_internal.h"
#include "proc/run.h"
#include "proc/tree.h"
#include "testing/temp_dir.h"

namespace qm::proc {
namespace {

using platform::ProcessEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<Command> Bash(const Context& ctx, const std::string& script) {
  return Command::Create(ctx, "bash", {"-c", script});
}

// Alive and not a zombie.
bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that is gone and reaped has no stat file, so the read fails and it counts as dead.
  if (!std::getline(in, line)) return false;
  // The program name stands in parentheses and may itself contain one, so the last is the one that
  // closes it. In "12 (a) b) S 1" it is at index 8 and the state letter at 10.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

// A file that does not exist yet gives an empty list, which lets callers poll until the expected
// number of ids is there.
std::vector<int> ReadPids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<int> pids;
  int pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

RunOptions Tracked(std::string source) {
  RunOptions o;
  o.Track = true;
  o.Source = std::move(source);
  return o;
}

TEST(StartTracked, RunsInAKillOnCloseJobAndKeepsCallerFlags) {
  auto cmd = Bash(Background(), "sleep 30 & sleep 30");
  // Stands for a flag the caller set beforehand; the helpers and StartTracked must add to it, not
  // overwrite it.
  cmd->CreationFlags = 0x10;
  HideWindow(*cmd);
  LowPriority(*cmd);
  EXPECT_EQ(cmd->CreationFlags, 0x10u | platform::kCreateNoWindow | platform::kBelowNormalPriorityClass);
  // The count covers the whole test program, so the checks compare against its value before the
  // start.
  const size_t before = platform::OpenJobs();
  auto job = StartTracked(*cmd);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_NE(*job, 0u);
  EXPECT_EQ(cmd->CreationFlags & 0x10u, 0x10u);
  EXPECT_EQ(platform::OpenJobs(), before + 1);
  EXPECT_TRUE(Alive(cmd->Pid()));

  FinishTracked(*job);
  EXPECT_EQ(platform::OpenJobs(), before);
  // FinishTracked kills but does not reap; the wait does, and its error shows that the shell died
  // by the signal and not after its 30 seconds.
  Error err = cmd->Wait();
  const auto* exit = As<platform::ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->Text(), "signal: killed");

  // Handle 0, a null command and a command that was never started all have to pass through the
  // kill functions without effect.
  FinishTracked(0);
  KillTracked(nullptr, 0);
  auto never = Bash(Background(), "true");
  KillTree(never.get());
  EXPECT_FALSE(never->Started());
}

TEST(StartTracked, AJobThatCannotBeMadeIsNotAnError) {
  Seams fake;
  fake.assignJob = [](Command&) -> JobHandle { return 0; };
  ScopedSeams seams(fake);
  auto cmd = Bash(Background(), "exit 4");
  auto job = StartTracked(*cmd);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, 0u);
  // The script's own exit status proves that the program was resumed although it had no job.
  Error err = cmd->Wait();
  ASSERT_NE(As<platform::ExitError>(err), nullptr);
  EXPECT_EQ(err.Message(), "exit status 4");
}

TEST(StartTracked, AFailedResumeTerminatesAndReaps) {
  Seams fake;
  // The program stays suspended, so only the cleanup in StartTracked can end it.
  fake.resumeProcess = [](Command&) { return Error::New("gate stuck"); };
  ScopedSeams seams(fake);
  auto cmd = Bash(Background(), "echo never");
  auto job = StartTracked(*cmd);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().Message(), "resume suspended process " + std::to_string(cmd->Pid()) + ": gate stuck");
  // The exit state shows that the cleanup waited for the process; Alive alone would also be false
  // for a zombie.
  EXPECT_TRUE(cmd->ExitState().has_value());
  EXPECT_FALSE(Alive(cmd->Pid()));
}

TEST(StartTracked, AStartErrorComesBackUnchanged) {
  auto cmd = Command::Create(Background(), "qm-no-such-program-here", {});
  // The start itself fails, before a job is made or a resume tried, so the message carries no
  // "resume suspended process" prefix.
  auto job = StartTracked(*cmd);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().Message(), "exec: \"qm-no-such-program-here\": executable file not found in $PATH");
}

TEST(KillTracked, UsesTheTreeKillOnlyWithoutAJob) {
  std::vector<uint32_t> killed;
  Seams fake;
  // Records the id and kills nothing; the sleep is ended by the direct Kill that KillTree does
  // afterwards.
  fake.taskkill = [&](uint32_t pid, uint64_t) { killed.push_back(pid); };
  ScopedSeams seams(fake);
  auto a = Bash(Background(), "sleep 30");
  ASSERT_TRUE(a->Start());
  KillTracked(a.get(), 0);
  EXPECT_THAT(killed, ::testing::ElementsAre(static_cast<uint32_t>(a->Pid())));
  (void)a->Wait();

  killed.clear();
  auto b = Bash(Background(), "sleep 30");
  auto job = StartTracked(*b);
  ASSERT_TRUE(job);
  // With a job the tree kill is not consulted: the job's end and the direct Kill are enough.
  KillTracked(b.get(), *job);
  EXPECT_TRUE(killed.empty());
  EXPECT_NE(As<platform::ExitError>(b->Wait()), nullptr);
}

TEST(KillProcessTree, SparesAProcessWhoseStartTimeDiffers) {
  auto cmd = Bash(Background(), "sleep 30 & wait");
  ASSERT_TRUE(cmd->Start());
  const auto pid = static_cast<uint32_t>(cmd->Pid());
  ASSERT_NE(cmd->StartTime(), 0u);
  EXPECT_EQ(platform::ProcessStartTime(pid), cmd->StartTime());
  platform::KillProcessTree(pid, cmd->StartTime() + 1);  // an id reused by another program
  // Gives a mistaken kill time to take effect before the process is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Alive(cmd->Pid()));
  platform::KillProcessTree(pid, cmd->StartTime());
  EXPECT_NE(As<platform::ExitError>(cmd->Wait()), nullptr);
}

// A process list that tests edit by hand.
class FakeProcesses : public platform::ProcessSystem {
 public:
  std::vector<ProcessEntry> Snapshot() override {
    std::lock_guard lock(mu);
    return procs;
  }
  // Reports success but leaves the list as it is, so the same entry is found again by the next
  // kill.
  bool Terminate(const ProcessEntry& e) override {
    std::lock_guard lock(mu);
    terminated.push_back(e.pid);
    return true;
  }
  void Set(std::vector<ProcessEntry> p) {
    std::lock_guard lock(mu);
    procs = std::move(p);
  }
  std::vector<uint32_t> Terminated() {
    std::lock_guard lock(mu);
    return terminated;
  }
  std::mutex mu;
  std::vector<ProcessEntry> procs;
  std::vector<uint32_t> terminated;
};

// An entry with hasTimes false has no usable start time and has to be recognised by its program
// name.
ProcessEntry Entry(uint32_t pid, uint32_t parent, std::string exe, uint64_t created, bool hasTimes = true) {
  return {pid, parent, std::move(exe), created, hasTimes};
}

TEST(TreeTracker, KillsWhatItSawIfStillTheSameProcessRootLast) {
  FakeProcesses sys;
  // 10 is the root; 30's parent 20 exits before the kill; 40 forms a parent cycle.
  sys.Set({Entry(10, 1, "bash", 100), Entry(20, 10, "bash", 101), Entry(30, 20, "sleep", 102),
           Entry(5, 10, "node", 0, false), Entry(6, 10, "python", 0, false), Entry(40, 41, "a", 1),
           Entry(41, 40, "b", 2)});
  TreeTracker tracker(10, &sys);
  // Processes 10, 20, 30, 5 and 6 hang below the root; 40 and 41 are each other's parent, so no
  // path from 10 reaches them.
  EXPECT_EQ(tracker.Records().size(), 5u);
  tracker.Stop();

  // 20 is gone; 30 reused with another start time; 5 reused by another
  // program without times; 6 still the same program.
  sys.Set({Entry(10, 1, "bash", 100), Entry(30, 1, "sleep", 999), Entry(5, 1, "other", 0, false),
           Entry(6, 1, "PYTHON", 0, false), Entry(77, 10, "late", 5)});
  // Process 30 now starts at 999 instead of 102 and 5 has another name, so both are spared. 6
  // matches without regard to case, 77 was never recorded but is found as a child of 10 at kill
  // time, and the root goes last.
  EXPECT_EQ(tracker.Kill(), 3);
  EXPECT_THAT(sys.Terminated(), ::testing::ElementsAre(6u, 77u, 10u));
  EXPECT_EQ(tracker.Kill(), 3) << "kill works again after stop";
}

TEST(TreeTracker, IdentityRule) {
  struct Case {
    ProcessEntry recorded, current;
    bool same;
  };
  // The id must match in each case. With times on both sides the start time decides and the name
  // is ignored; with a time missing on either side the names are compared without regard to case,
  // and an empty recorded name matches.
  const Case cases[] = {
      {Entry(1, 0, "a", 5), Entry(2, 0, "a", 5), false},
      {Entry(1, 0, "a", 5), Entry(1, 9, "b", 5), true},
      {Entry(1, 0, "a", 5), Entry(1, 0, "a", 6), false},
      {Entry(1, 0, "a", 5), Entry(1, 0, "A", 0, false), true},
      {Entry(1, 0, "a", 0, false), Entry(1, 0, "b", 5), false},
      {Entry(1, 0, "", 0, false), Entry(1, 0, "b", 0, false), true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameProcessIdentity(c.recorded, c.current), c.same);
}

// Whether /proc still lists the process, a zombie included.
bool Listed(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// On the host the tree is read through the children lists: the same
// processes a walk of the whole process table finds below the root, and the
// tracker built on it kills the grandchildren too.
TEST(TreeTracker, OnTheHostReadsTheTreeAloneAndKillsGrandchildren) {
  // The root becomes a sleep once its children are gone, so one that sees
  // them killed before its own turn still ends by the tracker's kill.
  auto cmd = Bash(Background(), "bash -c 'sleep 30 & sleep 30 & wait' & wait; exec sleep 30");
  ASSERT_TRUE(cmd->Start());
  const auto root = static_cast<uint32_t>(cmd->Pid());
  auto walked = [&] {
    std::set<uint32_t> found{root};
    // A snapshot may list a child before its parent, so passes repeat until one adds nothing.
    // Inserting a known id adds nothing, which also ends the loop on a parent cycle.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : platform::HostProcesses().Snapshot()) {
        if (found.contains(e.parent) && found.insert(e.pid).second) grew = true;
      }
    }
    return found;
  };
  // The four are the outer shell, the inner one and its two sleeps; the tree must be complete
  // before the two ways of reading it are compared.
  ASSERT_TRUE(Eventually([&] { return walked().size() == 4; }));
  auto tree = platform::HostProcessTree(root);
  ASSERT_TRUE(tree.has_value());
  std::set<uint32_t> listed;
  for (const auto& e : *tree) listed.insert(e.pid);
  EXPECT_EQ(listed, walked());
  ASSERT_TRUE(platform::HostProcessEntry(root).has_value());
  // Both sources must give the start time in the same terms, since kills compare one with the
  // other.
  EXPECT_EQ(platform::HostProcessEntry(root)->created, cmd->StartTime());

  TreeTracker tracker(root, &platform::HostProcesses());
  EXPECT_EQ(tracker.Records().size(), 4u);
  // Counts the root as well as the three processes below it.
  EXPECT_EQ(tracker.Kill(), 4);
  tracker.Stop();
  EXPECT_NE(As<platform::ExitError>(cmd->Wait()), nullptr);
  // The deeper ones are not this program's children, so their end is polled for instead of waited
  // for.
  for (uint32_t pid : listed) EXPECT_TRUE(Eventually([&] { return !Alive(static_cast<int>(pid)); })) << pid;
}

TEST(RunCommand, ACommandThatEndsByItselfIsReapedAndKeepsItsJob) {
  qm::testing::TempDir tmp;
  const auto pidfile = tmp.Path() / "pid";
  // A leftover in the background, off the output pipe, outlives the command.
  auto cmd = Bash(Background(), "echo out; sleep 300 >/dev/null 2>&1 & echo $! > " + pidfile.string() + "; exit 2");
  std::string out;
  cmd->CombinedOutput = true;
  cmd->Stdout = [&](std::string_view s) { out += s; };
  const size_t before = platform::OpenJobs();
  auto [tracked, err] = RunCommand(Background(), cmd, Tracked("test"));
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(err.Message(), "exit status 2");
  EXPECT_EQ(out, "out\n");
  RunDiagnostics d = tracked->Diagnostics();
  // A command that ends by itself only has its tracking stopped; nothing is killed on that path.
  EXPECT_EQ(d.KillCalls, 0);
  EXPECT_TRUE(d.Tracked);
  EXPECT_TRUE(d.JobObjectCreated);
  EXPECT_TRUE(d.TreeTrackerStarted);
  EXPECT_EQ(d.Source, "test");
  EXPECT_EQ(d.RootPID, cmd->Pid());
  EXPECT_FALSE(Listed(cmd->Pid())) << "no zombie is left once the call returns";
  // The job outlives its leader: a later kill still reaches the leftover.
  EXPECT_EQ(platform::OpenJobs(), before + 1);
  // The script writes the id before it exits, so the file is complete once RunCommand has returned
  // and needs no polling.
  const std::vector<int> leftover = ReadPids(pidfile);
  ASSERT_EQ(leftover.size(), 1u);
  EXPECT_TRUE(Alive(leftover[0]));
  // Ends the leftover through the job and closes the handle, which brings the count of open jobs
  // back.
  tracked->Kill();
  EXPECT_EQ(platform::OpenJobs(), before);
  EXPECT_TRUE(Eventually([&] { return !Alive(leftover[0]); }));

  // Without tracking there is no object to hand out, so the first half of the result is null even
  // on success.
  auto [none, plain] = RunCommand(Background(), Bash(Background(), "exit 0"), {});
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(plain);
}

TEST(RunCommand, CancellationKillsTheWholeTree) {
  qm::testing::TempDir tmp;
  const auto pidfile = tmp.Path() / "pids";
  // Four processes that are hard to reach each write their id: a plain background child, one in a
  // session of its own, one orphaned when its subshell exits, and one whose shell ignores TERM.
  // The last wait keeps the root alive until it is cancelled.
  const std::string script = "p=" + pidfile.string() +
                             "\n"
                             "sleep 300 & echo $! >> $p\n"
                             "setsid bash -c 'echo $$ >> '$p'; exec sleep 300' &\n"
                             "( sleep 300 & echo $! >> $p )\n"
                             "bash -c 'trap \"\" TERM; echo $$ >> '$p'; sleep 300' &\n"
                             "wait\n";
  auto [ctx, cancel] = WithCancel(Background());
  auto cmd = Bash(ctx, script);
  cmd->CombinedOutput = true;
  cmd->Stdout = [](std::string_view) {};
  std::thread canceller([&, c = cancel] {
    // Cancelling before all four ids are written would leave some of the cases untested.
    ASSERT_TRUE(Eventually([&] { return ReadPids(pidfile).size() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a poll sees them all
    c(Error::New("turn cancelled"));
  });
  RunOptions opts = Tracked("tree");
  opts.CancelGrace = std::chrono::seconds(10);
  auto [tracked, err] = RunCommand(ctx, cmd, opts);
  canceller.join();
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(err.Message(), "turn cancelled");
  // This type is returned only when the wait ended before the grace ran out; it carries both the
  // cancellation's cause and the wait's error.
  EXPECT_NE(As<CanceledWaitError>(err), nullptr);
  EXPECT_NE(As<platform::ExitError>(err), nullptr) << "the wait's own error is reachable";
  for (int pid : ReadPids(pidfile)) EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << pid;
  RunDiagnostics d = tracked->Diagnostics();
  // Both the command's own cancel action and the waiting code may call Kill, so the exact number
  // depends on timing.
  EXPECT_GE(d.KillCalls, 1);
  EXPECT_FALSE(d.CancelWaitGraceExpired);
}

// A grandchild that left the command's group and session and holds its
// output: the cancelled command's supervisor ends it with the rest, so the
// wait returns within the grace (the tracker and the tree kill see nothing).
TEST(RunCommand, ASetsidGrandchildHoldingTheOutputEndsWithTheCancelledCommand) {
  qm::testing::TempDir tmp;
  const auto pidfile = tmp.Path() / "pid";
  // Its list stays empty, so the tracker finds nothing to kill. It is declared before the seams
  // that point at it and so outlives them.
  FakeProcesses blind;
  Seams fake;
  fake.taskkill = [](uint32_t, uint64_t) {};
  fake.processes = [&] { return static_cast<platform::ProcessSystem*>(&blind); };
  ScopedSeams seams(fake);
  auto [ctx, cancel] = WithCancel(Background());
  auto cmd = Bash(ctx, "setsid bash -c 'echo $$ > " + pidfile.string() + "; exec sleep 60' & sleep 60");
  cmd->CombinedOutput = true;
  cmd->Stdout = [](std::string_view) {};
  std::thread canceller([&, c = cancel] {
    ASSERT_TRUE(Eventually([&] { return ReadPids(pidfile).size() == 1; }));
    c(Error::New("stop"));
  });
  RunOptions opts = Tracked("test");
  // Shorter than the 60 second sleeps: a grandchild left alive would hold the output past the
  // grace and set CancelWaitGraceExpired, so the flag staying false shows that it was killed.
  opts.CancelGrace = std::chrono::seconds(30);
  auto [tracked, err] = RunCommand(ctx, cmd, opts);
  canceller.join();
  EXPECT_EQ(err.Message(), "stop");
  EXPECT_NE(As<CanceledWaitError>(err), nullptr);
  EXPECT_FALSE(tracked->Diagnostics().CancelWaitGraceExpired);
  for (int pid : ReadPids(pidfile)) EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << pid;
}

// The command's output held by a process outside its tree (here this one,
// handed the descriptor over a socket): the wait stays blocked after the
// kill, returns after the grace, and the kill is retried for a while.
TEST(RunCommand, ABlockedWaitReturnsAfterTheGraceAndRetries) {
  qm::testing::TempDir tmp;
  const std::string sock = (tmp.Path() / "s").string();
  // Close-on-exec keeps the listening socket out of the bash command started later.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Stays -1 until the descriptor has arrived; the cancelling thread polls it.
  std::atomic<int> held{-1};
  // Takes the command's output descriptor and keeps it until the end.
  std::thread taker([&] {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    // At least one byte of ordinary data has to travel with a descriptor on a stream socket; its
    // value is not used.
    char byte;
    iovec iov{&byte, 1};
    // The buffer is read through cmsghdr pointers, so it needs that type's alignment, and
    // CMSG_SPACE includes the padding around one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC) > 0) {
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        // Copied bytewise because the data part is not guaranteed to be aligned for an int.
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        held = fd;
      }
    }
    ::close(conn);
  });
  FakeProcesses blind;  // the tracker sees nothing
  Seams fake;
  fake.taskkill = [](uint32_t, uint64_t) {};
  fake.processes = [&] { return static_cast<platform::ProcessSystem*>(&blind); };
  ScopedSeams seams(fake);
  // Must exist before the command runs, since both warnings checked below are logged during and
  // after the call.
  log::Capture logs;
  auto [ctx, cancel] = WithCancel(Background());
  // Python sends descriptor 1, the command's output, and exits; the sleep then keeps the command
  // running until it is cancelled.
  auto cmd = Bash(ctx, "python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"" + sock +
                           "\"); socket.send_fds(s, [b\"x\"], [1])' && sleep 60");
  cmd->CombinedOutput = true;
  cmd->Stdout = [](std::string_view) {};
  std::thread canceller([&, c = cancel] {
    // Cancelling earlier could let the output close with the killed command, and the wait would
    // then end within the grace.
    ASSERT_TRUE(Eventually([&] { return held.load() >= 0; }));
    c(Error::New("stop"));
  });
  RunOptions opts = Tracked("test");
  // After 300 ms of grace the call returns, and kills are retried every 50 ms for 400 ms. The
  // check for the end of the window comes before each kill, so there are at most seven, at about
  // 50 to 350 ms.
  opts.CancelGrace = std::chrono::milliseconds(300);
  opts.RetryInterval = std::chrono::milliseconds(50);
  opts.RetryWindow = std::chrono::milliseconds(400);
  opts.CommandPreview = "held output";
  auto [tracked, err] = RunCommand(ctx, cmd, opts);
  canceller.join();
  taker.join();
  EXPECT_EQ(err.Message(), "stop");
  // Once the grace has run out there is no wait error to carry, so the bare cause comes back.
  EXPECT_EQ(As<CanceledWaitError>(err), nullptr);
  // The retries run on the shared executor after RunCommand has returned, so their closing message
  // has to be awaited before the counters are read.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : logs.Records()) {
      if (r.msg == "proc: command cleanup retry window ended") return true;
    }
    return false;
  }));
  int blocked = 0;
  for (const auto& r : logs.Records()) {
    if (r.msg != "proc: command wait still blocked after cancellation") continue;
    ++blocked;
    EXPECT_EQ(r.Get("command_preview").value_or(""), "held output");
    EXPECT_EQ(r.Get("retry_window_ms").value_or(""), "400");
  }
  // The warning belongs to the end of the grace and is not repeated with each retry.
  EXPECT_EQ(blocked, 1);
  RunDiagnostics d = tracked->Diagnostics();
  EXPECT_TRUE(d.CancelWaitGraceExpired);
  EXPECT_EQ(d.CancelRetryWindowMillis, 400);
  EXPECT_GE(d.RetryKillCalls, 1);
  // A retry raises both counters, while the kill made at cancellation raises only KillCalls.
  EXPECT_GT(d.KillCalls, d.RetryKillCalls);
  // Giving up the held descriptor lets the output close, so the wait still blocked in the
  // background can end.
  if (held >= 0) ::close(held);
  ::close(listener);
}

TEST(CanceledWaitError, TextPrefersTheCause) {
  Error cause = Error::New("cause");
  Error wait = Error::New("wait");
  // The text is taken from the cause, then from the wait's error, and falls back to a fixed
  // sentence when both are empty.
  EXPECT_EQ((CanceledWaitError{cause, wait}.ToError().Message()), "cause");
  EXPECT_EQ((CanceledWaitError{Error(), wait}.ToError().Message()), "wait");
  EXPECT_EQ((CanceledWaitError{}.ToError().Message()), "command wait canceled");
  Error both = CanceledWaitError{cause, wait}.ToError();
  // The message shows only the cause, yet both errors stay reachable through Is because ToError
  // joins them underneath.
  EXPECT_TRUE(Is(both, cause));
  EXPECT_TRUE(Is(both, wait));
}

}  // namespace
}  // namespace qm::proc
