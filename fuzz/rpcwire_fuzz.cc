// Inbound frames of the extension JSON-RPC wire: any bytes as what a peer
// sends, served to the end. Serving never fails hard, and every line the
// connection writes back is one JSON object of version "2.0".
//
// Input: byte 0 holds strict mode in bit 0, a small inbound limit in bit 1
// and the read piece size in bits 2-7; the rest is the peer's bytes.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "extension/rpcwire/conn.h"
#include "fuzz.h"
#include "json/span.h"

namespace {

namespace rpcwire = qm::extension::rpcwire;

class Bytes final : public rpcwire::Input {
 public:
  Bytes(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  qm::Result<size_t> Read(char* buf, size_t n) override {
    const size_t take = std::min({n, piece_, data_.size()});
    std::copy_n(data_.data(), take, buf);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

class Collect final : public rpcwire::Output {
 public:
  qm::Result<size_t> Write(std::string_view d) override {
    std::lock_guard lock(mu);
    out.append(d);
    return d.size();
  }
  std::mutex mu;
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view frames = FuzzText(data + 1, size - 1);
  auto out = std::make_shared<Collect>();
  {
    rpcwire::Conn conn(std::make_shared<Bytes>(frames, 1 + (data[0] >> 2) * 64), out,
                       rpcwire::Options{.MaxInboundBytes = (data[0] & 2) ? 256 : 1 << 20,
                                        .StrictJSONRPC = (data[0] & 1) != 0,
                                        .MaxConcurrentHandlers = 4,
                                        .MaxQueuedNotifications = 4});
    conn.Handle("echo", [](const qm::Context&, std::string_view params) -> qm::Result<rpcwire::HandlerResponse> {
      auto j = nlohmann::json::parse(params, nullptr, false);
      return rpcwire::HandlerResponse(j.is_discarded() ? nlohmann::json() : j);
    });
    conn.HandleNotify("note", [](const qm::Context&, std::string_view) {});
    (void)conn.Serve(qm::Background());
  }
  std::lock_guard lock(out->mu);
  std::string_view rest = out->out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    QM_FUZZ_CHECK(nl != std::string_view::npos);
    // Read back as peers read it: the wire's own reader, which takes every
    // JSON text, an id escaping a lone surrogate included (nlohmann refuses
    // those, though the grammar allows them).
    auto doc = qm::json::SpanDoc::Parse(rest.substr(0, nl), 256);
    QM_FUZZ_CHECK(doc.has_value() && (*doc)[0].kind == qm::json::SpanKind::kObject);
    const uint32_t version = doc->Find(0, "jsonrpc");
    QM_FUZZ_CHECK(version != doc->End(0));
    std::string v;
    doc->StringValue(version, v);
    QM_FUZZ_CHECK((*doc)[version].kind == qm::json::SpanKind::kString && v == "2.0");
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
