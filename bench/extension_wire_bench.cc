// The extension runtime's hot paths: a JSON-RPC request round trip between
// two wire connections over a socket pair, beside a bare line echo over the
// same kind of socket pair; and recording receipts into a full store, beside
// appending them to a plain vector.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "extension/receipts.h"
#include "extension/rpcwire/conn.h"

namespace {

namespace ext = qm::extension;
namespace rpcwire = qm::extension::rpcwire;

// Measures two hot paths, each beside a plain reference. For messaging, one thread sends and waits
// while others serve the far end of a socket pair, and each round trip's time is kept for the
// percentiles. For receipts, the same generated records go into a full store or a new vector, so
// the difference lies in the container.
void percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // Sorted order makes this a plain index: 200 samples give 200 * 99 / 100 = 198. The empty case
  // has already returned, so size() - 1 cannot wrap.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_RequestRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // Each connection reads and writes the same descriptor, since either end of a socket pair
  // carries both directions.
  rpcwire::Conn server(std::make_shared<rpcwire::FDInput>(fds[0]), std::make_shared<rpcwire::FDOutput>(fds[0]),
                       rpcwire::Options{.StrictJSONRPC = true});
  rpcwire::Conn client(std::make_shared<rpcwire::FDInput>(fds[1]), std::make_shared<rpcwire::FDOutput>(fds[1]),
                       rpcwire::Options{.StrictJSONRPC = true});
  // Registered before the serving threads start, so the first request already finds its handler.
  server.Handle("echo", [](const qm::Context&, std::string_view p) -> qm::Result<rpcwire::HandlerResponse> {
    return rpcwire::HandlerResponse(nlohmann::json::parse(p));
  });
  // Both ends serve on threads of their own, leaving this one free to issue requests and wait for
  // the replies.
  std::thread s([&] { (void)server.Serve(qm::Background()); });
  std::thread c([&] { (void)client.Serve(qm::Background()); });
  const nlohmann::json params = {{"text", "hello"}, {"n", 42}};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.Request(qm::Background(), "echo", params);
    // The sample is taken before the result is examined, which keeps error handling out of it.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, micros);
  ::shutdown(fds[0], SHUT_RDWR);
  ::shutdown(fds[1], SHUT_RDWR);
  // The shutdowns end the stream for both readers, so the serving threads can finish. The
  // descriptors are closed only after both joins, or a thread could still be using a number that
  // has been closed or reused.
  s.join();
  c.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
// Much of the work happens on the serving threads, so wall time is used instead of this thread's
// CPU time.
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

// The reference: one line out and the same line back, no JSON at all.
void BM_BareLineEcho(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = fds[0]] {
    std::string buf(65536, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      // End of stream or an error ends the echo thread; the shutdown after the loop relies on
      // this.
      if (n <= 0) return;
      if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) return;
    }
  });
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"n":42,"text":"hello"}})" "\n";
  std::string buf(65536, '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    size_t got = 0;
    // A stream socket may deliver the line in pieces, so reading goes on until as many bytes have
    // come back as were sent.
    while (got < line.size()) {
      const ssize_t n = ::read(fds[1], buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, micros);
  ::shutdown(fds[1], SHUT_RDWR);
  // Shutting down the near end makes the echo thread's read return 0, without which this join
  // would block.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_BareLineEcho)->UseRealTime();

ext::EffectReceipt receiptFor(uint64_t gen, int i) {
  ext::EffectReceipt r;
  // Generation and index together make the ID: generation 32 with index 1000 gives
  // "file-write:32:1000".
  r.ID = "file-write:" + std::to_string(gen) + ":" + std::to_string(i);
  r.Owner = "write_file";
  r.Generation = gen;
  r.Class = ext::EffectClass::kCompensatable;
  r.CompensationStatus = "prior_captured";
  return r;
}

// 256 receipts into a store already holding 32 generations of 256: every one evicts.
void BM_RecordIntoFullStore(benchmark::State& state) {
  ext::ReceiptStore store;
  for (uint64_t g = 1; g <= 32; ++g) {
    for (int i = 0; i < 256; ++i) store.Record(receiptFor(g, i));
  }
  // The fill used indexes 0 to 255 in generation 32, so starting at 1000 keeps new IDs from
  // colliding with stored ones.
  int next = 1000;
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) store.Record(receiptFor(32, next++));
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RecordIntoFullStore);

void BM_VectorAppend(benchmark::State& state) {
  int next = 0;
  for (auto _ : state) {
    // Starts empty with nothing reserved, so the time includes the vector's growth as well as
    // making the receipts.
    std::vector<ext::EffectReceipt> v;
    for (int i = 0; i < 256; ++i) v.push_back(receiptFor(32, next++));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_VectorAppend);

}  // namespace
