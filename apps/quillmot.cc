// The command-line entry of Quillmot. `quillmot serve` runs the HTTP API of
// one pane on a loopback listener; `quillmot plugin migrate` rewrites an
// installed package's old manifest. The desktop is `quillmot-desktop`.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <future>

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
  CLI::App app{"Quillmot: a desktop coding agent"};
  bool version = false;
  app.add_flag("--version", version, "print the version and exit");
  qm::serve::ServeFlags flags;
  CLI::App* serve = app.add_subcommand("serve", "serve the current folder's session over HTTP on loopback");
  serve->add_option("--addr", flags.Addr,
                    "listen address (host:port, or a port alone for 127.0.0.1; port 0 picks a free one)")
      ->default_val("127.0.0.1:0");
  serve->add_option("--auth", flags.Auth,
                    "none, token or password (default: serve.auth_mode, else token); password checks against the "
                    "bcrypt hash in [serve] password_hash of config.toml");
  serve->add_option("--token-file", flags.TokenFile, "file holding the access token (created 0600 when missing)");
  serve->add_option("--port-file", flags.PortFile, "file to write the listening address to");
  serve->add_option("--pid-file", flags.PidFile, "file to write the process id to");
  CLI::App* plugin = app.add_subcommand("plugin", "manage installed plugin packages");
  plugin->require_subcommand(1);
  CLI::App* migrate =
      plugin->add_subcommand("migrate", "rewrite an installed package's manifest that predates version 2");
  std::string migrateName;
  bool toV2 = false;
  migrate->add_option("name", migrateName, "the installed package's name")->required();
  migrate->add_flag("--to-v2", toV2, "migrate to manifest version 2 (the old file is kept as .bak)")->required();
  CLI11_PARSE(app, argc, argv);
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
      qm::log::Error(err.Message());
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
