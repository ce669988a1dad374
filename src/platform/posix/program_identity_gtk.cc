#include <gdk/gdk.h>
#include <glib.h>

#include <string>

#include "platform/program_identity.h"

namespace qm::platform {

Error SetProgramIdentity(std::string_view id) {
  if (id.empty()) return Errorf("program identity: empty");
  const std::string s(id);
  // The window's WM_CLASS is (program name, program class): both the id, so
  // that a .desktop entry's StartupWMClass matches the running window.
  g_set_prgname(s.c_str());
  // Before GDK starts, its start would replace (and leak) a class set here
  // with the program name upper-cased: the window sets it once GDK is up.
  if (gdk_display_get_default()) gdk_set_program_class(s.c_str());
  return Error();
}

}  // namespace qm::platform
