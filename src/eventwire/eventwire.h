// The one JSON shape in which events leave the core: the event stream, the
// replay route, window events and the wire log all carry it. ToWire is pure:
// it reads an event and gives its wire record; Marshal encodes that record.
//
//   eventwire::Event w = eventwire::ToWire(e);
//   w.Seq = 7;
//   QM_ASSIGN_OR_RETURN(std::string bytes, eventwire::Marshal(w));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "event/event.h"

namespace qm::json {
class Writer;
}

namespace qm::eventwire {

// The wire name of an event kind; "" for a number outside the table.
std::string_view KindName(int kind);
// The wire name of an output-bound kind: "spilled", "windowed", "truncated"; "" for none.
std::string_view BoundKindName(event::BoundKind kind);

// A wire event: the kind's name, the event it was converted from (its payloads
// are immutable once emitted, so sharing them is copying them) and the
// sequence number the broadcaster stamps (0: left out).
struct Event {
  std::string Kind;
  int KindNumber = -1;
  std::shared_ptr<const event::Event> From;
  int64_t Seq = 0;
};

// Never fails; Seq stays 0.
Event ToWire(const event::Event& e);

// The wire JSON of the event, compact, without a line end.
Result<std::string> Marshal(const Event& w);
void WriteJSON(json::Writer& w, const Event& e);

// The wire Guardian object, written from its parts (the guardian result's
// usage and pricing may be absent).
void WriteGuardian(json::Writer& w, const event::GuardianResult& g);
// The wire ExtensionSurface object.
void WriteExtensionSurface(json::Writer& w, const event::ExtensionSurfacePayload& p);

// {"kind":"stream_gap","seq":N} and {"kind":"stream_watermark","seq":N}.
std::string GapFrame(int64_t seq);
std::string WatermarkFrame(int64_t seq);

}  // namespace qm::eventwire
