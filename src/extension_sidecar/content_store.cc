/*
 * Moves oversized payloads out of frames by swapping them for descriptors, and reads them back
 * page by page. On the way out, the two externalize functions measure a payload's text and, above
 * the threshold, Put it and leave a descriptor behind; ReadHandler then serves its pages by
 * reference and offset. On the way in, resolveExternalizedReplacement gathers the pages through
 * readAll and checks them against the descriptor before it changes the result. One mutex guards
 * the store's map and order counter; hashing and copying of payload bytes happen outside it.
 */
#include "extension_sidecar/content_store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "extension/protocol/decode.h"
#include "hash/base64.h"
#include "hash/hash.h"
#include "platform/random.h"
#include "text/strings.h"

namespace qm::extension::sidecar {
namespace {

using protocol::kContentRefChunkBytes;
using protocol::kContentRefObjectBytes;
using protocol::kExternalizeFieldBytes;
using protocol::ProtocolFailure;

constexpr std::string_view kReplacementPointer = "/replacement";
constexpr std::string_view kPayloadPointer = "/payload";

// References carry no meaning; without random bytes there is no safe one.
std::string randomHex() {
  // Twelve bytes become the 24 hex digits of a reference. Put assigns by key without looking for a
  // clash, so uniqueness rests on these 96 random bits.
  std::array<uint8_t, 12> buf{};
  if (auto r = platform::CryptoRandom(buf); !r) {
    fmt::print(stderr, "sidecar: no random bytes for a content reference: {}\n", r.error().Message());
    std::abort();
  }
  return hash::HexEncode(buf);
}

// Callers pass an error that holds a ProtocolError: one is built on the spot, the other has been
// tested with As first.
Error AsRPC(const Error& e) {
  const auto* pe = As<protocol::ProtocolError>(e);
  return rpcwire::ToError(protocol::RPCError(pe));
}

}  // namespace

std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(); }

Result<Store::Stored> Store::Put(std::string_view data) {
  if (data.size() > static_cast<size_t>(kContentRefObjectBytes)) return qm::Fail(ProtocolFailure("frame_too_large"));
  // Copy and digest are made before the lock is taken, so a payload of several megabytes does not
  // hold up readers.
  auto copy = std::make_shared<const std::string>(data);
  std::string digest = hash::Sha256Hex(*copy);
  std::string ref = "content_" + randomHex();
  std::lock_guard lock(mu_);
  // The map keeps no insertion order, so this counter does. Read leaves it alone: eviction goes by
  // age since Put, not by last use.
  const uint64_t order = ++nextOrder_;
  contents_[ref] = contentObject{copy, digest, order};
  if (contents_.size() > kMaxContentObjects) {
    auto oldest = contents_.end();
    for (auto it = contents_.begin(); it != contents_.end(); ++it) {
      if (it->second.order == order) continue;
      if (oldest == contents_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    // With 65 entries and only the new one skipped, the scan has found a victim, so oldest is not
    // end(). Pages already handed out share ownership of their bytes and outlive the erase.
    contents_.erase(oldest);
  }
  return Stored{std::move(ref), std::move(digest), static_cast<int64_t>(data.size())};
}

Result<Store::Page> Store::Read(std::string_view ref, int64_t offset) const {
  contentObject obj;
  {
    std::lock_guard lock(mu_);
    auto it = contents_.find(std::string(ref));
    // Copying the entry shares ownership of the bytes, so the page can be cut after unlocking even
    // if a Put evicts the entry meanwhile.
    if (it != contents_.end()) obj = it->second;
  }
  const int64_t total = obj.data ? static_cast<int64_t>(obj.data->size()) : 0;
  // An unknown reference leaves obj.data null. Bounding offset by total here also keeps the
  // addition below from overflowing.
  if (!obj.data || offset < 0 || offset > total) return qm::Fail(ProtocolFailure("content_ref_expired"));
  // For 614,400 bytes at offset 524,288, the sum is 786,432, so end is 614,400: a page of 90,112
  // bytes with no NextOffset.
  const int64_t end = std::min(total, offset + kContentRefChunkBytes);
  Page page;
  page.Data = std::string_view(*obj.data).substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
  page.Hold = obj.data;
  if (end < total) page.NextOffset = end;
  page.TotalBytes = total;
  page.SHA256 = obj.sha256;
  return page;
}

Result<protocol::ContentReadResult> ReadHandler(const Context&, const Store& store, std::string_view raw_params) {
  auto params = protocol::Decode<protocol::ContentReadParams>(raw_params);
  // The finding itself stays here: the sidecar gets the table's message.
  if (!params) return qm::Fail(AsRPC(ProtocolFailure("invalid_params")));
  auto page = store.Read(params->ContentRef, params->Offset);
  if (!page) {
    if (As<protocol::ProtocolError>(page.error())) return qm::Fail(AsRPC(page.error()));
    return qm::Fail(page.error());
  }
  protocol::ContentReadResult r;
  r.ContentRef = params->ContentRef;
  r.Offset = params->Offset;
  // Offsets count bytes, so a page can end inside a multi-byte character. Base64 carries such a
  // cut; decoded pages must be joined before they are treated as text.
  r.DataBase64 = hash::Base64Encode(page->Data);
  r.NextOffset = page->NextOffset;
  r.TotalBytes = page->TotalBytes;
  r.SHA256 = page->SHA256;
  r.Encoding = "utf8";
  return r;
}

Result<std::optional<protocol::ExternalizedField>> MaybeExternalize(Store* store, std::string_view pointer,
                                                                    std::string_view bytes) {
  // Tested before the store, so a field of up to 65,536 bytes passes even when store is null.
  if (bytes.size() <= static_cast<size_t>(kExternalizeFieldBytes)) return std::optional<protocol::ExternalizedField>();
  if (!store) return Failf("sidecar: externalizing {} requires a content store", pointer);
  QM_ASSIGN_OR_RETURN(Store::Stored s, store->Put(bytes));
  return std::optional<protocol::ExternalizedField>(
      protocol::ExternalizedField{std::string(pointer), std::move(s.ContentRef), s.TotalBytes, std::move(s.SHA256)});
}

Result<> externalizablePointer(const protocol::RecordType& type, std::string_view pointer) {
  const std::vector<std::string> pointers = protocol::ExternalizablePointers(type);
  if (std::find(pointers.begin(), pointers.end(), pointer) != pointers.end()) return Ok();
  return Failf("sidecar: {} has no externalizable {} field (schema drift)", protocol::RecordTypeName(type), pointer);
}

namespace {

template <class P>
Result<> externalizePayload(Store* store, P& p) {
  // The registry is fixed: its answer for a record type holds for good.
  static const bool registered = externalizablePointer(protocol::RecordTypeOf<P>(), kPayloadPointer).has_value();
  // The flag remembers only yes or no, so a failed check runs again to produce the error with its
  // message.
  if (!registered) QM_TRY(externalizablePointer(protocol::RecordTypeOf<P>(), kPayloadPointer));
  QM_ASSIGN_OR_RETURN(auto field, MaybeExternalize(store, kPayloadPointer, p.Payload.Text));
  if (!field) return Ok();
  // Cleared only once Put has succeeded: until then the store reads through a view of this text,
  // and a failure leaves the payload in place.
  p.Payload = {};
  p.Externalized = {std::move(*field)};
  return Ok();
}

}  // namespace

Result<> externalizeInterceptParams(Store* store, protocol::InterceptParams& p) { return externalizePayload(store, p); }
Result<> externalizeEventParams(Store* store, protocol::EventParams& p) { return externalizePayload(store, p); }

Result<std::string> readAll(const Store& store, std::string_view ref) {
  std::string out;
  int64_t offset = 0;
  for (;;) {
    // Each page looks the reference up anew, so an eviction between two pages fails the whole read
    // and the bytes gathered so far are dropped.
    QM_ASSIGN_OR_RETURN(Store::Page page, store.Read(ref, offset));
    out.append(page.Data);
    if (!page.NextOffset) return out;
    offset = *page.NextOffset;
  }
}

Result<> resolveExternalizedReplacement(const Store& store, protocol::InterceptResult& r) {
  if (r.Externalized.empty()) return Ok();
  const std::string_view inline_text = text::TrimSpace(r.Replacement.Text);
  if (!inline_text.empty() && inline_text != "null") {
    return qm::Fail(ProtocolFailure(
        "protocol_error", "intercept result carries both an inline replacement and an externalized envelope"));
  }
  QM_TRY(externalizablePointer(protocol::RecordTypeOf<protocol::InterceptResult>(), kReplacementPointer));
  if (r.Externalized.size() != 1 || r.Externalized[0].JSONPointer != kReplacementPointer) {
    return qm::Fail(ProtocolFailure(
        "protocol_error",
        fmt::format("intercept result externalized envelope must hold exactly the {} descriptor", kReplacementPointer)));
  }
  const protocol::ExternalizedField& f = r.Externalized[0];
  // The claimed size is refused before any page is read.
  if (f.TotalBytes > kContentRefObjectBytes) {
    return qm::Fail(ProtocolFailure("frame_too_large",
                                    fmt::format("externalized replacement is {} bytes, above the {} byte object cap",
                                                f.TotalBytes, kContentRefObjectBytes)));
  }
  QM_ASSIGN_OR_RETURN(std::string bytes, readAll(store, f.ContentRef));
  if (static_cast<int64_t>(bytes.size()) != f.TotalBytes) {
    return qm::Fail(ProtocolFailure(
        "protocol_error", fmt::format("externalized replacement reassembled to {} bytes, want {}", bytes.size(), f.TotalBytes)));
  }
  if (hash::Sha256Hex(bytes) != f.SHA256) {
    return qm::Fail(ProtocolFailure("protocol_error", "externalized replacement SHA-256 mismatch"));
  }
  // Written only after every check has passed. The descriptor stays in r, so a second call would
  // find a non-null replacement beside the envelope and fail.
  r.Replacement.Text = std::move(bytes);
  return Ok();
}

}  // namespace qm::extension::sidecar
