/*
 * Deletes leftover temporary entries by name, kind and age. The sweep lists one folder, picks the
 * pattern an entry's name fits, then checks kind, modification time and the holder callback in
 * that order before it removes anything. Plain subfolders are set aside and swept once the listing
 * has ended. Filesystem errors are swallowed, so the caller learns only the count.
 */
#include "fileutil/tempsweep.h"

#include <system_error>

#include "fileutil/osfile.h"

namespace qm::fileutil {

namespace fs = std::filesystem;

namespace {

bool charOf(TempName::Chars chars, char c) {
  const bool digit = c >= '0' && c <= '9';
  switch (chars) {
    case TempName::Chars::Digits: return digit;
    case TempName::Chars::Hex: return digit || (c >= 'a' && c <= 'f');
    case TempName::Chars::Alnum: return digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return false;
}

}  // namespace

bool MatchesTempName(const TempName& pattern, std::string_view name) {
  // Equal length is refused too, so at least one middle character remains and prefix and suffix
  // cannot overlap: for kAtomicTemp 8 + 4 = 12, and ".atomic-.tmp" with its 12 characters fails.
  if (name.size() <= pattern.prefix.size() + pattern.suffix.size()) return false;
  if (!name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix)) return false;
  const std::string_view mid =
      name.substr(pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size());
  for (char c : mid) {
    if (!charOf(pattern.chars, c)) return false;
  }
  return true;
}

int SweepStaleTemporaries(const fs::path& dir, const std::vector<TempName>& patterns, Duration age, bool recurse,
                          const std::function<bool(const fs::path&)>& inUse) {
  const Time cutoff = DefaultClock().Now() - age;
  int removed = 0;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const TempName* match = nullptr;
    for (const auto& pattern : patterns) {
      // There is no break, so the last matching pattern decides which kind is expected.
      if (MatchesTempName(pattern, name)) match = &pattern;
    }
    // The name decides first: a shared folder such as /tmp holds hundreds of
    // entries of others, and the listing's own type spares each a stat.
    if (match == nullptr && !recurse) continue;
    std::error_code sec;
    // Asked before is_directory, which follows links and would report a link to a folder as a
    // folder.
    const bool link = it->is_symlink(sec);
    if (sec) continue;
    const bool folder = !link && it->is_directory(sec);
    if (sec) continue;
    // Only folders without a matching name are descended into; a matching one is removed whole or
    // left alone.
    if (match == nullptr) {
      if (folder) folders.push_back(p);
      continue;
    }
    if (match->folder ? !folder : (link || !it->is_regular_file(sec) || sec)) continue;
    auto info = osfile::Lstat(p.string());
    if (!info || !(info->mod_time < cutoff)) continue;
    if (inUse && inUse(p)) continue;
    std::error_code rec;
    if (match->folder) {
      fs::remove_all(p, rec);
    } else {
      fs::remove(p, rec);
    }
    if (!rec) ++removed;
  }
  for (const auto& f : folders) removed += SweepStaleTemporaries(f, patterns, age, recurse, inUse);
  return removed;
}

}  // namespace qm::fileutil
