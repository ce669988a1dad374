// Crash reports: one small JSON file per crash in the home folder's
// "cli-crash-reports", shared with the command-line edition. A report says
// what crashed and where, never the crash's own message, and every text in
// it is redacted (user names, e-mail addresses, credentials, tokens, long
// opaque strings). The folder keeps the ten newest valid reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::crashreport {

struct Report {
  std::string Kind;  // "crash"
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string Message;
  int64_t SchemaVersion = 0;
  std::string Source;  // "cli" or "kestry"
  std::string Label;   // "panic"
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;
  std::string TopFrame;
  std::string OccurredAt;
};

inline constexpr std::string_view kFolderName = "cli-crash-reports";
inline constexpr int kKeepReports = 10;
// Larger files in the folder are not reports.
inline constexpr size_t kMaxReportBytes = 1 << 20;

// The compact JSON of a report, keys in their fixed order.
std::string ToJSON(const Report& r);
// A report read back; an error for text that is not one.
Result<Report> FromJSON(std::string_view text);

// Builds one report of a crash and writes it: the home folder, the program
// version, the entry that caught it ("kestry" for the desktop), its label
// ("Kestry"), the type name of what was thrown and the stack text.
Error capturePanic(std::string_view home, std::string_view version, std::string_view source, std::string_view label,
                   std::string_view error_type, std::string_view stack);
// Sanitises, names, writes and prunes.
Error write(std::string_view home, Report report);
// Keeps the ten newest valid reports of the folder.
void prune(const std::string& folder);
// One valid report in the folder: its file name and path, its text as stored and what it says.
struct KeptReport {
  std::string Name;
  std::string Path;
  std::string Text;
  Report Parsed;
};
// The valid reports of the home folder, newest first.
std::vector<KeptReport> Kept(std::string_view home);
bool valid(const Report& r);
void sanitizeReport(Report& r);
std::string sanitizeText(std::string_view text, size_t limit);
std::string sanitizeStack(std::string_view text);
std::string topFrame(std::string_view stack);
bool isCrashCaptureFrame(std::string_view function);
// Cut to at most limit bytes without splitting a character.
std::string clip(std::string_view text, size_t limit);
// Whether the name has a report's form: 20 digits, "-", digits, "-", 16 hex digits, ".json".
bool isReportName(std::string_view name);
// The file name for a report: nanoseconds since 1970, the process id and eight random bytes.
std::string reportName(int64_t unix_nanos, int64_t pid, std::string_view random8);

}  // namespace qm::crashreport
