// The three adapters' stream readers over an answer body of arbitrary bytes:
// the first byte picks the adapter, the rest is what the server sent. Every
// stream closes after a done or an error chunk; nothing follows an error, and
// only an error may follow a done (an empty stream is reported that way).
#include <memory>
#include <string>

#include "fuzz.h"
#include "netclient/http.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/responses/responses.h"

namespace {

using namespace qm;

// Answers every request with the same event stream, without a socket.
class CannedTransport final : public netclient::RoundTripper {
 public:
  explicit CannedTransport(std::string body) : body_(std::move(body)) {}
  Result<netclient::Response> RoundTrip(const Context&, const netclient::Request&) override {
    netclient::Response r;
    r.status_code = 200;
    r.status = "200 OK";
    r.proto = "HTTP/1.1";
    r.header.Set("Content-Type", "text/event-stream");
    r.body = netclient::StringBody(body_);
    return r;
  }

 private:
  std::string body_;
};

template <class Client>
void Prepare(Client& c, const std::string& body) {
  c.http = std::make_shared<netclient::Client>(std::make_shared<CannedTransport>(body));
  c.sleep = [](const Context& ctx, Duration) { return !ctx.Done(); };
}

provider::Request Simple() {
  provider::Request r;
  provider::Message m;
  m.Role = "user";
  m.Content = "hi";
  r.Messages = {m};
  return r;
}

provider::Config Plain() {
  provider::Config cfg;
  cfg.Name = "p";
  cfg.BaseURL = "http://127.0.0.1:9";
  cfg.Model = "m";
  cfg.APIKey = "k";
  cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  return cfg;
}

Result<provider::ChunkStream> Open(uint8_t which, const std::string& body) {
  const Context& ctx = Background();
  switch (which % 3) {
    case 0: {
      provider::Config cfg = Plain();
      auto c = provider::openai::NewClient(cfg);
      if (!c) return std::unexpected(c.error());
      Prepare(**c, body);
      return (*c)->Stream(ctx, Simple());
    }
    case 1: {
      provider::Config cfg = Plain();
      auto c = provider::anthropic::NewClient(cfg);
      if (!c) return std::unexpected(c.error());
      Prepare(**c, body);
      return (*c)->Stream(ctx, Simple());
    }
    default: {
      provider::responses::Config cfg;
      cfg.Name = "r";
      cfg.BaseURL = "http://127.0.0.1:9";
      cfg.Model = "m";
      cfg.APIKey = "k";
      cfg.Proxy = netclient::ProxySpec{.mode = "off"};
      auto c = provider::responses::New(cfg);
      if (!c) return std::unexpected(c.error());
      Prepare(**c, body);
      return (*c)->Stream(ctx, Simple());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto ch = Open(data[0], std::string(FuzzText(data + 1, size - 1)));
  if (!ch) return 0;
  bool done = false;
  bool failed = false;
  for (;;) {
    auto r = (*ch)->Receive(Background(), std::chrono::seconds(30));
    QM_FUZZ_CHECK(r.status == ChanStatus::kOk || r.status == ChanStatus::kClosed);
    if (r.status != ChanStatus::kOk) break;
    const auto type = r.value->Type;
    QM_FUZZ_CHECK(!failed);
    QM_FUZZ_CHECK(!done || type == provider::ChunkError);
    if (type == provider::ChunkDone) done = true;
    if (type == provider::ChunkError) failed = true;
  }
  QM_FUZZ_CHECK(done || failed);
  return 0;
}
