/*
 * Builds notice events; the operator form makes a plain notice first and then sets its audience,
 * so both fill the same fields.
 */
#include "event/notice.h"

namespace qm::event {

Event Notice(Level level, std::string text, std::string detail) {
  Event e;
  e.Kind = Kind::kNotice;
  e.Level = level;
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  return e;
}

Event OperatorNotice(Level level, std::string text, std::string detail) {
  Event e = Notice(level, std::move(text), std::move(detail));
  e.Audience = std::string(kAudienceOperator);
  return e;
}

}  // namespace qm::event
