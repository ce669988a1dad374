// A scripted language server for the client's tests: it speaks over two
// in-memory pipes, records every message the client sends, and answers each
// request with what the test's handler returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/client.h"
#include "lsp/wire.h"

namespace qm::lsp::testing {

// One direction of bytes; Read waits for some, 0 once closed and drained.
class memPipe {
 public:
  Error Write(std::string_view s) {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("write: pipe closed");
    data_.append(s);
    cv_.notify_all();
    return Error();
  }
  Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || pos_ < data_.size(); });
    const size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class scriptedServer {
 public:
  // The answer to a request: a JSON text for "result", or nullopt to send the
  // raw frames of rawReply instead (nothing when that is empty too).
  struct Reply {
    std::optional<std::string> result;
    std::optional<std::pair<int64_t, std::string>> error;  // code, message
    std::string raw;                                       // written as is
  };
  using Handler = std::function<Reply(const std::string& method, const nlohmann::json& msg)>;

  explicit scriptedServer(Handler h) : handler_(std::move(h)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~scriptedServer() {
    toServer->Close();
    toClient->Close();
    if (thread_.joinable()) thread_.join();
  }

  // A client over the pipes; its stop closes both.
  std::shared_ptr<client> makeClient(std::string langID = "cpp", std::string root = "/w") {
    // The pipes outlive the server: the client's read task may still be in a read.
    auto in = toServer, out = toClient;
    return client::overStreams([in](std::string_view f) { return in->Write(f); },
                               [out](char* b, size_t n) { return out->Read(b, n); },
                               [in, out] {
                                 in->Close();
                                 out->Close();
                               },
                               std::move(langID), std::move(root));
  }

  // Writes bytes to the client unasked.
  void send(std::string_view bytes) { (void)toClient->Write(bytes); }
  void sendMsg(const nlohmann::json& m) { send(encodeFrame(m.dump())); }

  std::vector<nlohmann::json> received() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<nlohmann::json> receivedMethod(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& m : received()) {
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  // Waits until a message satisfies pred (at most about 5 s).
  bool waitFor(const std::function<bool(const nlohmann::json&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto& m : got_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }

  std::shared_ptr<memPipe> toServer = std::make_shared<memPipe>();
  std::shared_ptr<memPipe> toClient = std::make_shared<memPipe>();

 private:
  void serve() {
    FrameReader frames([this](char* b, size_t n) { return toServer->Read(b, n); });
    for (;;) {
      auto body = frames.readFrame();
      if (!body) return;
      auto msg = nlohmann::json::parse(*body, nullptr, false);
      {
        std::lock_guard lock(mu_);
        got_.push_back(msg);
        cv_.notify_all();
      }
      if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) continue;
      Reply r = handler_(msg["method"].get<std::string>(), msg);
      const int64_t id = msg["id"].get<int64_t>();
      if (r.error) {
        nlohmann::json e = {
            {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", r.error->first}, {"message", r.error->second}}}};
        send(encodeFrame(e.dump()));
      } else if (r.result) {
        send(encodeFrame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + *r.result + "}"));
      } else if (!r.raw.empty()) {
        send(r.raw);
      }
    }
  }

  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> got_;
  std::thread thread_;
};

}  // namespace qm::lsp::testing
