// Child processes. A Command is the prepared child: program, arguments,
// folder, environment, output writers, a creation-flags word, a cancel action
// run when the context it was made with ends, and a wait delay after which our
// ends of the output pipes close. It is shared: the copying of late output and
// a wait that outlives its caller keep it alive.
//
// Job objects become process groups: a command started suspended blocks on a
// start gate before it runs its program, in a group of its own whose id is the
// job handle. The group's leader stays unreaped while its job is open, so the
// group id cannot be reused by another program while we may still signal it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::platform {

// Creation flags, OR-ed into Command::CreationFlags.
inline constexpr uint32_t kCreateSuspended = 0x4;
// The child leads a process group of its own (a job can adopt it) without
// waiting on the start gate.
inline constexpr uint32_t kCreateNewProcessGroup = 0x200;
inline constexpr uint32_t kBelowNormalPriorityClass = 0x4000;  // nice +10 here
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

// The exit of a process that did not succeed: "exit status 3", "signal: killed".
struct ExitError {
  int code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string Text() const;
};

// "exec: WaitDelay expired before I/O complete": the process exited with
// status 0 but something it left behind still held the output open.
extern const Error ErrWaitDelay;
// "os: process already finished".
extern const Error ErrProcessDone;
// "read: no input yet": an OutputPipe's TryRead found nothing to take.
extern const Error ErrNoInputYet;

using OutputWriter = std::function<void(std::string_view)>;

// The write end of a child's standard input, open for as long as we like
// while the child runs (a server's requests, say).
class InputPipe {
 public:
  virtual ~InputPipe() = default;
  // Writes all of data, waiting while the pipe is full. Fails with "write |1:
  // broken pipe" once the child has closed its end, "write |1: file already
  // closed" after Close. Safe from several threads; each call's bytes stay
  // together.
  virtual Error Write(std::string_view data) = 0;
  // Write bounded by ctx: while the pipe stays full past ctx's end the write
  // gives up with ctx's error, some bytes possibly written.
  virtual Error WriteContext(const Context& ctx, std::string_view data) = 0;
  // Writes what the pipe takes now, never waiting: the count written, 0
  // while the pipe is full. Its bytes stay together with other calls'.
  virtual Result<size_t> TryWrite(std::string_view data) = 0;
  // The child reads the end of its input; a Write waiting on a full pipe
  // returns. Later calls do nothing.
  virtual void Close() = 0;
};

// The read end of a child's standard output, read at the caller's pace.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // At most n bytes, waiting for some; 0 at the end of the output (every
  // writer closed it). After Close: "read |0: file already closed".
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends a waiting Read. Later calls do nothing.
  virtual void Close() = 0;

  // For a reading shared between threads, one reading at a time: one waits
  // for input while another may take it.
  // What the pipe holds now, never waiting: ErrNoInputYet when it holds
  // nothing (0 still means the end).
  virtual Result<size_t> TryRead(char* buf, size_t n) = 0;
  // Read bounded by ctx, looked at every 50 ms: ctx's error once it ended.
  virtual Result<size_t> ReadContext(const Context& ctx, char* buf, size_t n) = 0;
  // Waits until input that came after the last AwaitInput returned is
  // there unread (at once when some is), or Poke or Close; another thread
  // may still take the input first. The closed error after Close, else none.
  virtual Error AwaitInput() = 0;
  // Ends a waiting AwaitInput, or else the next one.
  virtual void Poke() = 0;
};

// The program's path as the search path finds it ("exec: \"x\": executable
// file not found in $PATH"); a name with a slash is checked as it is.
Result<std::string> LookPath(std::string_view file);

class Command {
 public:
  // A command bound to ctx: when ctx ends, Cancel runs (default: kill the process).
  static std::shared_ptr<Command> Create(const Context& ctx, std::string program, std::vector<std::string> args);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Path;               // resolved at Create through LookPath when it can be
  std::vector<std::string> Args;  // argv, the program's own name first
  std::string Dir;
  std::optional<std::vector<std::string>> Env;  // none: this process's environment
  std::optional<std::string> Stdin;             // none: /dev/null; else written and closed
  OutputWriter Stdout;                          // none: discarded
  OutputWriter Stderr;                          // none: discarded
  bool CombinedOutput = false;                  // stderr joins the Stdout pipe, in arrival order
  uint32_t CreationFlags = 0;
  bool AttrsCreated = false;
  bool HideWindowFlag = false;
  std::function<Error()> Cancel;
  Duration WaitDelay{0};
  // The child is killed when the thread that started it ends, and so when
  // this program does, even by SIGKILL (a job object does that on Windows).
  bool DieWithParent = false;
  // The child runs under a supervisor of its own, the subreaper of all it
  // starts (other groups and sessions included): when this program ends,
  // however it ends, or when Kill or its job's termination asks, the whole
  // tree ends; what the child leaves running otherwise lives on until then.
  // Pid is the child's own.
  bool Supervised = false;

  // Before Start: the child's standard input becomes a pipe whose write end
  // is returned (Stdin is then not used).
  Result<std::shared_ptr<InputPipe>> StdinPipe();
  // Before Start: the child's standard output becomes a pipe whose read end
  // is returned (Stdout and CombinedOutput are then not used). Wait does not
  // wait for it to be read.
  Result<std::shared_ptr<OutputPipe>> StdoutPipe();

  Result<> Start();
  // Waits for the process and its output: the ExitError of a failed exit,
  // ErrWaitDelay, the cancellation's error, or empty.
  Error Wait();
  Error Run();

  bool Started() const;
  int Pid() const;
  // The process's start time as the system records it (0 when unknown).
  uint64_t StartTime() const;
  // The exit once waited for.
  std::optional<ExitError> ExitState() const;
  bool Exited() const;
  // Kills the process itself unless it has been reaped (ErrProcessDone then).
  Error Kill();
  // The context the command was made with.
  const Context& Ctx() const;

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  Command() = default;
  std::shared_ptr<State> state_;
};

// Lets a command started with kCreateSuspended run its program. A failure to
// run the program shows here.
Error ResumeSuspended(Command& cmd);

// Job handles: a process group tracked for kill-on-close. 0 means no job.
using JobHandle = uintptr_t;
// Adopts the started command's own group as a job (0 when it has none).
JobHandle CreateJob(Command& cmd);
// SIGKILL to every member of the job's group.
Error TerminateJob(JobHandle job);
// Forgets the job: its group is no longer killed at exit.
Error CloseJob(JobHandle job);
// Jobs still open; at exit every one of them is killed.
size_t OpenJobs();

// One process as a snapshot of the system shows it.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string exe;       // the program's name, lower-cased
  uint64_t created = 0;  // start time in clock ticks since boot
  bool hasTimes = false;
  uint32_t group = 0;  // the process group (0 where the system has none)
};

// The system's processes, behind an interface so that pid reuse can be played
// on fakes.
class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;
  virtual std::vector<ProcessEntry> Snapshot() = 0;
  // Kills the process if it is still the one described (by its start time when
  // known); false when it could not be opened.
  virtual bool Terminate(const ProcessEntry& entry) = 0;
};
ProcessSystem& HostProcesses();

// Kills pid and every descendant (found by parent ids), leaves first; pid
// itself only when its start time still equals created (0: unchecked).
void KillProcessTree(uint32_t pid, uint64_t created);
// The start time of a live process, or 0.
uint64_t ProcessStartTime(uint32_t pid);
// Kills every process of the group that started at or after not_before (the
// leader's start time as ProcessStartTime gave it): what a command left
// running in the group of its dead leader. Nothing when a process of the
// group's number lives that is not that leader (the number was reused). The
// number killed.
int KillProcessGroup(uint32_t group, uint64_t not_before);
// This boot of the machine, so that start times recorded by an earlier run
// are compared only within one boot; "" when unknown.
std::string BootID();

}  // namespace qm::platform
