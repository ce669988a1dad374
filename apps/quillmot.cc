// The command-line entry of Quillmot. The desktop shell and the agent runtime are
// not assembled yet; this program says so and reports its version.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "provider/adapters/adapters.h"

namespace {
constexpr const char* kVersion = "v2.9.0";
}

int main(int argc, char** argv) {
  qm::provider::adapters::RegisterKinds();
  CLI::App app{"Quillmot: a desktop coding agent"};
  bool version = false;
  app.add_flag("--version", version, "print the version and exit");
  CLI11_PARSE(app, argc, argv);
  if (version) {
    fmt::print("quillmot {}\n", kVersion);
    return 0;
  }
  fmt::print(
      "quillmot {}\n"
      "The agent runtime and the desktop window are not built yet: this build provides the\n"
      "core libraries and their tests (run scripts/test).\n",
      kVersion);
  return 0;
}
