/*
 * Merges this process's environment with the caller's changes, then has posix_spawnp start the
 * program and returns at once, so the caller has to wait for the pid.
 */
#include "testing/spawn.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace qm::testing {

pid_t SpawnWithEnv(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env, const std::filesystem::path& output,
                   const std::set<std::string>& unset) {
  if (args.empty()) return -1;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const std::string name = kv.substr(0, kv.find('='));
    // An inherited name that env sets is dropped here, so the child never sees it twice. A name in
    // both env and unset is still set, as env is added afterwards.
    if (!env.contains(name) && !unset.contains(name)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // File actions run in order: a relative output path is therefore resolved inside cwd.
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace qm::testing
