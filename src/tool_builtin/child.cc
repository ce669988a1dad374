/*
 * Runs a child process and hands out its standard output line by line while it is still running,
 * so the caller can stop it early. One loop reads a chunk, passes on the complete lines and keeps
 * the unfinished tail for the next chunk. Standard error is gathered alongside and returned after
 * the wait.
 */
#include "tool_builtin/child.h"

#include <memory>

#include "platform/process.h"
#include "proc/proc.h"
#include "text/strings.h"

namespace qm::tool::builtin {

namespace {

constexpr size_t kStderrKeep = 64 * 1024;
constexpr size_t kMaxChildLine = 1024 * 1024;

}  // namespace

std::vector<std::string> applyEnvOverrides(std::vector<std::string> env, const std::vector<std::string>& overrides) {
  for (const std::string& entry : overrides) {
    const size_t eq = entry.find('=');
    // Without '=' the find gives npos, so the whole entry is the name; an entry such as "=x" has
    // an empty name and is skipped.
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (name.empty()) continue;
    bool replaced = false;
    for (auto it = env.begin(); it != env.end();) {
      const std::string_view other = std::string_view(*it).substr(0, it->find('='));
      if (!text::EqualFold(other, name)) {
        ++it;
        continue;
      }
      // With env {Path=a, PATH=b} and the override path=c, the first is overwritten in place and
      // the second erased, leaving {path=c}.
      if (replaced) {
        it = env.erase(it);
        continue;
      }
      *it = entry;
      replaced = true;
      ++it;
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

Result<ChildRun> runLines(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::function<bool(std::string_view)>& onLine) {
  auto cmd = platform::Command::Create(ctx, argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd->Env = env;
  proc::HideWindow(*cmd);
  cmd->CreationFlags |= platform::kCreateNoWindow;
  // Written on the command's own reader until Wait has returned.
  auto errText = std::make_shared<std::string>();
  cmd->Stderr = [errText](std::string_view s) {
    if (errText->size() < kStderrKeep) errText->append(s.substr(0, kStderrKeep - errText->size()));
  };
  QM_ASSIGN_OR_RETURN(auto out, cmd->StdoutPipe());
  if (auto started = cmd->Start(); !started) {
    // A call whose time ran out before the start has no output, not a failure.
    if (ctx.Done()) return ChildRun{};
    return Fail(started.error());
  }

  std::string buf;
  bool reading = true;
  std::vector<char> chunk(64 * 1024);
  while (reading) {
    auto n = out->Read(chunk.data(), chunk.size());
    // A read error ends the loop just as the end of output does.
    if (!n || *n == 0) break;
    buf.append(chunk.data(), *n);
    size_t pos = 0;
    for (size_t nl; reading && (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      if (!onLine(std::string_view(buf).substr(pos, nl - pos))) reading = false;
    }
    // Only finished lines are dropped: "a\nbc" leaves "bc", which the next chunk continues.
    buf.erase(0, pos);
    if (reading && buf.size() > kMaxChildLine) reading = false;
  }
  // A last line without a line break is still delivered, unless onLine has already asked to stop.
  if (reading && !buf.empty()) onLine(buf);
  // Enough was read, or the output ended: the rest is not wanted.
  if (!reading) (void)cmd->Kill();
  out->Close();
  (void)cmd->Wait();
  ChildRun run;
  run.stderrText = std::move(*errText);
  return run;
}

}  // namespace qm::tool::builtin
