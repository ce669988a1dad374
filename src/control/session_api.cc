/*
 * Writes a tool result as a JSON object, with execution only when present, and gives an empty
 * object if writing fails.
 */
#include "control/session_api.h"

#include "json/writer.h"

namespace qm::control {

std::string ToolResultDataJSON(const ToolResultData& d) {
  json::Writer w;
  w.BeginObject().KeyString("args", d.Args).KeyString("output", d.Output);
  if (d.Execution) {
    w.Key("execution");
    provider::WriteJSON(w, *d.Execution);
  }
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

}  // namespace qm::control
