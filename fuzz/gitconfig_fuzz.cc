// A repository's configuration as the bash judge reads it: no crash, no
// hang, and a driver line added after any text is still seen (a reader that
// lost its place would miss it).
#include <string>

#include "fuzz.h"
#include "shellsafe/shellsafe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  const bool names = qm::shellsafe::GitConfigNamesProgram(text);
  if (!names && !text.empty() && text.back() == '\n')
    QM_FUZZ_CHECK(qm::shellsafe::GitConfigNamesProgram(std::string(text) + "\n[filter \"x\"]\n\tclean = ./p\n"));
  return 0;
}
