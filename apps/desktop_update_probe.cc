// quillmot-desktop with the services a test names: the release index, the
// telemetry base and the public key come from the environment
// (QM_PROBE_INDEX_URL, QM_PROBE_TELEMETRY_BASE, QM_PROBE_PUBLIC_KEY_FILE).
// Test-only; the shipped program has no such switch.
#include <fstream>
#include <sstream>

#include "boot/register.h"
#include "desktop/start.h"
#include "platform/env.h"
#include "serve_runtime.h"

int main() {
  qm::boot::RegisterAll();
  qm::desktop::Release release;
  release.IndexURL = qm::platform::Getenv("QM_PROBE_INDEX_URL");
  release.TelemetryBase = qm::platform::Getenv("QM_PROBE_TELEMETRY_BASE");
  std::ifstream key(qm::platform::Getenv("QM_PROBE_PUBLIC_KEY_FILE"), std::ios::binary);
  std::stringstream text;
  text << key.rdbuf();
  release.PublicKey = text.str();
  return qm::desktop::start(qm::app::BuildServeRuntime, release);
}
