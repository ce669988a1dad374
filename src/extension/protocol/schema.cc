// The record tables: one field list per record, in declaration order, read
// by the decoder, the validator, the writer and the pointer listing alike.
#include <initializer_list>

#include "extension/protocol/schema_internal.h"

namespace qm::extension::protocol {
namespace {

// Left without a definition so that a template argument that is not a pointer to member has no
// Class or Type to offer. F reads both names, so such an argument stops the build instead of
// producing a row with a wrong type.
template <auto M>
struct MemberTraits;
// Takes a pointer to member apart by deduction: for &UINode::Label, Class is UINode and Type is
// the declared type of Label. A member inherited from a base would yield the base as Class, and
// the accessor in F would then cast the record's address straight to that base, which holds only
// if the base sits at the start of the record.
template <class C, class T, T C::*M>
struct MemberTraits<M> {
  using Class = C;
  using Type = T;
};

// Whether the key may be missing from the JSON object. F gives this parameter no default, so each
// row has to state it, and a new field cannot become required or optional by omission.
enum Presence : uint8_t { kRequired, kOptional };

// The less common settings of a row, kept as an aggregate so that a row can name just the ones it
// needs, as in {.rules = "sha256"}. Designated initializers must follow declaration order, so
// reordering these members can break rows or constants that set more than one. The defaults
// describe a plain field: no rules, type taken from the member, not externalizable.
struct Opts {
  // A view, not a copy. The tables live in function statics until the program ends, so the text
  // behind it has to last as long, which string literals do.
  std::string_view rules{};
  TypeRef type = nullptr;  // an enumeration over a text member
  // Carries two effects: F copies it into both the externalizable and the nullable mark of the
  // row.
  bool externalizable = false;
};

// Builds one row of a record table. The member is a template argument rather than a function
// argument, so its type, its class and the code that reaches it all come from that one constant,
// and only the JSON key is spelled by hand. Renaming a C++ member therefore leaves the wire key
// alone. For example, F<&UINode::ActionID>("actionId", kOptional) gives key "actionId", optional
// true, nullable false, externalizable false and empty rules, with the type taken from the member.
template <auto M>
FieldInfo F(std::string_view key, Presence presence, Opts o = {}) {
  using Traits = MemberTraits<M>;
  FieldInfo f;
  f.key = key;
  // Stores the address of the type function and does not call it, so filling one table never
  // starts building another. An override replaces only the description: the accessor below still
  // returns the address of the real member, so the override must describe the same C++ type. This
  // is how a text member gets Kind::kEnum instead of Kind::kString while its storage stays a
  // string.
  f.type = o.type ? o.type : &TypeOfT<typename Traits::Type>::Get;
  // Concerns the key, not the C++ type. UINode's Label is plain text and still optional here,
  // whereas a std::optional member gets Kind::kOptional from its own type. The two are set
  // independently, so a std::optional member still needs kOptional in its row if the key may be
  // left out.
  f.optional = presence == kOptional;
  f.externalizable = o.externalizable;
  // Null is tied to externalizing, and Opts has no separate switch for it. Presence stays a
  // separate question: the payload of InterceptParams comes out with optional false and nullable
  // true, so its key is required although its value may be null.
  f.nullable = o.externalizable;
  // Passed on as text without being parsed, so the compiler cannot catch a misspelt rule. Use only
  // the spellings listed beside FieldInfo::rules.
  f.rules = o.rules;
  // The lambda captures nothing, because M is a template argument, and so converts to the plain
  // function pointer that FieldInfo stores. It trusts r to be the address of a Class object, with
  // no check at run time, and the result must be read as the type that f.type describes. Const
  // readers come through FieldInfo::Of, which casts const away to share this one accessor, so it
  // must not modify the record.
  f.member = [](void* r) -> void* { return &(static_cast<typename Traits::Class*>(r)->*M); };
  return f;
}

// Assembles the descriptor of a record. T matters only to make; the name and the rows come from
// the arguments, so nothing here ties the rows to T, and a row naming another record's member
// would compile. The QM_RECORD macro forwards the list through __VA_ARGS__ because the
// preprocessor splits a braced list at its commas. An empty list, as for NoResult, gives a record
// without fields.
template <class T>
TypeInfo Record(std::string_view name, std::initializer_list<FieldInfo> fields, Result<> (*validate)(const void*) = nullptr) {
  TypeInfo t;
  t.kind = Kind::kRecord;
  t.name = name;
  // Copies the rows into a vector, which is needed because the array behind an initializer_list is
  // gone once the call expression ends. The order is kept, so the order of rows in a table is the
  // order in which code walking the fields meets them.
  t.fields = fields;
  // Stays null for a record whose table passes no check, so test it before calling it.
  t.validate = validate;
  // Makes a fresh value-initialized T behind an untyped pointer, which requires T to be default
  // constructible. The shared_ptr still remembers how to destroy a T after the cast to void, so
  // the holder needs no knowledge of the type. The address it holds is that of the T itself, which
  // is what the member accessors expect.
  t.make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
  return t;
}

// Gives a typed Validate overload the untyped signature that TypeInfo::validate needs. Writing an
// overload for a record does not connect it to the record's table: the QM_RECORD entry must also
// pass &Check<T> after its field list, as UIViewPayload does for the overload in ui.cc.
template <class T>
Result<> Check(const void* v) {
  // Correct only when v really points to a T. The void pointer carries no type, so the caller has
  // to pair a descriptor with a value of the very record it describes.
  return Validate(*static_cast<const T*>(v));
}

// Sets the kind and nothing else. The name and fields stay empty, and make, elem, size, at and
// resize stay null, so code that walks types must look at the kind before it uses any of those
// pointers.
TypeInfo Scalar(Kind kind) {
  TypeInfo t;
  t.kind = kind;
  return t;
}

// Records the name of the enumeration but not its permitted values. Apart from that name, two
// enumeration descriptors are identical, so the spelling is what tells them apart.
TypeInfo EnumOf(std::string_view name) {
  TypeInfo t;
  t.kind = Kind::kEnum;
  t.name = name;
  return t;
}

// Defines one accessor per enumeration and takes the descriptor's name from the same token:
// QM_ENUM(UITone) gives UIToneEnum(), whose descriptor is named "UITone". The descriptor is a
// function static, built on the first call and then shared, so the returned reference stays good
// and does not depend on the order in which source files initialize their globals.
#define QM_ENUM(N)                               \
  const TypeInfo& N##Enum() {                    \
    static const TypeInfo t = EnumOf(#N);        \
    return t;                                    \
  }
// A field with an enumerated value needs its type listed here, ahead of the tables, because rows
// refer to the generated function by name. These functions are in the unnamed namespace, so they
// can be used only within this source file.
QM_ENUM(InterceptEvent)
QM_ENUM(InterceptDecision)
QM_ENUM(UIHostKind)
QM_ENUM(UISurfaceKind)
QM_ENUM(UINodeKind)
QM_ENUM(UITone)
QM_ENUM(UIRequestKind)
QM_ENUM(UIFieldKind)
QM_ENUM(UISeverity)
QM_ENUM(ProviderRole)
QM_ENUM(ProviderChunkType)
QM_ENUM(ProviderErrorCode)
QM_ENUM(ContentEncoding)
QM_ENUM(ErrorReason)
#undef QM_ENUM

constexpr Opts kNonEmpty{.rules = "nonempty"};
// The lower bound for counts, sizes, offsets, prices and timeouts. It is also used for lastSeq in
// StreamEndParams, so a stream may end with 0, a number below the bound set for a chunk's own seq.
constexpr Opts kMin0{.rules = "min=0"};
// Used for sequence numbers, in InterceptParams and StreamChunkParams. It keeps 0 from being the
// number of a real message.
constexpr Opts kMin1{.rules = "min=1"};
// Marks a value that may be moved out of the message, and through F also lets it be null. The mark
// is chosen row by row: the payloads of InterceptParams and EventParams have it, while the payload
// of UIPublishParams does not and is therefore not nullable either.
constexpr Opts kExternal{.externalizable = true};
// Takes the accessor itself, so rows write Enum(UIToneEnum) without calling it. Only the type is
// set and the rules stay empty. A row that needs both must spell out an Opts, with .rules ahead of
// .type to match the declaration order.
constexpr Opts Enum(TypeRef t) { return Opts{.type = t}; }

}  // namespace

// Same pattern as the enumeration accessors, but placed after the unnamed namespace has closed.
// The internal header declares these functions and its TypeOfT specializations call them from any
// file that includes it, so they need external linkage.
#define QM_SCALAR(Fn, K)                      \
  const TypeInfo& Fn() {                      \
    static const TypeInfo t = Scalar(K);      \
    return t;                                 \
  }
// The accessors that TypeOfT maps C++ types to. Both map kinds are made like scalars, with no
// element type, so a walker has to know their value types from the kind alone: std::string for
// kStringMap and RawJSON for kRawMap. Integers are matched only as int64_t and uint64_t. A member
// of another type, such as a 32-bit int or a map with other values, falls through to the general
// TypeOfT, which treats it as a record and asks for a RecordTypeOf that no table here defines.
QM_SCALAR(StringType, Kind::kString)
QM_SCALAR(BoolType, Kind::kBool)
QM_SCALAR(IntType, Kind::kInt)
QM_SCALAR(UintType, Kind::kUint)
QM_SCALAR(DoubleType, Kind::kDouble)
QM_SCALAR(RawType, Kind::kRaw)
QM_SCALAR(StringMapType, Kind::kStringMap)
QM_SCALAR(RawMapType, Kind::kRawMap)
#undef QM_SCALAR

#define QM_RECORD(T, ...)                              \
  template <>                                          \
  const RecordType& RecordTypeOf<T>() {                \
    static const TypeInfo t = Record<T>(#T, __VA_ARGS__); \
    return t;                                          \
  }

// Lifecycle.
QM_RECORD(NoResult, {})
QM_RECORD(InitializedParams, {})
QM_RECORD(RequirementWire, {F<&RequirementWire::Namespace>("namespace", kRequired, kNonEmpty),
                            F<&RequirementWire::Kind>("kind", kRequired, kNonEmpty),
                            F<&RequirementWire::ID>("id", kRequired, kNonEmpty),
                            F<&RequirementWire::Version>("version", kOptional),
                            F<&RequirementWire::SchemaHash>("schemaHash", kOptional),
                            F<&RequirementWire::VersionRange>("versionRange", kOptional),
                            F<&RequirementWire::Optional>("optional", kOptional)})
QM_RECORD(CapabilityWire, {F<&CapabilityWire::Namespace>("namespace", kRequired, kNonEmpty),
                           F<&CapabilityWire::Kind>("kind", kRequired, kNonEmpty),
                           F<&CapabilityWire::ID>("id", kRequired, kNonEmpty),
                           F<&CapabilityWire::Version>("version", kOptional),
                           F<&CapabilityWire::SchemaHash>("schemaHash", kOptional)})
QM_RECORD(ManifestExpectation, {F<&ManifestExpectation::Intercepts>("intercepts", kOptional),
                                F<&ManifestExpectation::Replaces>("replaces", kOptional),
                                F<&ManifestExpectation::Providers>("providers", kOptional),
                                F<&ManifestExpectation::UIActions>("uiActions", kOptional),
                                F<&ManifestExpectation::Capabilities>("capabilities", kOptional),
                                F<&ManifestExpectation::Requires>("requires", kOptional),
                                F<&ManifestExpectation::Provides>("provides", kOptional)})
QM_RECORD(SessionContext, {F<&SessionContext::SessionID>("sessionId", kRequired, kNonEmpty),
                           F<&SessionContext::WorkspaceRoot>("workspaceRoot", kRequired, kNonEmpty),
                           F<&SessionContext::Generation>("generation", kRequired),
                           F<&SessionContext::Epoch>("epoch", kOptional)})
QM_RECORD(HostCapabilities, {F<&HostCapabilities::ContentRefs>("contentRefs", kRequired),
                             F<&HostCapabilities::UIHost>("uiHost", kRequired, Enum(UIHostKindEnum)),
                             F<&HostCapabilities::ProtocolVersion>("protocolVersion", kRequired, kNonEmpty),
                             F<&HostCapabilities::DependencySchemaVersion>("dependencySchemaVersion", kOptional, kMin0)})
QM_RECORD(InitializeParams, {F<&InitializeParams::ProtocolVersion>("protocolVersion", kRequired, kNonEmpty),
                             F<&InitializeParams::ProtocolID>("protocolId", kRequired, kNonEmpty),
                             F<&InitializeParams::Manifest>("manifest", kRequired),
                             F<&InitializeParams::Session>("session", kRequired),
                             F<&InitializeParams::Capabilities>("capabilities", kRequired),
                             F<&InitializeParams::DependencySchemaVersion>("dependencySchemaVersion", kOptional, kMin0)})
QM_RECORD(UIActionDecl, {F<&UIActionDecl::ActionID>("actionId", kRequired, kNonEmpty),
                         F<&UIActionDecl::Label>("label", kOptional)})
QM_RECORD(ProviderDescriptor,
          {F<&ProviderDescriptor::Ref>("ref", kRequired, kNonEmpty),
           F<&ProviderDescriptor::DisplayName>("displayName", kOptional),
           F<&ProviderDescriptor::Model>("model", kOptional),
           F<&ProviderDescriptor::ContextWindow>("contextWindow", kOptional, kMin0),
           F<&ProviderDescriptor::PricingCurrency>("pricingCurrency", kOptional),
           F<&ProviderDescriptor::CacheHitPerMillion>("cacheHitPerMillion", kOptional, kMin0),
           F<&ProviderDescriptor::InputPerMillion>("inputPerMillion", kOptional, kMin0),
           F<&ProviderDescriptor::OutputPerMillion>("outputPerMillion", kOptional, kMin0),
           F<&ProviderDescriptor::Vision>("vision", kOptional),
           F<&ProviderDescriptor::Tools>("tools", kOptional),
           F<&ProviderDescriptor::Reasoning>("reasoning", kOptional),
           F<&ProviderDescriptor::Efforts>("efforts", kOptional),
           F<&ProviderDescriptor::DefaultEffort>("defaultEffort", kOptional),
           F<&ProviderDescriptor::ToolCallReasoning>("toolCallReasoning", kOptional),
           F<&ProviderDescriptor::ReasoningRoundTrip>("reasoningRoundTrip", kOptional),
           F<&ProviderDescriptor::WarnOnMissingToolCallReasoning>("warnOnMissingToolCallReasoning", kOptional)})
QM_RECORD(InitializeResult, {F<&InitializeResult::ProtocolVersion>("protocolVersion", kRequired, kNonEmpty),
                             F<&InitializeResult::Name>("name", kRequired, kNonEmpty),
                             F<&InitializeResult::Version>("version", kRequired, kNonEmpty),
                             F<&InitializeResult::ComponentID>("componentId", kOptional),
                             F<&InitializeResult::Subscriptions>("subscriptions", kOptional),
                             F<&InitializeResult::Replaces>("replaces", kOptional),
                             F<&InitializeResult::Providers>("providers", kOptional),
                             F<&InitializeResult::UIActions>("uiActions", kOptional),
                             F<&InitializeResult::Requires>("requires", kOptional),
                             F<&InitializeResult::Provides>("provides", kOptional),
                             F<&InitializeResult::StateSchemaVersion>("stateSchemaVersion", kRequired, kMin0)})
QM_RECORD(ShutdownParams, {F<&ShutdownParams::TimeoutMillis>("timeoutMillis", kRequired, kMin0)})
QM_RECORD(ShutdownResult, {F<&ShutdownResult::Accepted>("accepted", kRequired)})

// Intercept and observation.
QM_RECORD(ExternalizedField, {F<&ExternalizedField::JSONPointer>("jsonPointer", kRequired, kNonEmpty),
                              F<&ExternalizedField::ContentRef>("contentRef", kRequired, kNonEmpty),
                              F<&ExternalizedField::TotalBytes>("totalBytes", kRequired, kMin0),
                              F<&ExternalizedField::SHA256>("sha256", kRequired, {.rules = "sha256"})})
QM_RECORD(InterceptParams, {F<&InterceptParams::Event>("event", kRequired, Enum(InterceptEventEnum)),
                            F<&InterceptParams::Seq>("seq", kRequired, kMin1),
                            F<&InterceptParams::Payload>("payload", kRequired, kExternal),
                            F<&InterceptParams::TimeoutMillis>("timeoutMillis", kRequired, kMin0),
                            F<&InterceptParams::Externalized>("externalized", kOptional)})
QM_RECORD(InterceptResult, {F<&InterceptResult::Decision>("decision", kRequired, Enum(InterceptDecisionEnum)),
                            F<&InterceptResult::Reason>("reason", kOptional),
                            F<&InterceptResult::Replacement>("replacement", kOptional, kExternal),
                            F<&InterceptResult::Externalized>("externalized", kOptional)})
QM_RECORD(EventParams, {F<&EventParams::Event>("event", kRequired, Enum(InterceptEventEnum)),
                        F<&EventParams::Payload>("payload", kRequired, kExternal),
                        F<&EventParams::Externalized>("externalized", kOptional)})
QM_RECORD(ResourcesChangedParams, {F<&ResourcesChangedParams::Paths>("paths", kRequired)})

// Provider catalog and streams.
QM_RECORD(ProviderCatalogParams, {})
QM_RECORD(ProviderCatalogResult, {F<&ProviderCatalogResult::Providers>("providers", kRequired)})
QM_RECORD(ProviderToolCall, {F<&ProviderToolCall::ID>("id", kRequired, kNonEmpty),
                             F<&ProviderToolCall::Name>("name", kRequired, kNonEmpty),
                             F<&ProviderToolCall::Arguments>("arguments", kRequired),
                             F<&ProviderToolCall::ThoughtSignature>("thought_signature", kOptional)})
QM_RECORD(ProviderMessage, {F<&ProviderMessage::Role>("role", kOptional, Enum(ProviderRoleEnum)),
                            F<&ProviderMessage::Content>("content", kOptional, kExternal),
                            F<&ProviderMessage::Images>("images", kOptional),
                            F<&ProviderMessage::ReasoningContent>("reasoning_content", kOptional),
                            F<&ProviderMessage::ReasoningSignature>("reasoning_signature", kOptional),
                            F<&ProviderMessage::ToolCalls>("tool_calls", kOptional),
                            F<&ProviderMessage::ToolCallID>("tool_call_id", kOptional),
                            F<&ProviderMessage::Name>("name", kOptional)})
QM_RECORD(ProviderToolSchema, {F<&ProviderToolSchema::Name>("name", kRequired, kNonEmpty),
                               F<&ProviderToolSchema::Description>("description", kOptional),
                               F<&ProviderToolSchema::Parameters>("parameters", kRequired)})
QM_RECORD(ProviderResponseFormat, {F<&ProviderResponseFormat::Type>("type", kRequired, kNonEmpty)})
QM_RECORD(ProviderRequest, {F<&ProviderRequest::Messages>("messages", kRequired),
                            F<&ProviderRequest::Tools>("tools", kRequired),
                            F<&ProviderRequest::Temperature>("temperature", kOptional),
                            F<&ProviderRequest::MaxTokens>("maxTokens", kRequired, kMin0),
                            F<&ProviderRequest::ResponseFormat>("responseFormat", kOptional)},
          &Check<ProviderRequest>)
QM_RECORD(StreamOpenParams, {F<&StreamOpenParams::StreamID>("streamId", kRequired, kNonEmpty),
                             F<&StreamOpenParams::ProviderRef>("providerRef", kRequired, kNonEmpty),
                             F<&StreamOpenParams::Model>("model", kOptional),
                             F<&StreamOpenParams::Effort>("effort", kOptional),
                             F<&StreamOpenParams::Request>("request", kRequired),
                             F<&StreamOpenParams::SeqBase>("seqBase", kRequired, kMin0),
                             F<&StreamOpenParams::Generation>("generation", kOptional),
                             F<&StreamOpenParams::Epoch>("epoch", kOptional)},
          &Check<StreamOpenParams>)
QM_RECORD(StreamOpenResult, {F<&StreamOpenResult::Accepted>("accepted", kRequired)})
QM_RECORD(StreamCancelParams, {F<&StreamCancelParams::StreamID>("streamId", kRequired, kNonEmpty)})
QM_RECORD(StreamCancelResult, {F<&StreamCancelResult::Cancelled>("cancelled", kRequired)})
QM_RECORD(ProviderUsage, {F<&ProviderUsage::PromptTokens>("promptTokens", kRequired, kMin0),
                          F<&ProviderUsage::CompletionTokens>("completionTokens", kRequired, kMin0),
                          F<&ProviderUsage::TotalTokens>("totalTokens", kRequired, kMin0),
                          F<&ProviderUsage::CacheHitTokens>("cacheHitTokens", kRequired, kMin0),
                          F<&ProviderUsage::CacheMissTokens>("cacheMissTokens", kRequired, kMin0),
                          F<&ProviderUsage::ReasoningTokens>("reasoningTokens", kRequired, kMin0),
                          F<&ProviderUsage::FinishReason>("finishReason", kOptional)})
QM_RECORD(ProviderError, {F<&ProviderError::Code>("code", kRequired, Enum(ProviderErrorCodeEnum)),
                          F<&ProviderError::Message>("message", kRequired, kNonEmpty)})
QM_RECORD(ProviderChunk, {F<&ProviderChunk::Type>("type", kRequired, Enum(ProviderChunkTypeEnum)),
                          F<&ProviderChunk::Text>("text", kOptional),
                          F<&ProviderChunk::Signature>("signature", kOptional),
                          F<&ProviderChunk::ToolCall>("toolCall", kOptional),
                          F<&ProviderChunk::ArgChars>("argChars", kOptional, kMin0),
                          F<&ProviderChunk::Usage>("usage", kOptional),
                          F<&ProviderChunk::Error>("error", kOptional),
                          F<&ProviderChunk::Generation>("generation", kOptional),
                          F<&ProviderChunk::Epoch>("epoch", kOptional)},
          &Check<ProviderChunk>)
QM_RECORD(StreamChunkParams, {F<&StreamChunkParams::StreamID>("streamId", kRequired, kNonEmpty),
                              F<&StreamChunkParams::Seq>("seq", kRequired, kMin1),
                              F<&StreamChunkParams::Chunk>("chunk", kRequired),
                              F<&StreamChunkParams::Generation>("generation", kOptional),
                              F<&StreamChunkParams::Epoch>("epoch", kOptional)},
          &Check<StreamChunkParams>)
QM_RECORD(StreamEndParams, {F<&StreamEndParams::StreamID>("streamId", kRequired, kNonEmpty),
                            F<&StreamEndParams::LastSeq>("lastSeq", kRequired, kMin0),
                            F<&StreamEndParams::Error>("error", kOptional),
                            F<&StreamEndParams::Interrupted>("interrupted", kOptional)})

// Content.
QM_RECORD(ContentReadParams, {F<&ContentReadParams::ContentRef>("contentRef", kRequired, kNonEmpty),
                              F<&ContentReadParams::Offset>("offset", kRequired, kMin0)})
QM_RECORD(ContentReadResult, {F<&ContentReadResult::ContentRef>("contentRef", kRequired, kNonEmpty),
                              F<&ContentReadResult::Offset>("offset", kRequired, kMin0),
                              F<&ContentReadResult::DataBase64>("dataBase64", kRequired),
                              F<&ContentReadResult::NextOffset>("nextOffset", kOptional, kMin0),
                              F<&ContentReadResult::TotalBytes>("totalBytes", kRequired, kMin0),
                              F<&ContentReadResult::SHA256>("sha256", kRequired, {.rules = "sha256"}),
                              F<&ContentReadResult::Encoding>("encoding", kRequired, Enum(ContentEncodingEnum))})

// UI.
QM_RECORD(UIActionParams, {F<&UIActionParams::ActionID>("actionId", kRequired, kNonEmpty),
                           F<&UIActionParams::SessionID>("sessionId", kRequired, kNonEmpty),
                           F<&UIActionParams::Generation>("generation", kRequired),
                           F<&UIActionParams::Args>("args", kOptional)})
QM_RECORD(UIActionResult, {F<&UIActionResult::Accepted>("accepted", kRequired),
                           F<&UIActionResult::Message>("message", kOptional)})
QM_RECORD(UISubmitParams, {F<&UISubmitParams::SurfaceID>("surfaceId", kRequired, kNonEmpty),
                           F<&UISubmitParams::SessionID>("sessionId", kRequired, kNonEmpty),
                           F<&UISubmitParams::Generation>("generation", kRequired),
                           F<&UISubmitParams::Values>("values", kRequired)})
QM_RECORD(UISubmitResult, {F<&UISubmitResult::Accepted>("accepted", kRequired)})
QM_RECORD(UIPublishParams, {F<&UIPublishParams::SurfaceID>("surfaceId", kRequired, kNonEmpty),
                            F<&UIPublishParams::SessionID>("sessionId", kRequired, kNonEmpty),
                            F<&UIPublishParams::Generation>("generation", kRequired),
                            F<&UIPublishParams::Kind>("kind", kRequired, Enum(UISurfaceKindEnum)),
                            F<&UIPublishParams::Payload>("payload", kRequired)})
QM_RECORD(UIPublishResult, {F<&UIPublishResult::Accepted>("accepted", kRequired)})
QM_RECORD(UIRequestParams, {F<&UIRequestParams::SurfaceID>("surfaceId", kRequired, kNonEmpty),
                            F<&UIRequestParams::SessionID>("sessionId", kRequired, kNonEmpty),
                            F<&UIRequestParams::Generation>("generation", kRequired),
                            F<&UIRequestParams::Kind>("kind", kRequired, Enum(UIRequestKindEnum)),
                            F<&UIRequestParams::Payload>("payload", kRequired)})
QM_RECORD(UIRequestResult, {F<&UIRequestResult::Cancelled>("cancelled", kRequired),
                            F<&UIRequestResult::Values>("values", kOptional)})
QM_RECORD(UIKeyValue, {F<&UIKeyValue::Key>("key", kRequired, kNonEmpty), F<&UIKeyValue::Value>("value", kRequired)})
QM_RECORD(UIActionRef, {F<&UIActionRef::ActionID>("actionId", kRequired, kNonEmpty),
                        F<&UIActionRef::Label>("label", kRequired, kNonEmpty)})
QM_RECORD(UIStatusPayload, {F<&UIStatusPayload::Label>("label", kRequired, kNonEmpty),
                            F<&UIStatusPayload::Detail>("detail", kOptional),
                            F<&UIStatusPayload::Severity>("severity", kOptional, Enum(UISeverityEnum)),
                            F<&UIStatusPayload::Progress>("progress", kOptional)})
QM_RECORD(UICardPayload, {F<&UICardPayload::Title>("title", kOptional),
                          F<&UICardPayload::Markdown>("markdown", kOptional),
                          F<&UICardPayload::Text>("text", kOptional),
                          F<&UICardPayload::Fields>("fields", kOptional),
                          F<&UICardPayload::Progress>("progress", kOptional),
                          F<&UICardPayload::Actions>("actions", kOptional)})
QM_RECORD(UIPanelPayload, {F<&UIPanelPayload::Title>("title", kOptional),
                           F<&UIPanelPayload::Text>("text", kOptional),
                           F<&UIPanelPayload::Fields>("fields", kOptional),
                           F<&UIPanelPayload::Progress>("progress", kOptional),
                           F<&UIPanelPayload::Actions>("actions", kOptional)})
QM_RECORD(UIFormField, {F<&UIFormField::Key>("key", kRequired, kNonEmpty),
                        F<&UIFormField::Label>("label", kOptional),
                        F<&UIFormField::Kind>("kind", kRequired, Enum(UIFieldKindEnum)),
                        F<&UIFormField::Options>("options", kOptional),
                        F<&UIFormField::Default>("default", kOptional),
                        F<&UIFormField::Required>("required", kOptional)})
QM_RECORD(UIFormPayload, {F<&UIFormPayload::Title>("title", kOptional),
                          F<&UIFormPayload::Message>("message", kOptional),
                          F<&UIFormPayload::Fields>("fields", kRequired)})
QM_RECORD(UINotificationPayload, {F<&UINotificationPayload::Title>("title", kRequired, kNonEmpty),
                                  F<&UINotificationPayload::Body>("body", kOptional),
                                  F<&UINotificationPayload::Severity>("severity", kOptional, Enum(UISeverityEnum))})
QM_RECORD(UINode, {F<&UINode::Kind>("kind", kRequired, Enum(UINodeKindEnum)),
                   F<&UINode::Value>("value", kOptional),
                   F<&UINode::Key>("key", kOptional),
                   F<&UINode::Label>("label", kOptional),
                   F<&UINode::Tone>("tone", kOptional, Enum(UIToneEnum)),
                   F<&UINode::Progress>("progress", kOptional),
                   F<&UINode::ActionID>("actionId", kOptional),
                   F<&UINode::Children>("children", kOptional)})
QM_RECORD(UIViewPayload, {F<&UIViewPayload::Slot>("slot", kOptional),
                          F<&UIViewPayload::Anchor>("anchor", kOptional),
                          F<&UIViewPayload::Body>("body", kRequired)},
          &Check<UIViewPayload>)

QM_RECORD(ProtocolErrorData, {F<&ProtocolErrorData::Reason>("reason", kRequired, Enum(ErrorReasonEnum)),
                              F<&ProtocolErrorData::Retryable>("retryable", kRequired)},
          &Check<ProtocolErrorData>)

#undef QM_RECORD

std::string_view RecordTypeName(const RecordType& type) { return type.name; }

}  // namespace qm::extension::protocol
