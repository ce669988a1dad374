// The folders a save's paths resolve through, resolved once for the save.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qm::store {

// While the outermost memo of a thread is open, the canonical forms taken on
// that thread resolve each folder once; a file is still checked on every
// call, so a transcript that is itself a link keys through its target. An
// inner memo joins the outer one. Keep it to one save: a folder swapped for
// a link meanwhile is seen by the next save.
class SessionFolderMemo {
 public:
  SessionFolderMemo();
  ~SessionFolderMemo();
  SessionFolderMemo(const SessionFolderMemo&) = delete;
  SessionFolderMemo& operator=(const SessionFolderMemo&) = delete;

  // For the canonical form: the folder's resolved path, or nullptr.
  const std::string* find(const std::string& folder) const;
  void keep(std::string folder, std::string resolved);

 private:
  std::vector<std::pair<std::string, std::string>> folders_;
  bool installed_ = false;
};

}  // namespace qm::store
