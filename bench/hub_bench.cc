// A far pane's event stream read through the hub's proxy beside the same
// stream read from the far kernel directly: numbered tool_result frames per
// second, both over real listeners on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <thread>

#include <fmt/format.h>

#include "control/controller.h"
#include "control/session_api.h"
#include "netclient/http.h"
#include "serve/hub/hub.h"

namespace {

using namespace qm;

constexpr int kFrames = 2000;

// Two hubs in one process, each served by its own thread. The far one holds the pane that produces
// events; the local one reaches it as a remote. The constructor needs this order: the listeners
// are opened before the endpoint is described, because their addresses are only known then.
struct kernels {
  std::unique_ptr<serve::Hub> far, local;
  std::unique_ptr<serve::Listener> farL, localL;
  serve::RuntimePtr pane;
  CancelFunc cancel;
  std::thread farT, localT;

  kernels() {
    serve::HubOptions fo;
    // The far hub asks for a token, so the remote endpoint below and the requests in readStream
    // both carry it.
    fo.Auth.Mode = "token";
    fo.Auth.Token = "far-tok";
    far = std::make_unique<serve::Hub>(std::move(fo));
    control::SessionAPIPtr api = control::New(control::ControllerOptions{.Services = control::WaitingServices()});
    auto bc = std::make_shared<serve::Broadcaster>();
    // The runtime is kept so that readStream can emit events straight into the pane's broadcaster.
    pane = *far->Adopt(serve::Server::New(api, bc, {}), bc);
    serve::HubOptions lo;
    lo.Auth.Mode = "none";
    local = std::make_unique<serve::Hub>(std::move(lo));
    // Port 0 lets the system pick a free port; Addr() supplies the one chosen.
    farL = std::move(*serve::Listen("127.0.0.1:0"));
    localL = std::move(*serve::Listen("127.0.0.1:0"));
    serve::RemoteEndpoint ep{.Host = "far",
                             .Workspace = "/w",
                             .Addr = farL->Addr(),
                             .Token = "far-tok",
                             .Base = "/rt/r1",
                             .RemoteID = "",
                             .SessionPath = ""};
    (void)local->OpenRemote(nullptr, ep);
    // One context stops both hubs. Each thread's lambda holds its own copy, as the local variable
    // ends with the constructor.
    auto [ctx, c] = WithCancel(Background());
    cancel = c;
    farT = std::thread([this, ctx = ctx] { (void)far->RunGracefulListener(ctx, *farL); });
    localT = std::thread([this, ctx = ctx] { (void)local->RunGracefulListener(ctx, *localL); });
  }
  // Cancelling must come first, since the joins wait for the serving loops to end. Both joins are
  // needed: destroying a thread that is still joinable terminates the program.
  ~kernels() {
    cancel();
    farT.join();
    localT.join();
  }
};

void readStream(benchmark::State& state, bool through_proxy) {
  // Static, so both benchmarks share one pair of hubs, set up on the first call and outside the
  // timed loop.
  static kernels k;
  auto transport = netclient::NewTransportWithProxy({}, netclient::ProxyFunction{});
  event::Event e;
  e.Kind = event::Kind::kToolResult;
  e.Tool.Name = "read_file";
  e.Tool.Output = std::string(200, 'x');
  for (auto _ : state) {
    netclient::Request req;
    // From the newest frame on, so no iteration reads an earlier one's frames.
    req.url = fmt::format("http://{}/rt/r1/events?lastEventId={}", through_proxy ? k.localL->Addr() : k.farL->Addr(),
                          k.pane->Events->Watermark());
    // Sent on both routes, so the two requests differ only in the address.
    req.header.Set("Cookie", "quillmot_token=far-tok");
    auto [ctx, cancel] = WithCancel(Background());
    auto resp = transport->RoundTrip(ctx, req);
    if (!resp) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    auto bc = k.pane->Events;
    // Gives the stream up to 400 waits of 5 ms, about 2 seconds, to subscribe before frames are
    // emitted; after that it goes on regardless.
    for (int i = 0; i < 400 && bc->Subscribers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Emits from a second thread, so frames are produced while this one reads.
    std::thread emitter([&] {
      for (int i = 0; i < kFrames; ++i) {
        bc->Emit(e);
        // Pauses after frames 50, 100 and so on up to 2,000: 40 pauses of at least 200
        // microseconds, so at least 8 ms of each iteration is waiting, on either route.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    int seen = 0;
    std::string tail;
    char buf[64 * 1024];
    while (seen < kFrames) {
      auto n = resp->body->Read(buf, sizeof buf);
      // A read error or the end of the stream leaves the loop early, so a broken connection does
      // not hang the benchmark.
      if (!n || *n == 0) break;
      tail.append(buf, *n);
      size_t at = 0;
      // Frames are recognised by their id line; the event data is not parsed.
      while ((at = tail.find("\nid: ", at)) != std::string::npos) {
        ++seen;
        at += 5;
      }
      tail.erase(0, tail.size() > 8 ? tail.size() - 8 : 0);
    }
    // The emitter uses locals of this iteration by reference, so it must finish before they go out
    // of scope, also after an early exit from the read loop.
    emitter.join();
    resp->body->Close();
    cancel();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FarStreamDirect(benchmark::State& state) { readStream(state, false); }
void BM_FarStreamThroughProxy(benchmark::State& state) { readStream(state, true); }
BENCHMARK(BM_FarStreamDirect)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FarStreamThroughProxy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
