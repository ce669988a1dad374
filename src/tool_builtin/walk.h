// Tree walks of the file tools, the walker's ignore rules (the enclosing git
// repository's ignore files, hidden names, heavy folders, forbidden folders)
// and the decoding reader of ignore and configuration files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/gitignore.h"

namespace qm::tool::builtin {

// Folders no walk enters.
const std::set<std::string, std::less<>>& skipDirNames();

struct EncodedText {
  std::string text;
  fileutil::encoding::Kind kind = fileutil::encoding::Kind::UTF8;
};
// The whole file decoded to UTF-8 after its encoding is detected.
Result<EncodedText> readFileEncoded(const std::string& path);

struct WalkEntry {
  std::string path;
  std::string name;
  bool isDir = false;
  bool isRegular = false;  // links, pipes, sockets and devices are neither
  Error err;               // the entry could not be examined or read
};
// The entries of one folder (links followed for the folder itself, not for
// its entries), in name order; fails with "open <dir>: ...".
Result<std::vector<WalkEntry>> readDirSorted(const std::string& dir);

enum class WalkStep { Continue, SkipDir, Stop };
using WalkFunc = std::function<Result<WalkStep>(const WalkEntry&)>;
// Visits root, then every entry below it in name order, depth first; links
// are not followed. A failure returned by fn ends the walk and is returned.
Result<> walkTree(const std::string& root, const WalkFunc& fn);

// A name of more than one character beginning with "." (".." aside).
bool hiddenName(std::string_view name);

std::string absClean(std::string_view p);
std::string relSlash(std::string_view base, std::string_view target);

// Decides, entry by entry, what a walk of one search leaves out.
class walkIgnorer {
 public:
  walkIgnorer(std::string_view root, std::vector<std::string> forbidRoots);

  bool skip(std::string_view path, std::string_view name, bool isDir);
  void enter(std::string_view dir);
  bool ignored(std::string_view path, bool isDir) const;
  bool disabled() const { return disabled_; }

 private:
  struct Frame {
    std::string dir;
    std::vector<std::string> patterns;
    std::shared_ptr<const fileutil::GitIgnore> gi;
  };
  void push(const std::string& dir, const std::vector<std::string>* patterns, const std::vector<std::string>& lines);

  std::string root_;
  std::string repoRoot_;
  bool disabled_ = false;
  std::vector<Frame> frames_;
  std::map<std::string, std::shared_ptr<const fileutil::GitIgnore>> compiled_;
  std::vector<std::string> forbidRoots_;
};

std::vector<std::string> reanchorLines(const std::vector<std::string>& lines, std::string_view anchor);
std::string reanchorPattern(std::string_view pattern, std::string_view anchor);
std::string findRepoRoot(std::string_view p);
// Whether the ignore files of root's repository and of root itself are
// regular files inside the repository of a sane size (or absent): a search
// program that reads them itself is run only then.
bool ignoreFilesReadable(std::string_view root);
std::string globalExcludesFile();

}  // namespace qm::tool::builtin
