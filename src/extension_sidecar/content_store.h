// The content store of one sidecar client: payloads too large for a frame
// wait here under a random reference while the sidecar pages them back with
// "host/content/read", and an intercept result may hand a replacement back
// the same way. At most 64 objects are kept, the oldest evicted first; an
// evicted or unknown reference reads as "content_ref_expired".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "extension/protocol/messages.h"
#include "extension/protocol/registry.h"

namespace qm::extension::sidecar {

inline constexpr size_t kMaxContentObjects = 64;

class Store {
 public:
  struct Stored {
    std::string ContentRef;
    std::string SHA256;
    int64_t TotalBytes = 0;
  };
  struct Page {
    std::string_view Data;  // a view into Hold
    std::shared_ptr<const std::string> Hold;
    std::optional<int64_t> NextOffset;
    int64_t TotalBytes = 0;
    std::string SHA256;
  };

  // A private copy of data under a new reference ("content_" and 24 hex
  // digits); over 8,388,608 bytes is "frame_too_large" and nothing is kept.
  Result<Stored> Put(std::string_view data);
  // The page of at most 262,144 bytes at offset, with where the next one
  // starts (none after the last). An offset equal to the size gives an
  // empty last page.
  Result<Page> Read(std::string_view ref, int64_t offset) const;

 private:
  struct contentObject {
    std::shared_ptr<const std::string> data;
    std::string sha256;
    uint64_t order = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, contentObject> contents_;
  uint64_t nextOrder_ = 0;
};

std::unique_ptr<Store> NewStore();

// The host's answer to "host/content/read". A malformed request fails with
// the "invalid_params" error object, a read with the read's protocol error
// object (both as rpcwire::RPCError payloads).
Result<protocol::ContentReadResult> ReadHandler(const Context& ctx, const Store& store, std::string_view raw_params);

// The descriptor of bytes that must leave the frame (more than 65,536), or
// none when they stay inline.
Result<std::optional<protocol::ExternalizedField>> MaybeExternalize(Store* store, std::string_view pointer,
                                                                    std::string_view bytes);

// Whether pointer names an externalizable field of the message type; an
// error that fails the call otherwise, since the definitions drifted.
Result<> externalizablePointer(const protocol::RecordType& type, std::string_view pointer);

// Outgoing: a payload over the threshold moves to the store, leaving null
// and one "/payload" descriptor in the params.
Result<> externalizeInterceptParams(Store* store, protocol::InterceptParams& p);
Result<> externalizeEventParams(Store* store, protocol::EventParams& p);

// Incoming: a replacement handed back as a descriptor is read from the
// store and checked by size and SHA-256 before it takes the replacement's
// place; a mismatch is "protocol_error", never a partial payload.
Result<> resolveExternalizedReplacement(const Store& store, protocol::InterceptResult& r);

// Every page of a stored object, in order.
Result<std::string> readAll(const Store& store, std::string_view ref);

}  // namespace qm::extension::sidecar
