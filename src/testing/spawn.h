// Starting a program of our own from a test or a benchmark, with some
// variables set over this process's environment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qm::testing {

// Starts args[0] (looked up on PATH when it has no slash) with args in cwd;
// env's entries replace or add to this process's variables, and the names in
// unset are left out. Standard output and error go to output (appended;
// /dev/null by default). The pid, or -1.
pid_t SpawnWithEnv(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env, const std::filesystem::path& output = "/dev/null",
                   const std::set<std::string>& unset = {});

}  // namespace qm::testing
