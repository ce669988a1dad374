// The stored message's hot paths, for readers and hashers of whole sessions:
// reading the common shape of a message straight from its text, and writing
// it without its creation time.
#pragma once

#include <cstdint>

#include "json/cursor.h"
#include "json/writer.h"
#include "provider/message.h"

namespace qm::provider {

// Reads the message object at the cursor into m (a fresh Message) when it
// holds only the members this program usually writes (text fields, images,
// tool calls, shell facts), each once, exact keys, values of their own kinds;
// the cursor is then past it and array_items has grown by the array elements
// inside it. False otherwise, with m and the cursor left anywhere:
// MessageFromJSON on the value's text decides.
bool ReadCommonMessage(json::Cursor& c, Message& m, int64_t& array_items);

// The JSON form of m with "createdAt" left out, as if it were 0.
void WriteJSONWithoutCreatedAt(json::Writer& w, const Message& m);

}  // namespace qm::provider
