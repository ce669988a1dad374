// The one strict decoder every received params or result record, and every
// UI payload, passes through before other code sees it. Driven by the record
// tables: required keys and null walked in declaration order, depth first;
// keys a record lacks refused at every level; the field rules and
// enumerations; then the records' own checks. The same tables write the
// records back in their declared key order.
//
// Findings name the field by a path from "params", such as
// params.request.messages[2].tool_calls[0].id, also for results and payloads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/protocol/messages.h"
#include "extension/protocol/registry.h"
#include "extension/protocol/ui.h"

namespace qm::extension::protocol {

// How deep a received frame may nest, checked while it is read.
inline constexpr size_t kMaxNestingDepth = 128;

// The payload of every finding of the decoder (the own checks of a view are
// plain errors; callers treat both alike).
struct ValidationFailure {};

#define QM_PROTOCOL_RECORDS(X)                                                                                   \
  X(NoResult) X(InitializeParams) X(InitializeResult) X(InitializedParams) X(ShutdownParams) X(ShutdownResult) \
  X(InterceptParams) X(InterceptResult) X(EventParams) X(ResourcesChangedParams) X(ProviderCatalogParams)      \
  X(ProviderCatalogResult) X(StreamOpenParams) X(StreamOpenResult) X(StreamCancelParams) X(StreamCancelResult) \
  X(StreamChunkParams) X(StreamEndParams) X(ContentReadParams) X(ContentReadResult) X(UIActionParams)          \
  X(UIActionResult) X(UISubmitParams) X(UISubmitResult) X(UIPublishParams) X(UIPublishResult)                  \
  X(UIRequestParams) X(UIRequestResult) X(ManifestExpectation) X(SessionContext) X(HostCapabilities)           \
  X(RequirementWire) X(CapabilityWire) X(UIActionDecl) X(ProviderDescriptor) X(ExternalizedField)              \
  X(ProviderRequest) X(ProviderMessage) X(ProviderToolCall) X(ProviderToolSchema) X(ProviderResponseFormat)    \
  X(ProviderChunk) X(ProviderUsage) X(ProviderError) X(UIStatusPayload) X(UICardPayload) X(UIPanelPayload)     \
  X(UIFormPayload) X(UIFormField) X(UINotificationPayload) X(UIKeyValue) X(UIActionRef) X(UIViewPayload)       \
  X(UINode) X(ProtocolErrorData)

// The table of a record type.
template <class T>
const RecordType& RecordTypeOf();
#define QM_PROTOCOL_DECLARE_RECORD(T) \
  template <>                         \
  const RecordType& RecordTypeOf<T>();
QM_PROTOCOL_RECORDS(QM_PROTOCOL_DECLARE_RECORD)
#undef QM_PROTOCOL_DECLARE_RECORD

std::string_view RecordTypeName(const RecordType& type);

// A decoded record of a type known at run time.
class DecodedRecord {
 public:
  DecodedRecord(const RecordType* type, std::shared_ptr<void> value) : type_(type), value_(std::move(value)) {}
  const RecordType& Type() const { return *type_; }
  const void* Value() const { return value_.get(); }
  // The record when it is a T, else null.
  template <class T>
  const T* As() const {
    return type_ == &RecordTypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  const RecordType* type_;
  std::shared_ptr<void> value_;
};

enum class MessagePart { kParams, kResult };

// A received message: the method must be registered with the expected
// direction; its params record, or its result record for a request.
Result<DecodedRecord> decodeForDirection(std::string_view method, std::string_view raw, std::string_view direction,
                                         MessagePart part);
// One record: blank text reads as "{}".
Result<DecodedRecord> decodeAndValidate(std::string_view raw, const RecordType& type);

template <class T>
Result<T> Decode(std::string_view raw) {
  QM_ASSIGN_OR_RETURN(DecodedRecord r, decodeAndValidate(raw, RecordTypeOf<T>()));
  return *r.As<T>();
}

// The field rules and own checks alone, on a record the host built (such
// as a replaced provider request).
Result<> validateDecoded(const void* record, const RecordType& type);
template <class T>
Result<> ValidateRecord(const T& rec) {
  return validateDecoded(&rec, RecordTypeOf<T>());
}

// The record as compact JSON in its declared key order, optional fields
// left out while zero, raw members spliced.
Result<std::string> EncodeRecord(const void* record, const RecordType& type);
template <class T>
Result<std::string> Encode(const T& rec) {
  return EncodeRecord(&rec, RecordTypeOf<T>());
}

// The sorted JSON Pointers of the type's externalizable fields, "*" standing
// for every element of a list.
std::vector<std::string> ExternalizablePointers(const RecordType& type);
template <class T>
std::vector<std::string> ExternalizablePointers() {
  return ExternalizablePointers(RecordTypeOf<T>());
}
// RFC 6901: "~" as "~0", then "/" as "~1".
std::string escapeJSONPointerToken(std::string_view token);

}  // namespace qm::extension::protocol
