// Remote files over SFTP on one SSH connection: bounded reads classified as
// text or binary, atomic writes through a temporary name, exclusive folders
// for locks. Every operation can be abandoned through its context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sftp_session_struct;

namespace qm::remote {
class SSHConn;
}

namespace qm::remote::sftpfs {

enum class Kind { Text = 0, Binary = 1 };

struct Entry {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  uint32_t Mode = 0;  // permission bits and S_IF* type bits
  int64_t ModTime = 0;
  bool IsDir = false;
  bool Symlink = false;
};

struct ReadResult {
  std::string Data;
  bool Truncated = false;
  Kind kind = Kind::Binary;
};

Kind DetectKind(std::string_view data);

class FS {
 public:
  static Result<std::shared_ptr<FS>> New(std::shared_ptr<SSHConn> conn);
  ~FS();
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  Result<> Close();
  Result<std::vector<Entry>> List(const Context& ctx, const std::string& dir);
  Result<Entry> Stat(const Context& ctx, const std::string& path);
  Result<ReadResult> ReadFile(const Context& ctx, const std::string& path, int64_t limit);
  Result<int64_t> Download(const Context& ctx, const std::string& path, const std::function<void(std::string_view)>& w);
  Result<> WriteFileAtomic(const Context& ctx, const std::string& path, std::string_view data, uint32_t mode);
  // Gives the next bytes into the buffer: their count, 0 at the end.
  using Reader = std::function<Result<size_t>(char* buf, size_t size)>;
  // The reader's bytes under a temporary name beside the target, then moved
  // over it: the target is either as it was or the whole upload. The bytes written.
  Result<int64_t> UploadAtomic(const Context& ctx, const std::string& path, Reader reader, uint32_t mode);
  Result<> MkdirAll(const Context& ctx, const std::string& path);
  Result<> MkdirExclusive(const Context& ctx, const std::string& path);
  Result<> Rename(const Context& ctx, const std::string& from, const std::string& to);
  Result<> Remove(const Context& ctx, const std::string& path, bool recursive);
  Result<std::string> RealPath(const Context& ctx, const std::string& path);

 private:
  struct Handle {
    sftp_session_struct* s = nullptr;  // touched only on the connection's thread
  };
  FS(std::shared_ptr<SSHConn> conn, std::shared_ptr<Handle> h) : conn_(std::move(conn)), h_(std::move(h)) {}
  // Runs fn on the connection's thread; the wait ends early with ctx's error.
  template <class T>
  Result<T> call(const Context& ctx, std::function<Result<T>(sftp_session_struct*)> fn);

  std::shared_ptr<SSHConn> conn_;
  std::shared_ptr<Handle> h_;
  bool closed_ = false;
};

}  // namespace qm::remote::sftpfs
