// The command-line entry of Quillmot. `quillmot serve` runs the HTTP API of
// one pane on a loopback listener; `quillmot plugin migrate` rewrites an
// installed package's old manifest. The desktop is `quillmot-desktop`.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "base/version.h"
#include "boot/register.h"
#include "config/storage.h"
#include "log/log.h"
#include "platform/heap.h"
#include "platform/signals.h"
#include "pluginpkg/installed.h"
#include "serve/serve_mode.h"
#include "serve_runtime.h"

namespace {
constexpr const char* kVersion = qm::kProgramVersion.data();
}

int main(int argc, char** argv) {
  CLI::App app{"Quillmot: a desktop coding agent", "quillmot"};
  // A mistake is answered with what went wrong and the usage to fix it.
  app.failure_message(CLI::FailureMessage::help);
  bool version = false;
  app.add_flag("-v,--version", version, "print the version and exit");
  qm::serve::ServeFlags flags;
  CLI::App* serve = app.add_subcommand("serve", "serve the current folder's session over HTTP on loopback");
  serve->footer(
      "Without --addr a restart listens on the port this folder had last time when it is free, so a page left open "
      "reconnects. The access token is kept in serve-token of the Quillmot home ($QUILLMOT_HOME, else ~/.quillmot) "
      "unless --token-file names another file; the address to open is printed once the server listens.");
  serve->add_option("--addr", flags.Addr,
                    "listen address (host:port, or a port alone for 127.0.0.1; port 0 picks a free one, and the "
                    "default keeps the port of the last start)")
      ->default_val("127.0.0.1:0");
  serve->add_option("--auth", flags.Auth,
                    "none, token or password (default: serve.auth_mode, else token); password checks against the "
                    "bcrypt hash in [serve] password_hash of config.toml");
  serve->add_option("--token-file", flags.TokenFile,
                    "file holding the access token (created 0600 when missing; default serve-token in the home)");
  serve->add_option("--port-file", flags.PortFile, "file to write the listening address to");
  serve->add_option("--pid-file", flags.PidFile, "file to write the process id to");
  CLI::App* plugin = app.add_subcommand("plugin", "manage installed plugin packages");
  plugin->require_subcommand(0, 1);
  CLI::App* migrate =
      plugin->add_subcommand("migrate", "rewrite an installed package's manifest that predates version 2");
  std::string migrateName;
  bool toV2 = false;
  migrate->add_option("name", migrateName, "the installed package's name")->required();
  migrate->add_flag("--to-v2", toV2, "migrate to manifest version 2 (the old file is kept as .bak)")->required();
  // The word help, alone or before a command, is --help of the program or of that command.
  std::vector<std::string> words(argv + 1, argv + argc);
  if (!words.empty() && words[0] == "help") {
    words.erase(words.begin());
    words.push_back("--help");
  }
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (*plugin && !*migrate) {
    fmt::print(stderr, "quillmot plugin: name what to do.\n\n{}", plugin->help());
    return 2;
  }
  if (version) {
    fmt::print("quillmot {}\n", kVersion);
    return 0;
  }
  if (*migrate) {
    const std::string home = qm::config::storageRootDir("home");
    if (home.empty()) {
      fmt::print(stderr, "quillmot: the home folder is unknown; set QUILLMOT_HOME\n");
      return 1;
    }
    auto done = qm::pluginpkg::MigrateInstalledToV2(home, migrateName);
    if (!done) {
      fmt::print(stderr, "quillmot: {}\n", done.error().Message());
      return 1;
    }
    fmt::print("{}\n", *done);
    return 0;
  }
  if (*serve) {
    // A server idles most of its life with a thread per open stream: one
    // heap serves them all, where the allocator would give each its own. A
    // second one let a long session's load and the turn after it land in
    // different heaps, and each kept its own freed megabytes.
    qm::platform::LimitHeapArenas(1);
    // An edit of a large file reads, diffs and checkpoints it in blocks of a
    // few megabytes: served from the heap, not mapped and faulted in afresh.
    qm::platform::SteadyLargeBlocks();
    // Before any thread starts, so that every thread leaves the signals to the waiter.
    qm::Context ctx = qm::platform::WithShutdownSignals(qm::Background());
    // Only a runtime build needs the registrations, and the first one comes
    // after the port file: they are made beside the configuration load and
    // the listen instead of before them.
    const std::shared_future<void> registered = std::async(std::launch::async, qm::boot::RegisterAll).share();
    const qm::serve::RuntimeFactory build = [registered](const qm::Context& c, const qm::serve::RuntimeOptions& o) {
      registered.wait();
      return qm::app::BuildServeRuntime(c, o);
    };
    qm::Error err = qm::serve::RunServe(ctx, flags, build, kVersion);
    if (err) {
      // Said as a sentence, with its own line breaks: the user copies from it.
      fmt::print(stderr, "quillmot: {}\n", err.Message());
      return 1;
    }
    return 0;
  }
  fmt::print(
      "quillmot {}\n"
      "Run `quillmot serve` in a workspace folder to serve its session over HTTP on loopback,\n"
      "or `quillmot-desktop` there to open it in the desktop window.\n",
      kVersion);
  return 0;
}
