// Extension protocol frames: any bytes as the params or result of a method
// picked by the first byte, in a direction picked by the second (or as a UI
// payload of a kind). Decoding never fails hard, and whatever it accepts
// writes back to text that decodes again and writes the same.
//
// Input: byte 0 picks the method (or the payload kind), byte 1 holds the
// direction in bits 0-1, the result (not the params) in bit 2 and the
// payload mode in bit 3; the rest is the frame.
#include <string>
#include <variant>

#include "extension/protocol/decode.h"
#include "fuzz.h"

namespace {

namespace protocol = qm::extension::protocol;

constexpr std::string_view kDirections[] = {protocol::kHostToExtensionRequest, protocol::kExtensionToHostRequest,
                                            protocol::kHostToExtensionNotification,
                                            protocol::kExtensionToHostNotification};
constexpr std::string_view kSurfaceKinds[] = {"status", "card", "form", "notification", "panel", "view"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view frame = FuzzText(data + 2, size - 2);
  if (data[1] & 8) {
    auto p = protocol::DecodeUIPublishPayload(kSurfaceKinds[data[0] % 6], frame);
    if (!p) return 0;
    auto text = std::visit([](const auto& rec) { return protocol::Encode(rec); }, *p);
    QM_FUZZ_CHECK(text.has_value());
    auto again = protocol::DecodeUIPublishPayload(kSurfaceKinds[data[0] % 6], *text);
    QM_FUZZ_CHECK(again.has_value());
    auto text2 = std::visit([](const auto& rec) { return protocol::Encode(rec); }, *again);
    QM_FUZZ_CHECK(text2.has_value() && *text2 == *text);
    return 0;
  }
  const auto methods = protocol::Methods();
  const protocol::MethodSpec& m = methods[data[0] % methods.size()];
  const auto part = (data[1] & 4) ? protocol::MessagePart::kResult : protocol::MessagePart::kParams;
  auto rec = protocol::decodeForDirection(m.Name, frame, kDirections[data[1] & 3], part);
  if (!rec) return 0;
  auto text = protocol::EncodeRecord(rec->Value(), rec->Type());
  QM_FUZZ_CHECK(text.has_value());
  auto again = protocol::decodeAndValidate(*text, rec->Type());
  QM_FUZZ_CHECK(again.has_value());
  auto text2 = protocol::EncodeRecord(again->Value(), again->Type());
  QM_FUZZ_CHECK(text2.has_value() && *text2 == *text);
  return 0;
}
