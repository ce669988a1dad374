/*
 * Carries out file operations on a remote host through one SFTP session, with the session touched
 * on the SSH connection's own thread. The FS methods wrap their work in a lambda and hand it to
 * call, which submits it to that thread and waits for the result or the end of the context. New
 * opens the session and shares it through a Handle with a hook for the connection's closing;
 * whichever of that hook and Close runs first frees it and nulls the pointer, and later operations
 * then get ErrNotConnected. Writes go to a temporary file beside the target, which renameReplacing
 * moves into place as the last step. Helpers that take a raw session belong inside such a lambda.
 */
#include "remote/sftpfs/sftpfs.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/random.h"
#include "remote/errors.h"
#include "remote/sshconn.h"

namespace qm::remote::sftpfs {

namespace {

// Words the status that the session keeps from its latest request. Another SFTP call on the same
// session may replace that status, so the text has to be taken before any cleanup.
std::string statusText(sftp_session s) {
  switch (sftp_get_error(s)) {
    case SSH_FX_EOF:
      return "end of file";
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return "file does not exist";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation unsupported";
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    default:
      return "failure";
  }
}

Error opError(sftp_session s, std::string_view op, const std::string& path) {
  return Errorf("sftp {} {}: {}", op, path, statusText(s));
}

// Joins and tidies a path by its text alone, without asking the server. "/srv/a" with "../b" gives
// the parts srv, a, then drops a for "..", then adds b: "/srv/b".
std::string cleanJoin(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : dir + "/" + name;
  bool abs = !joined.empty() && joined.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part == "..") {
      // A ".." removes the part before it. With nothing left to remove it is dropped in an
      // absolute path, so "/.." becomes "/", but kept in a relative one, so "a/../.." becomes
      // "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// A bare name gives ".", so a temporary name built from it still sits in the same directory as its
// target.
std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseOf(const std::string& p) {
  std::string t = p;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t.empty()) return ".";
  // The loop above stops at one character, so "///" has shrunk to "/" here and is returned as the
  // root. "/a/b/" has become "/a/b" and yields "b".
  if (t.find_first_not_of('/') == std::string::npos) return "/";
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Name and path come from the caller because a stat reply carries no file name. The attributes
// stay owned by the caller, who frees them after the copy.
Entry entryOf(sftp_attributes a, const std::string& name, const std::string& path) {
  Entry e;
  e.Name = name;
  e.Path = path;
  e.Size = static_cast<int64_t>(a->size);
  e.Mode = a->permissions;
  e.ModTime = static_cast<int64_t>(a->mtime);
  e.IsDir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  e.Symlink = a->type == SSH_FILEXFER_TYPE_SYMLINK;
  return e;
}

Result<std::string> randomSuffix() {
  uint8_t b[8];
  QM_TRY(platform::CryptoRandom(b));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two hex digits, high half first: 0xa7 has 10 and 7, so "a7". Eight bytes make
  // a suffix of 16 characters that can stand in any file name.
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

bool exists(sftp_session s, const std::string& p) {
  // lstat looks at the name itself, so a link whose target is gone still counts as existing. Any
  // lstat failure counts as absent, whatever its cause.
  sftp_attributes a = sftp_lstat(s, p.c_str());
  if (a == nullptr) return false;
  sftp_attributes_free(a);
  return true;
}

// Renames over an existing target without ever losing it: where the server
// refuses to replace, the old file is moved aside and put back on failure.
Result<> renameReplacing(sftp_session s, const std::string& from, const std::string& to) {
  if (sftp_rename(s, from.c_str(), to.c_str()) == 0) return Ok();
  // Kept now, since the lstat below overwrites the session's status. This first error is the one
  // to report when nothing can be moved aside.
  Error first = opError(s, "rename", from);
  // Only a file is moved aside; anything else in the way stays and the rename fails.
  sftp_attributes a = sftp_lstat(s, to.c_str());
  if (a == nullptr) return Fail(first);
  bool regular = a->type == SSH_FILEXFER_TYPE_REGULAR;
  sftp_attributes_free(a);
  if (!regular) return Fail(first);
  QM_ASSIGN_OR_RETURN(std::string suffix, randomSuffix());
  // The old file stays in its own directory under a hidden name, so moving it aside and back needs
  // no copy between file systems. The random suffix keeps it apart from other leftovers.
  std::string aside = dirOf(to) + "/." + baseOf(to) + ".quillmot-old-" + suffix;
  if (sftp_rename(s, to.c_str(), aside.c_str()) != 0) return Fail(opError(s, "rename", to));
  if (sftp_rename(s, from.c_str(), to.c_str()) != 0) {
    // The error is read before the old file is put back, because that second rename sets a status
    // of its own.
    Error err = opError(s, "rename", from);
    sftp_rename(s, aside.c_str(), to.c_str());
    return Fail(err);
  }
  // The new file is already in place, so a failure to delete the old one does not turn the rename
  // into an error.
  sftp_unlink(s, aside.c_str());
  return Ok();
}

// Deletes depth first, since rmdir takes an empty directory. The walk starts at depth 0, so levels
// 0 to 64 are accepted and a deeper one ends it with an error. The first failure stops the walk,
// and what was removed before it stays removed.
Result<> removeTree(sftp_session s, const std::string& path, int depth) {
  if (depth > 64) return Fail(Errorf("sftp remove {}: too deep", path));
  sftp_attributes a = sftp_lstat(s, path.c_str());
  if (a == nullptr) return Fail(opError(s, "lstat", path));
  // The type comes from lstat, so a link to a directory is not a directory here: the link is
  // unlinked and its target's contents are left alone.
  bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  sftp_attributes_free(a);
  if (!dir) {
    if (sftp_unlink(s, path.c_str()) != 0) return Fail(opError(s, "remove", path));
    return Ok();
  }
  sftp_dir d = sftp_opendir(s, path.c_str());
  if (d == nullptr) return Fail(opError(s, "opendir", path));
  // Names are gathered first and the directory is closed before descending, so a deep tree does
  // not hold one open handle per level and the listing is not read while its entries vanish.
  std::vector<std::string> names;
  while (sftp_attributes e = sftp_readdir(s, d)) {
    std::string n = e->name ? e->name : "";
    sftp_attributes_free(e);
    if (n != "." && n != "..") names.push_back(n);
  }
  sftp_closedir(d);
  for (const auto& n : names) QM_TRY(removeTree(s, path + "/" + n, depth + 1));
  if (sftp_rmdir(s, path.c_str()) != 0) return Fail(opError(s, "rmdir", path));
  return Ok();
}

}  // namespace

// Judges by the first 8192 bytes at most: a zero byte means binary, and otherwise the bytes must
// be valid UTF-8. Empty data passes both tests and is text.
Kind DetectKind(std::string_view data) {
  std::string_view w = data.substr(0, std::min<size_t>(data.size(), 8192));
  if (w.find('\0') != std::string_view::npos) return Kind::Binary;
  auto valid = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      // The lead byte's top bits give the sequence length: 110 for two bytes, 1110 for three,
      // 11110 for four. Anything else above 0x7f cannot start a character and gives 0.
      size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
      for (size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2) return false;
        cp = (cp << 6) | (d & 0x3f);
      }
      // Rejects values written in more bytes than they need, surrogates and values past 0x10ffff.
      // For example 0xc0 0xaf decodes to 0x2f, which is below 0x80 and so fails as a two-byte
      // form.
      if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
          (cp >= 0xd800 && cp <= 0xdfff)) {
        return false;
      }
      i += n;
    }
    return true;
  };
  // The window may end inside a character, so up to three trailing bytes are dropped. After 8191
  // ASCII bytes, a three-byte character leaves just its lead byte in the window; the check fails
  // with drop 0 and succeeds with drop 1.
  for (size_t drop = 0; drop <= 3 && drop <= w.size(); ++drop) {
    if (valid(w.substr(0, w.size() - drop))) return Kind::Text;
  }
  return Kind::Binary;
}

template <class T>
Result<T> FS::call(const Context& ctx, std::function<Result<T>(sftp_session_struct*)> fn) {
  // Shared by the waiting caller, the submitted task and the context callback. Held by shared_ptr,
  // because a caller whose context ends returns while the task may still be queued or running.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto st = std::make_shared<State>();
  // Ending the wait does not cancel this task: it can still run to completion, and its result is
  // then dropped. An fn must therefore own what it uses, which is why the methods capture their
  // arguments by value. The handle is captured too, so the task does not depend on the FS object.
  bool posted = conn_->Submit([st, fn = std::move(fn), h = h_](ssh_session) {
    auto r = h->s != nullptr ? fn(h->s) : Result<T>(Fail(ErrNotConnected));
    std::lock_guard lock(st->mu);
    st->result.emplace(std::move(r));
    st->cv.notify_all();
  });
  if (!posted) return Fail(ErrNotConnected);
  // The callback takes the mutex before notifying, so the wake-up cannot fall between the waiter's
  // check of ctx.Done and its going to sleep. The waiter locks only after registering, so a
  // callback run during registration would not block on it.
  uint64_t id = ctx.OnDone([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->result.has_value() || ctx.Done(); });
  // A result that has arrived wins over a context that ended at the same moment.
  bool have = st->result.has_value();
  // Unlocked before deregistering, so a callback already waiting for the mutex can finish.
  lock.unlock();
  ctx.RemoveOnDone(id);
  if (!have) return Fail(ctx.Err());
  return std::move(*st->result);
}

Result<std::shared_ptr<FS>> FS::New(std::shared_ptr<SSHConn> conn) {
  sftp_session s = nullptr;
  std::string err;
  // The lambda writes to locals by reference, and s is the sign of success: it stays null, or is
  // reset to null, on either failure. The error text is copied before sftp_free.
  QM_TRY(conn->Run([&](ssh_session session) {
    s = sftp_new(session);
    if (s == nullptr) {
      err = ssh_get_error(session);
      return;
    }
    if (sftp_init(s) != SSH_OK) {
      err = fmt::format("sftp init: {}", ssh_get_error(session));
      sftp_free(s);
      s = nullptr;
    }
  }));
  if (s == nullptr) return Fail(Errorf("sftp: {}", err));
  auto h = std::make_shared<Handle>();
  h->s = s;
  // The session must be freed while the SSH session under it still exists. The hook shares the
  // Handle, not the FS, so it works even if the FS has gone by then.
  conn->AtClose([h](ssh_session) {
    if (h->s != nullptr) sftp_free(h->s);
    h->s = nullptr;
  });
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<FS>(new FS(std::move(conn), h));
}

FS::~FS() { (void)Close(); }

Result<> FS::Close() {
  // A repeated call does nothing, so the destructor may follow an explicit Close.
  if (closed_) return Ok();
  closed_ = true;
  // On a lost connection the loop has already freed the session.
  (void)conn_->Run([h = h_](ssh_session) {
    if (h->s != nullptr) sftp_free(h->s);
    h->s = nullptr;
  });
  return Ok();
}

// Entries come in the server's order, without "." and "..".
Result<std::vector<Entry>> FS::List(const Context& ctx, const std::string& dir) {
  return call<std::vector<Entry>>(ctx, [dir](sftp_session s) -> Result<std::vector<Entry>> {
    sftp_dir d = sftp_opendir(s, dir.c_str());
    if (d == nullptr) return Fail(opError(s, "opendir", dir));
    std::vector<Entry> out;
    while (sftp_attributes a = sftp_readdir(s, d)) {
      std::string name = a->name ? a->name : "";
      if (name != "." && name != "..") {
        Entry e = entryOf(a, name, cleanJoin(dir, name));
        if (e.Symlink) {
          // For a link, IsDir and Size are taken from the target, so a link to a directory can be
          // treated as one. Mode and ModTime stay the link's own, and a link that cannot be
          // followed keeps all its own values.
          if (sftp_attributes t = sftp_stat(s, e.Path.c_str())) {
            e.IsDir = t->type == SSH_FILEXFER_TYPE_DIRECTORY;
            e.Size = static_cast<int64_t>(t->size);
            sftp_attributes_free(t);
          }
        }
        out.push_back(std::move(e));
      }
      sftp_attributes_free(a);
    }
    sftp_closedir(d);
    return out;
  });
}

Result<Entry> FS::Stat(const Context& ctx, const std::string& path) {
  return call<Entry>(ctx, [path](sftp_session s) -> Result<Entry> {
    sftp_attributes a = sftp_stat(s, path.c_str());
    if (a == nullptr) return Fail(opError(s, "stat", path));
    Entry e = entryOf(a, baseOf(path), path);
    // sftp_stat follows links, so the entry describes the target and is not itself a link.
    e.Symlink = false;
    sftp_attributes_free(a);
    return e;
  });
}

Result<ReadResult> FS::ReadFile(const Context& ctx, const std::string& path, int64_t limit) {
  // Zero or a negative limit selects the default of 4 MiB.
  if (limit <= 0) limit = 4194304;
  return call<ReadResult>(ctx, [path, limit](sftp_session s) -> Result<ReadResult> {
    sftp_file f = sftp_open(s, path.c_str(), O_RDONLY, 0);
    if (f == nullptr) return Fail(opError(s, "open", path));
    ReadResult r;
    // One byte more than the limit is asked for, to tell a full read from a cut one. With a limit
    // of 10, a 10-byte file yields 10 bytes and is complete; a longer one yields 11, is marked
    // truncated and is cut back to 10.
    size_t want = static_cast<size_t>(limit) + 1;
    std::string buf(32 * 1024, '\0');
    while (r.Data.size() < want) {
      ssize_t n = sftp_read(f, buf.data(), std::min(buf.size(), want - r.Data.size()));
      if (n < 0) {
        Error err = opError(s, "read", path);
        sftp_close(f);
        return Fail(err);
      }
      if (n == 0) break;
      r.Data.append(buf.data(), static_cast<size_t>(n));
    }
    sftp_close(f);
    if (r.Data.size() > static_cast<size_t>(limit)) {
      r.Truncated = true;
      r.Data.resize(static_cast<size_t>(limit));
    }
    r.kind = DetectKind(r.Data);
    return r;
  });
}

Result<int64_t> FS::Download(const Context& ctx, const std::string& path,
                             const std::function<void(std::string_view)>& w) {
  // The sink runs on the connection's thread and gets pieces of at most 32 KiB in file order. Each
  // view points into a buffer that the next read overwrites, so the sink must copy what it keeps.
  // Pieces delivered before a failed read are not taken back, and whatever w refers to must
  // outlive the task, even if the wait ends early.
  return call<int64_t>(ctx, [path, w](sftp_session s) -> Result<int64_t> {
    sftp_file f = sftp_open(s, path.c_str(), O_RDONLY, 0);
    if (f == nullptr) return Fail(opError(s, "open", path));
    int64_t total = 0;
    std::string buf(32 * 1024, '\0');
    for (;;) {
      ssize_t n = sftp_read(f, buf.data(), buf.size());
      if (n < 0) {
        Error err = opError(s, "read", path);
        sftp_close(f);
        return Fail(err);
      }
      if (n == 0) break;
      w(std::string_view(buf.data(), static_cast<size_t>(n)));
      total += n;
    }
    sftp_close(f);
    return total;
  });
}

Result<> FS::WriteFileAtomic(const Context& ctx, const std::string& path, std::string_view data, uint32_t mode) {
  // The data is copied because the caller's view may be gone if the wait ends early. The
  // shared_ptr lets the reader be copied, as std::function requires, without copying the bytes.
  auto bytes = std::make_shared<std::string>(data);
  size_t at = 0;
  // Hands out the data in steps and returns 0 once it is used up: 40000 bytes with a 32768-byte
  // buffer give 32768, then 7232, then 0.
  auto fromBuffer = [bytes, at](char* buf, size_t size) mutable -> Result<size_t> {
    const size_t n = std::min(size, bytes->size() - at);
    std::memcpy(buf, bytes->data() + at, n);
    at += n;
    return n;
  };
  QM_TRY(UploadAtomic(ctx, path, std::move(fromBuffer), mode));
  return Ok();
}

Result<int64_t> FS::UploadAtomic(const Context& ctx, const std::string& path, Reader reader, uint32_t mode) {
  QM_ASSIGN_OR_RETURN(std::string suffix, randomSuffix());
  std::string tmp = dirOf(path) + "/." + baseOf(path) + ".quillmot-tmp-" + suffix;
  // The reader is called on the connection's thread, so a slow one holds up other work there. A
  // failure after the file is created closes and unlinks the temporary file, leaving the target as
  // it was.
  return call<int64_t>(ctx, [path, tmp, reader = std::move(reader), mode](sftp_session s) -> Result<int64_t> {
    // Created exclusively with its final mode: never readable by others first.
    mode_t openMode = mode != 0 ? static_cast<mode_t>(mode & 07777) : 0600;
    // O_EXCL makes the open fail if the temporary name is already taken, instead of writing into
    // that file.
    sftp_file f = sftp_open(s, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, openMode);
    if (f == nullptr) return Fail(opError(s, "open", tmp));
    int64_t total = 0;
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto got = reader(buf.data(), buf.size());
      if (!got) {
        sftp_close(f);
        sftp_unlink(s, tmp.c_str());
        return Fail(got.error());
      }
      if (*got == 0) break;
      size_t off = 0;
      // A write may accept fewer bytes than offered, so the rest is sent again from the new
      // offset.
      while (off < *got) {
        ssize_t n = sftp_write(f, buf.data() + off, *got - off);
        if (n <= 0) {
          Error err = opError(s, "write", tmp);
          sftp_close(f);
          sftp_unlink(s, tmp.c_str());
          return Fail(err);
        }
        off += static_cast<size_t>(n);
      }
      total += static_cast<int64_t>(*got);
    }
    // A failed close can mean data that did not reach the file, so it is checked before the target
    // is replaced.
    if (sftp_close(f) != 0) {
      Error err = opError(s, "close", tmp);
      sftp_unlink(s, tmp.c_str());
      return Fail(err);
    }
    // The server's umask can clear bits of the mode given at open: 0664 under a umask of 022
    // becomes 0644, and this restores 0664. The mask drops file type bits, so 0100644 becomes
    // 0644. With mode 0 the file keeps what the open gave it.
    if (mode != 0 && sftp_chmod(s, tmp.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
      Error err = opError(s, "chmod", tmp);
      sftp_unlink(s, tmp.c_str());
      return Fail(err);
    }
    if (auto r = renameReplacing(s, tmp, path); !r) {
      sftp_unlink(s, tmp.c_str());
      return Fail(r.error());
    }
    return total;
  });
}

Result<> FS::MkdirAll(const Context& ctx, const std::string& path) {
  return call<void>(ctx, [path](sftp_session s) -> Result<> {
    // Builds the path one part at a time: "/srv//a/./b" checks "/srv", "/srv/a" and "/srv/a/b" in
    // turn. An empty path creates nothing and succeeds.
    std::string cur = !path.empty() && path.front() == '/' ? "/" : "";
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string part = path.substr(i, j - i);
      // Advanced before the skip below, or an empty part would loop forever.
      i = j + 1;
      if (part.empty() || part == ".") continue;
      cur += (cur.empty() || cur.back() == '/') ? part : "/" + part;
      // stat follows links, so a link to a directory serves as a directory on the way.
      sftp_attributes a = sftp_stat(s, cur.c_str());
      if (a != nullptr) {
        bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        sftp_attributes_free(a);
        if (!dir) return Fail(Errorf("sftp mkdir {}: not a directory", cur));
        continue;
      }
      // Another client may create the directory between the stat and the mkdir, so a failed mkdir
      // is accepted when the name now exists.
      if (sftp_mkdir(s, cur.c_str(), 0755) != 0 && !exists(s, cur)) return Fail(opError(s, "mkdir", cur));
    }
    return Ok();
  });
}

Result<> FS::MkdirExclusive(const Context& ctx, const std::string& path) {
  return call<void>(ctx, [path](sftp_session s) -> Result<> {
    // mkdir fails on a name that exists, so success tells the caller that it made the directory
    // itself. That is what lets the directory act as a lock; no earlier check is made, as it would
    // open a gap between check and creation.
    if (sftp_mkdir(s, path.c_str(), 0700) != 0) return Fail(opError(s, "mkdir", path));
    return Ok();
  });
}

Result<> FS::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  return call<void>(ctx, [from, to](sftp_session s) -> Result<> { return renameReplacing(s, from, to); });
}

Result<> FS::Remove(const Context& ctx, const std::string& path, bool recursive) {
  return call<void>(ctx, [path, recursive](sftp_session s) -> Result<> {
    // lstat: a link is removed as a link and never followed.
    sftp_attributes a = sftp_lstat(s, path.c_str());
    if (a == nullptr) return Fail(opError(s, "lstat", path));
    bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
    sftp_attributes_free(a);
    if (!dir) {
      if (sftp_unlink(s, path.c_str()) != 0) return Fail(opError(s, "remove", path));
      return Ok();
    }
    if (recursive) return removeTree(s, path, 0);
    // Without recursive, a directory goes only if it is empty; otherwise the server's refusal is
    // returned.
    if (sftp_rmdir(s, path.c_str()) != 0) return Fail(opError(s, "rmdir", path));
    return Ok();
  });
}

Result<std::string> FS::RealPath(const Context& ctx, const std::string& raw) {
  return call<std::string>(ctx, [raw](sftp_session s) -> Result<std::string> {
    std::string path = raw;
    // The server does not expand "~", so it is replaced by what "." resolves to, the session's
    // starting directory. With "/home/u" there, "~/docs" becomes "/home/u/docs". Forms such as
    // "~name" are passed on unchanged, and so is "~" if that lookup fails.
    if (path == "~" || path.starts_with("~/")) {
      if (char* home = sftp_canonicalize_path(s, ".")) {
        std::string h = home;
        ssh_string_free_char(home);
        path = path == "~" ? h : cleanJoin(h, path.substr(2));
      }
    }
    char* c = sftp_canonicalize_path(s, path.c_str());
    if (c == nullptr) return Fail(opError(s, "realpath", path));
    // libssh allocated the string, so it is copied and then released with the library's own
    // function.
    std::string out = c;
    ssh_string_free_char(c);
    return out;
  });
}

}  // namespace qm::remote::sftpfs
