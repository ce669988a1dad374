// Stand-ins for the far side of bootstrap tests: a shell script that acts
// as the command-line program (a version, a serve help naming the port
// file, a serve that reports a port and its pid and stays a while).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace qm::remote::bootstrap::fakefar {

inline std::string FakeProgram(const std::string& version, bool portFlag = true) {
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "--version) echo \"quillmot v" +
         version +
         "\"; exit 0;;\n"
         "serve)\n"
         "  if [ \"$2\" = --help ]; then echo '" +
         std::string(portFlag ? "--port-file FILE" : "--addr") +
         "'; exit 0; fi\n"
         "  pf=; pid=\n"
         "  while [ $# -gt 0 ]; do case \"$1\" in --port-file) pf=$2; shift;; --pid-file) pid=$2; shift;; esac; shift; "
         "done\n"
         "  echo $$ > \"$pid\"; printf '127.0.0.1:4321\\n' > \"$pf\"\n"
         "  i=0; while [ $i -lt 120 ]; do sleep 1; i=$((i+1)); done;;\n"
         "esac\n";
}

inline void WriteExecutable(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  std::filesystem::permissions(p, std::filesystem::perms(0755));
}

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Running and not a zombie (nobody may reap orphaned stand-ins here).
inline bool Running(int64_t pid) {
  if (pid <= 1) return false;
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace qm::remote::bootstrap::fakefar
