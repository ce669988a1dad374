#include "remote/bootstrap/install.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "path/path.h"
#include "remote/sftpfs/sftpfs.h"

namespace qm::remote::bootstrap {

namespace {

constexpr size_t kNpmTail = 400;

void report(const Options& o, const std::string& step, const std::string& detail) {
  if (o.Progress) o.Progress(step, detail);
}

std::vector<candidate> probeBinaries(const Context& ctx, Conn& conn, const remoteOS& os, const std::string& extra) {
  auto r = conn.Exec(ctx, os.Locate(extra));
  if (!r) return {};
  return parseCandidates(r->Stdout);
}

Result<Binary> locate(const Context& ctx, Conn& conn, const remoteOS& os, const std::string& extra,
                      std::string_view minimum) {
  for (const auto& c : probeBinaries(ctx, conn, os, extra)) {
    if (c.usable(minimum)) return Binary{c.path, c.version};
  }
  return Binary{};
}

Result<Binary> installViaNPM(const Context& ctx, Conn& conn, const remoteOS& os, const Options& o) {
  // The program's own version, never whatever the registry calls latest.
  if (ascii::TrimSpace(o.Version).empty()) return Failf("bootstrap: npm install needs a known version");
  std::string version(ascii::TrimSpace(o.Version));
  if (!version.empty() && version.front() == 'v') version.erase(version.begin());
  if (!ParseVersion(version)) return Failf("bootstrap: npm install needs a known version");
  auto r = conn.Exec(ctx, "npm i -g " + shellQuote("quillmot@" + version) + " 2>&1");
  if (!r) return Fail(Wrap(r.error(), "bootstrap: npm install"));
  if (r->ExitCode != 0) return Failf("bootstrap: npm install failed: {}", tail(r->Stdout, kNpmTail));
  for (const auto& c : probeBinaries(ctx, conn, os, "")) {
    if (!c.usable(o.MinVersion)) continue;
    // Only the pinned version counts: another program on the path is not what npm installed.
    auto got = ParseVersion(c.version);
    if (got && CompareVersions(*got, version) == 0) return Binary{c.path, c.version};
  }
  return Failf("bootstrap: quillmot not found after npm install (check remote PATH / npm prefix)");
}

Result<Binary> installBinaryBytes(const Context& ctx, Conn& conn, const remoteOS& os, sftpfs::FS& fs,
                                  const std::string& bytes, const std::string& target, std::string_view minimum) {
  if (bytes.empty()) return Failf("bootstrap: downloaded binary is empty");
  size_t slash = target.rfind('/');
  QM_TRY(fs.MkdirAll(ctx, slash == std::string::npos ? std::string(".") : target.substr(0, slash)));
  if (auto w = fs.WriteFileAtomic(ctx, target, bytes, 0755); !w) return Fail(Wrap(w.error(), "bootstrap: upload binary"));
  QM_ASSIGN_OR_RETURN(Binary b, locate(ctx, conn, os, target, minimum));
  if (b.Path.empty()) return Failf("bootstrap: uploaded binary not runnable on remote");
  return b;
}

Result<Binary> installViaUpload(const Context& ctx, Conn& conn, const remoteOS& os, sftpfs::FS& fs, const Options& o,
                                const std::string& target, const std::string& ros, const std::string& rarch) {
  if (o.LocalBinary.empty()) return Failf("bootstrap: upload strategy needs the local quillmot binary path");
  if (o.LocalOS != ros || o.LocalArch != rarch) {
    return Failf("bootstrap: cannot upload: local binary is {}/{} but remote is {}/{}; use serve_install = npm", o.LocalOS,
                 o.LocalArch, ros, rarch);
  }
  std::ifstream in(o.LocalBinary, std::ios::binary);
  if (!in) return Fail(Wrap(Errorf("open {}: {}", o.LocalBinary, std::strerror(errno)), "bootstrap: read local binary"));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(Wrap(Errorf("read {}: failed", o.LocalBinary), "bootstrap: read local binary"));
  return installBinaryBytes(ctx, conn, os, fs, buf.str(), target, o.MinVersion);
}

}  // namespace

std::string KernelTooOldError::Text() const {
  std::string s = fmt::format("bootstrap: remote quillmot {} is older than {}", Found, Need);
  if (Err) s += ": " + Err.Message();
  return s;
}

Error KernelTooOldError::ToError() const { return Error::Typed(*this, Text(), Err); }

bool candidate::usable(std::string_view minimum) const {
  return !path.empty() && portFile && meetsMinVersion(version, minimum);
}

std::vector<candidate> parseCandidates(std::string_view out) {
  std::vector<candidate> cs;
  size_t i = 0;
  while (i <= out.size()) {
    size_t nl = out.find('\n', i);
    std::string_view line = ascii::TrimSpace(out.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    i = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sp), value = ascii::TrimSpace(line.substr(sp + 1));
    if (value.empty()) continue;
    if (key == "bin") {
      cs.push_back(candidate{std::string(value), "", false});
    } else if (key == "ver" && !cs.empty()) {
      if (auto v = ParseVersion(value)) cs.back().version = *v;
    } else if (key == "flag" && !cs.empty()) {
      cs.back().portFile = value == "yes";
    }
  }
  return cs;
}

std::string tail(std::string_view out, size_t limit) {
  std::string_view t = ascii::TrimSpace(out);
  if (t.size() > limit) return "..." + std::string(t.substr(t.size() - limit));
  return std::string(t);
}

std::string uploadedBinPath(std::string_view home, std::string_view executable) {
  return path::Join({home, ".quillmot", "remote", "bin", executable}, path::PathStyle::Posix);
}

Result<Binary> ensureBinary(const Context& ctx, Conn& conn, const remoteOS& os, sftpfs::FS& fs,
                            const std::string& home, const Options& o, const std::string& ros,
                            const std::string& rarch) {
  const std::string target = uploadedBinPath(home, os.Executable());
  auto found = probeBinaries(ctx, conn, os, target);
  for (const auto& c : found) {
    if (c.usable(o.MinVersion)) return Binary{c.path, c.version};
  }
  std::string outdated;
  for (const auto& c : found) {
    if (c.version.empty() || o.MinVersion.empty() || CompareVersions(c.version, o.MinVersion) >= 0) continue;
    if (outdated.empty() || CompareVersions(c.version, outdated) > 0) outdated = c.version;
  }
  const std::string mode = o.Install.empty() ? std::string("auto") : o.Install;
  report(o, "install", mode);

  auto attempt = [&]() -> Result<Binary> {
    if (mode == "npm") return installViaNPM(ctx, conn, os, o);
    if (mode == "never") return Failf("bootstrap: quillmot not found on remote and serve_install = never");
    if (mode == "upload") return installViaUpload(ctx, conn, os, fs, o, target, ros, rarch);
    std::vector<Error> failures;
    if (ascii::TrimSpace(o.Version).empty()) {
      failures.push_back(Errorf("bootstrap: npm install needs a known version"));
    } else {
      auto npm = installViaNPM(ctx, conn, os, o);
      if (npm) return npm;
      failures.push_back(npm.error());
    }
    if (!o.LocalBinary.empty() && o.LocalOS == ros && o.LocalArch == rarch) {
      auto up = installViaUpload(ctx, conn, os, fs, o, target, ros, rarch);
      if (up) return up;
      failures.push_back(up.error());
    } else if (!o.LocalBinary.empty()) {
      failures.push_back(
          Errorf("bootstrap: local binary is {}/{} but remote is {}/{}", o.LocalOS, o.LocalArch, ros, rarch));
    } else {
      failures.push_back(Errorf("bootstrap: no local Quillmot CLI is available for upload"));
    }
    if (o.FetchBinary) {
      auto bytes = o.FetchBinary(ctx, o.Version, ros, rarch);
      if (!bytes) {
        failures.push_back(Wrap(bytes.error(), "bootstrap: fetch official {}/{} CLI", ros, rarch));
      } else {
        auto inst = installBinaryBytes(ctx, conn, os, fs, *bytes, target, o.MinVersion);
        if (inst) return inst;
        failures.push_back(inst.error());
      }
    }
    return Fail(Wrap(Error::Join(std::move(failures)), "bootstrap: automatic install failed"));
  };
  auto got = attempt();
  if (got) return got;
  if (!outdated.empty()) return Fail(KernelTooOldError{outdated, o.MinVersion, got.error()}.ToError());
  return got;
}

}  // namespace qm::remote::bootstrap
