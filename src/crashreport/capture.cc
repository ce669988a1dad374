/*
 * Gets a crash report onto disk from a process that is about to die. InstallCrashCapture does the
 * work that needs allocation ahead of time, publishes it through two global pointers, then sets
 * the terminate and signal handlers. An uncaught exception goes through onTerminate, which can
 * still build a report with a stack; a fatal signal goes through onFatalSignal, which only copies
 * prepared bytes to a file. Both test one shared flag, so the first crash alone is reported.
 */
#include "crashreport/capture.h"

#define BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>
#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "crashreport/report.h"
#include "platform/random.h"

namespace qm::crashreport {

namespace {

constexpr std::array<int, 4> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

// What the signal handler needs, made before any crash: no allocation,
// formatting or locking happens in the handler.
struct prebuilt {
  char folder[4096] = {};
  char temp[4200] = {};
  char random[17] = {};  // 16 hex digits
  char pid[24] = {};
  // Matched by index with kFatalSignals: bodies[i] is the finished JSON for signal i.
  std::array<std::string, kFatalSignals.size()> bodies;
};

CaptureOptions* g_options = nullptr;
prebuilt* g_prebuilt = nullptr;
std::atomic<bool> g_reported{false};
std::mutex g_installMu;

std::string demangle(const char* name) {
  int status = 0;
  // The demangled name comes from malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

[[noreturn]] void onTerminate() {
  if (!g_reported.exchange(true) && g_options) {
    std::string type = "unknown";
    // Null when terminate was called with no exception in flight; the type then stays "unknown".
    if (const std::type_info* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
    (void)capturePanic(g_options->Home, g_options->Version, g_options->Source, g_options->Label, type,
                       CurrentStack());
    if (g_options->BeforeExit) g_options->BeforeExit();
  }
  std::abort();
}


void writeAll(int fd, const char* p, size_t n) {
  // write may take fewer bytes than asked, so the rest is tried again until an error or a zero.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  if (!g_reported.exchange(true) && g_prebuilt) {
    size_t which = 0;
    while (which < kFatalSignals.size() && kFatalSignals[which] != sig) ++which;
    if (which < kFatalSignals.size()) {
      // The name: 20 digits of nanoseconds, the pid, the random part.
      char name[4400];
      size_t n = 0;
      auto put = [&](const char* s) {
        for (size_t i = 0; s[i] && n + 1 < sizeof name; ++i) name[n++] = s[i];
      };
      put(g_prebuilt->folder);
      put("/");
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      // Spells the same name as reportName, so that isReportName accepts it. With 1700000000
      // seconds and 5 nanoseconds the digits, filled from the right, are 01700000000000000005.
      unsigned long long nanos =
          static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
      char digits[21];
      for (int i = 19; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
      }
      digits[20] = 0;
      put(digits);
      put("-");
      put(g_prebuilt->pid);
      put("-");
      put(g_prebuilt->random);
      put(".json");
      name[n] = 0;
      // Written under a name isReportName refuses and renamed at the end, so a reader of the
      // folder does not take up a report still being written.
      int fd = ::open(g_prebuilt->temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        const std::string& body = g_prebuilt->bodies[which];
        writeAll(fd, body.data(), body.size());
        ::fsync(fd);
        ::close(fd);
        ::rename(g_prebuilt->temp, name);
      }
    }
  }
  // The default action, as if nothing had caught the signal.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void copyInto(char* dst, size_t room, const std::string& src) {
  size_t n = std::min(room - 1, src.size());
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = 0;
}

}  // namespace

std::string CurrentStack() {
  std::string out;
  for (const auto& frame : boost::stacktrace::stacktrace()) {
    std::string name = frame.name();
    if (name.empty()) name = "?";
    // sanitizeStack knows a function line by its parenthesis, so a bare name such as "foo" becomes
    // "foo()".
    if (name.find('(') == std::string::npos) name += "()";
    out += name;
    out += '\n';
    std::string file = frame.source_file();
    if (!file.empty()) {
      out += '\t';
      out += file;
      out += ':';
      out += std::to_string(frame.source_line());
      out += '\n';
    }
  }
  return out;
}

void InstallCrashCapture(CaptureOptions options) {
  std::lock_guard lock(g_installMu);
  auto* opts = new CaptureOptions(std::move(options));
  auto* pre = new prebuilt();
  const std::string folder = (std::filesystem::path(opts->Home) / std::string(kFolderName)).string();
  if (!opts->Home.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    // A fatal signal's report is written without pruning (nothing else is
    // safe in its handler): the older ones go here, at the next start.
    prune(folder);
  }
  copyInto(pre->folder, sizeof pre->folder, folder);
  copyInto(pre->pid, sizeof pre->pid, std::to_string(::getpid()));
  copyInto(pre->temp, sizeof pre->temp, folder + "/.crash-" + std::to_string(::getpid()) + ".tmp");
  std::array<uint8_t, 8> random{};
  // Without random bytes the digits are all zero, which still fits the name pattern; time and pid
  // remain to tell reports apart.
  if (!platform::CryptoRandom(random)) random.fill(0);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    // High half first: the byte 0xa7 gives "a7". The array's 17th byte stays zero and ends the
    // string.
    pre->random[2 * i] = kHex[random[i] >> 4];
    pre->random[2 * i + 1] = kHex[random[i] & 15];
  }
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    // Built now, so it is given no stack and no time of the crash; the time goes into the file
    // name instead.
    Report r;
    r.Version = opts->Version;
    r.OS = "windows";
    r.Arch = "amd64";
    r.Source = opts->Source;
    r.ErrorType = signalName(kFatalSignals[i]);
    r.ErrorMessage = "Unhandled " + opts->Label + " panic.";
    std::string lowered = opts->Label;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.Message = "[" + lowered + " panic]\n\n" + r.ErrorMessage;
    sanitizeReport(r);
    pre->bodies[i] = ToJSON(r);
  }
  // The old options stay allocated: a handler on another thread may still read them.
  g_options = opts;
  // Set only once every body is complete, since a handler from an earlier call may read it at
  // once.
  g_prebuilt = pre;
  std::set_terminate(onTerminate);

  // The handler runs on a stack of its own, so that a stack overflow can be reported.
  static std::unique_ptr<char[]> altStack;
  // Static, because the kernel goes on using this memory after the function returns; a second call
  // reuses it.
  if (!altStack) {
    constexpr size_t kAltStack = 64 * 1024;
    altStack = std::make_unique<char[]>(kAltStack);
    stack_t ss{};
    ss.ss_sp = altStack.get();
    ss.ss_size = kAltStack;
    ::sigaltstack(&ss, nullptr);
  }
  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = onFatalSignal;
    // SA_ONSTACK selects the alternate stack, and SA_RESETHAND restores the default action as the
    // handler is entered.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace qm::crashreport
