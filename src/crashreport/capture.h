// The process's crash capture. An exception nobody catches (std::terminate)
// leaves a full report: the type name of what was thrown, never its message,
// and the stack. A fatal signal (segmentation fault, bus error, illegal
// instruction, arithmetic fault) leaves a report built in advance, written
// with plain system calls from an alternate stack. Either way the process then
// ends as it would have without the capture.
#pragma once

#include <functional>
#include <string>

namespace qm::crashreport {

struct CaptureOptions {
  std::string Home;
  std::string Version;
  std::string Source;  // "kestry" for the desktop
  std::string Label;   // "Kestry"
  // Runs after the report is written, before the process ends (closes the crash log).
  std::function<void()> BeforeExit;
};

// Installs the capture for the rest of the process; a second call replaces the first's options.
void InstallCrashCapture(CaptureOptions options);

// The stack of the calling thread, one "function()" line and, when known, one
// tab-led "file:line" line per frame.
std::string CurrentStack();

}  // namespace qm::crashreport
