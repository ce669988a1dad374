// Makes everything below it see one call at a time, events and audits alike.
#pragma once

#include "event/sink.h"

namespace qm::event {

// Every Emit and audit call holds one mutex while the inner sink runs, so
// nothing below may call back into the chain above. Without an inner sink the
// result is NopSink().
SinkPtr NewSyncSink(SinkPtr inner);

}  // namespace qm::event
