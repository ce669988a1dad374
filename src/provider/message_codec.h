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

// Where a message read by ReadCommonMessage lies in the cursor's input, and
// whether that text is byte for byte what WriteJSON writes for it; the
// "createdAt" member, with its leading comma, is [created_begin, created_end)
// (empty when absent), so the text without it is the message's digest form.
struct StoredMessageText {
  bool as_written = false;
  size_t begin = 0;
  size_t end = 0;
  size_t created_begin = 0;
  size_t created_end = 0;
};
bool ReadCommonMessage(json::Cursor& c, Message& m, int64_t& array_items, StoredMessageText& text);

// The JSON form of m with "createdAt" left out, as if it were 0.
void WriteJSONWithoutCreatedAt(json::Writer& w, const Message& m);

}  // namespace qm::provider
