// quillmot-desktop: the desktop program. It takes no options; a second launch
// raises the running window (QUILLMOT_DEV set: it opens its own). help, -h,
// --help, -v and --version answer on the terminal without starting anything;
// any other argument is refused with the usage.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "boot/register.h"
#include "desktop/start.h"
#include "platform/signals.h"
#include "serve_runtime.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "help") {
      fmt::print(
          "quillmot-desktop {}: the Quillmot desktop window.\n"
          "Usage: quillmot-desktop\n"
          "Start it in a workspace folder: the window opens that folder's session (a second launch raises the\n"
          "running window; QUILLMOT_DEV=1 opens another). The window shows the built-in page, or a web front\n"
          "end's built files when a folder frontend-next/dist holding index.html is beside the program, in the\n"
          "parent of the current folder or in the current folder.\n"
          "Settings live in config.toml and keys in .env of the Quillmot home ($QUILLMOT_HOME, else ~/.quillmot);\n"
          "each start leaves a log in its logs folder. `quillmot serve` serves the same session over HTTP.\n",
          qm::desktop::kVersion);
      return 0;
    }
    if (arg == "--version" || arg == "-v") {
      fmt::print("quillmot-desktop {}\n", qm::desktop::kVersion);
      return 0;
    }
  }
  // It takes no options: anything else is refused before a window opens.
  if (argc > 1) {
    fmt::print(stderr,
               "quillmot-desktop: \"{}\" is no option of this program.\n"
               "Usage: quillmot-desktop [--help | --version]\n"
               "Start it in a workspace folder; `quillmot-desktop --help` says more.\n",
               std::string_view(argv[1]));
    return 2;
  }
  // Before any thread starts, so that every thread leaves the signals to the waiter.
  const qm::Context stop = qm::platform::WithShutdownSignals(qm::Background());
  qm::boot::RegisterAll();
  return qm::desktop::start(qm::app::BuildServeRuntime, qm::desktop::BuiltRelease(), stop);
}
