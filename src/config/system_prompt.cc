/*
 * Finds the system prompt text for a workspace: inline text, a file named by the project, or a
 * file named elsewhere in the configuration. ResolveSystemPromptForRoot picks the route by where
 * the setting came from. A project's file must stay inside the workspace and is read by
 * readProjectSystemPromptFile, while other relative names are tried in the workspace and then in
 * the home folder. Failures become a systemPromptFileError that lists the places tried and keeps
 * the causes, so IsNotExistChain can tell a missing file from an unreadable one.
 */
#include "config/system_prompt.h"

#include <filesystem>

#include "config/config.h"
#include "config/config_paths.h"
#include "config/storage.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

path::PathStyle Host() { return platform::HostPathStyle(); }

// Looks through each wrapped cause, since "does not exist" may sit below errors that add context.
// An empty error ends the walk.
bool IsNotExistChain(const qm::Error& e) {
  for (qm::Error cur = e; cur; cur = cur.Unwrap()) {
    if (fileutil::osfile::IsNotExist(cur)) return true;
  }
  return false;
}

// A relative path that stays inside the folder it is joined to.
bool IsLocalPath(std::string_view p) {
  if (p.empty() || path::IsAbs(p, Host())) return false;
  // Cleaning first lets "a/../b" pass as "b", while "a/../../b" becomes "../b" and is refused.
  const std::string c = path::Clean(p, Host());
  if (c == "." || c == ".." || c.starts_with("../")) return false;
  // Drive letters and device names matter only to Windows paths.
  if (path::IsAbs(p, path::PathStyle::Windows) || !path::VolumeName(p, path::PathStyle::Windows).empty()) {
    return false;
  }
  // A device name counts in any case and with any extension: "docs/nul.txt" is cut down to "NUL"
  // and refused on every host.
  std::string base = text::ToUpper(path::Base(c, path::PathStyle::Windows));
  if (const size_t dot = base.find('.'); dot != std::string::npos) base.resize(dot);
  for (std::string_view dev :
       {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"}) {
    if (base == dev) return false;
  }
  return true;
}

using text::Trimmed;

}  // namespace

std::string systemPromptFileError::Error() const {
  std::string out =
      "system_prompt_file " + text::Quote(configured) + " " +
      (allMissing ? "not found at any configured location" : "could not be read from any configured location") + ": " +
      text::Join(candidates, ", ");
  // When all files are missing the headline already says so; the single causes are added just for
  // other failures.
  if (!allMissing && !errors.empty()) {
    std::vector<std::string> texts;
    for (const qm::Error& e : errors) texts.push_back(e ? e.Message() : "<nil>");
    out += ": " + text::Join(texts, "\n");
  }
  return out;
}

qm::Error newSystemPromptFileError(std::string configured, std::vector<std::string> candidates,
                                   std::vector<qm::Error> errors) {
  systemPromptFileError e{std::move(configured), std::move(candidates), std::move(errors), false};
  // Starts false for an empty list, so "not found" is claimed only when there is at least one
  // error and each of them means a missing file.
  e.allMissing = !e.errors.empty();
  for (const qm::Error& err : e.errors) e.allMissing = e.allMissing && err && IsNotExistChain(err);
  std::vector<qm::Error> present;
  // Empty errors count against allMissing above but must not be joined as causes.
  for (const qm::Error& err : e.errors) {
    if (err) present.push_back(err);
  }
  // The text is built before e is moved into the typed error, because it reads e's fields.
  std::string msg = e.Error();
  qm::Error typed = qm::Error::Typed(std::move(e), msg);
  if (present.empty()) return typed;
  // The causes stay reachable, so a test for "does not exist" sees through it.
  present.insert(present.begin(), std::move(typed));
  return qm::Error::WithCause(std::move(msg), qm::Error::Join(std::move(present)));
}

Result<std::string> readProjectSystemPromptFile(std::string_view root, std::string_view p) {
  const std::string r = root.empty() || root == "." ? "." : path::Clean(root, Host());
  auto absRoot = fileutil::Abs(r);
  if (!absRoot) return Fail(Wrap(absRoot.error(), "resolve workspace root"));
  // The root and the file are resolved to their real places, and the file
  // must lie inside the root after every link is followed.
  auto realRoot = fileutil::EvalSymlinks(*absRoot);
  if (!realRoot) return Fail(Wrap(realRoot.error(), "open workspace root {}", text::Q(*absRoot)));
  // Joined to the resolved root, so that both sides of the containment check are free of links.
  // With a linked root, the resolved file would otherwise seem to lie outside.
  const std::string target = path::Join({*realRoot, path::Clean(p, Host())}, Host());
  auto real = fileutil::EvalSymlinks(target);
  if (!real) return Fail(real.error());
  // A link in the workspace that points to a file elsewhere has been followed by now, so it is
  // caught here although its own name looks local.
  if (!pathWithinRoot(*realRoot, *real)) {
    return Failf("openat {}: path escapes from parent", path::Clean(p, Host()));
  }
  // A cloned repository must not hand the agent a device, a pipe or a huge file.
  std::error_code ec;
  // A failed status is not reported here; the read further down gives the error instead.
  const auto status = std::filesystem::status(*real, ec);
  if (!ec && !std::filesystem::is_regular_file(status)) {
    return Failf("project system prompt file {} is not a regular file", text::Q(*real));
  }
  // The second ec test is needed: when file_size fails it returns the largest possible value,
  // which would be reported as a file over the limit.
  if (!ec && std::filesystem::file_size(*real, ec) > kProjectSystemPromptFileLimit && !ec) {
    return Failf("project system prompt file {} is larger than the 1 MiB limit", text::Q(*real));
  }
  // Read below the root: a link swapped in after the checks is not followed.
  auto read = platform::ReadFileBelow(*realRoot, *real, kProjectSystemPromptFileLimit);
  // The file can change after the checks, so the read may still find another file type or size;
  // these cases give the same messages as above.
  if (!read && Is(read.error(), platform::ErrNotRegularFile)) {
    return Failf("project system prompt file {} is not a regular file", text::Q(*real));
  }
  if (!read && !Is(read.error(), platform::ErrFileTooLarge)) return Fail(read.error());
  const std::string bytes = read ? std::move(*read) : std::string();
  // A read stopped for size arrives here with empty bytes, so the failed read itself must be
  // tested too. The limit counts raw bytes, before decoding.
  if (!read || bytes.size() > kProjectSystemPromptFileLimit) {
    return Failf("project system prompt file {} is larger than the 1 MiB limit", text::Q(*real));
  }
  return fileutil::encoding::DecodeToUTF8(bytes);
}

qm::Error projectSystemPromptFileProblem(std::string_view root, std::string_view p) {
  if (!IsLocalPath(p)) return qm::Error::New("must be a relative path within the workspace");
  auto text = readProjectSystemPromptFile(root, p);
  // A missing file is no problem here and gives an empty error, just as a readable one does.
  if (text || IsNotExistChain(text.error())) return qm::Error();
  return text.error();
}

std::string Config::InlineSystemPrompt() const {
  // Blank text counts as unset, but a prompt with content is returned untrimmed, unlike one read
  // from a file.
  if (!text::TrimSpace(Agent.SystemPrompt).empty()) return Agent.SystemPrompt;
  return std::string(kDefaultSystemPrompt);
}

Result<std::string> Config::ResolveSystemPromptForRoot(std::string_view root) const {
  const std::string& p = Agent.SystemPromptFile;
  const std::string base = root.empty() || root == "." ? "." : path::Clean(root, Host());
  if (p.empty()) return InlineSystemPrompt();
  // Tested before the absolute path case, so an absolute path set by a project is refused instead
  // of read. There is no second try in the home folder either.
  if (systemPromptFileSource == SystemPromptFileSource::Project) {
    if (!IsLocalPath(p)) {
      return Failf("project system_prompt_file {} must be a relative path within the workspace", text::Q(p));
    }
    auto text = readProjectSystemPromptFile(root, p);
    if (!text) return Fail(newSystemPromptFileError(p, {path::Join({base, p}, Host())}, {text.error()}));
    return Trimmed(*text);
  }
  // An absolute path has one candidate; workspace and home play no part.
  if (path::IsAbs(p, Host())) {
    auto text = fileutil::encoding::ReadFileUTF8(p);
    if (!text) return Fail(newSystemPromptFileError(p, {p}, {text.error()}));
    return Trimmed(*text);
  }
  std::vector<std::string> candidates{path::Join({base, p}, Host())};
  if (const std::string home = storageRootDir("home"); !home.empty()) {
    const std::string second = path::Join({home, p}, Host());
    // When the workspace is the home folder both candidates are one file, which should be neither
    // tried nor listed twice.
    if (path::Clean(second, Host()) != path::Clean(candidates[0], Host())) candidates.push_back(second);
  }
  std::vector<qm::Error> errors;
  // The first file that can be read wins, even if its text is blank. Any failure, not just a
  // missing file, moves on to the next candidate.
  for (const std::string& c : candidates) {
    // The first candidate lies in the workspace: a regular file only, bounded.
    auto text = platform::ReadRegularFile(c, kProjectSystemPromptFileLimit);
    if (text) return Trimmed(fileutil::encoding::DecodeToUTF8(*text));
    // The path is put before each cause, so the joined message shows which file failed and why.
    errors.push_back(Wrap(text.error(), "{}", c));
  }
  return Fail(newSystemPromptFileError(p, std::move(candidates), std::move(errors)));
}

}  // namespace qm::config
