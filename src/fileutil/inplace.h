// A file changed where it stands: writes at offsets, its size, a cut. For
// documents whose writer adds to them in place instead of replacing them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qm::fileutil {

class InPlaceFile {
 public:
  // Opens an existing file for reading and writing, neither creating nor truncating it.
  static Result<InPlaceFile> Open(const std::filesystem::path& path);

  Result<int64_t> Size() const;
  // All of data at offset.
  Result<> WriteAt(int64_t offset, std::string_view data);
  Result<> Truncate(int64_t size);
  Result<> Close();

 private:
  InPlaceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::string path_;
};

}  // namespace qm::fileutil
