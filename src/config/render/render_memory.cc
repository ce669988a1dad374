// The [skills] and [memory] tables.
#include <algorithm>

#include <fmt/format.h>

#include "config/render/render_internal.h"

namespace qm::config {

// Writes the [skills] and [memory] tables, each with its header, keys and closing blank line. A
// value that is set becomes a live line, and one that is unset becomes a commented sample showing
// the key and its use. The two functions share no state and append only to the buffer they are
// given.
void renderSkillsConfig(std::string& out, const Config& c) {
  const SkillsConfig& s = c.Skills;
  out += "[skills]\n";
  out += s.Paths.empty() ? "# paths = [\"~/my-skills\", \"../shared/skills\"]   # extra custom skill roots\n"
                         : "paths = " + renderStringArray(s.Paths) + "   # extra custom skill roots\n";
  out += s.ExcludedPaths.empty()
             ? "# excluded_paths = [\"~/.agents/skills\"]   # hide convention roots without deleting folders\n"
             : "excluded_paths = " + renderStringArray(s.ExcludedPaths) + "   # skill roots hidden from discovery\n";
  out += s.DisableImplicitInvocation
             ? "disable_implicit_invocation = true   # keep /skill explicit; hide skill discovery and tools from the "
               "model\n"
             : "# disable_implicit_invocation = false   # keep skills available for automatic model invocation\n";
  // Zero alone means unset. Other depths are forced into 1 to 5 before writing, so 9 is saved as 5
  // and -2 as 1.
  out += s.MaxDepth != 0
             ? fmt::format("max_depth = {}   # nested scan depth; default 3, set 1 for legacy root-only discovery\n",
                           std::clamp<int64_t>(s.MaxDepth, 1, 5))
             : "# max_depth = 3   # nested scan depth; set 1 for legacy root-only discovery\n";
  // The list comes from the accessor, and the emptiness test uses its result, not the stored
  // field.
  const Strings disabled = c.DisabledSkillNames();
  out += disabled.empty()
             ? "# disabled_skills = [\"review\"]   # hide noisy or unwanted skills\n"
             : "disabled_skills = " + renderStringArray(disabled) +
                   "   # hidden from the prompt, slash invocation, and skill tools\n";
  out += "\n";
}

// Takes bare numbers, and zero or less means unset for each of the three. A recall limit of 6
// gives "recall_limit = 6", while 0 gives the commented sample of 4.
void renderMemoryConfig(std::string& out, int64_t pinned, int64_t recallLimit, int64_t recallMaxChars) {
  out += "[memory]\n";
  out += pinned > 0
             ? fmt::format("pinned_budget_chars = {}   # ceiling on total pinned-body characters in the cached prefix\n",
                           pinned)
             : "# pinned_budget_chars = 1500   # cap pinned guidance; unset = no ceiling, /memory reports the cost\n";
  out += recallLimit > 0 ? fmt::format("recall_limit = {}   # facts automatic recall may inject per turn\n", recallLimit)
                         : "# recall_limit = 4   # facts automatic recall may inject per turn\n";
  out += recallMaxChars > 0 ? fmt::format("recall_max_chars = {}   # total size of that injection\n", recallMaxChars)
                            : "# recall_max_chars = 2400   # total size of that injection\n";
  out += "\n";
}

}  // namespace qm::config
