// quillmot-desktop: the desktop program. It takes no options; a second launch
// raises the running window (QUILLMOT_DEV set: it opens its own).
#include "boot/register.h"
#include "desktop/start.h"
#include "serve_runtime.h"

int main() {
  qm::boot::RegisterAll();
  return qm::desktop::start(qm::app::BuildServeRuntime);
}
