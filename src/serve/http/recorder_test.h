// An in-memory response writer for handler tests.
#pragma once

#include <string>

#include "serve/http/http.h"

namespace qm::serve {

// Everything a handler sends lands in public fields that the test reads afterwards. Nothing fails
// here: Write returns true for any data.
class Recorder : public ResponseWriter {
 public:
  explicit Recorder(bool flushable = true) : flushable_(flushable) {}
  HeaderMap& Header() override { return header; }
  // The first status wins; a later call leaves it alone, since a response has just one status
  // line.
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  // Data written before any WriteHeader commits the response as 200, so a later WriteHeader(500)
  // changes nothing.
  bool Write(std::string_view data) override {
    if (!wrote) WriteHeader(200);
    body.append(data);
    return true;
  }
  bool CanFlush() const override { return flushable_; }
  void Flush() override { ++flushes; }

  HeaderMap header;
  int status = 200;
  bool wrote = false;
  std::string body;
  int flushes = 0;

 private:
  bool flushable_;
};

inline Request MakeRequest(std::string method, std::string target, std::string body = "",
                           std::string content_type = "application/json") {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  SplitTarget(r);
  r.Body = std::move(body);
  r.Host = "127.0.0.1:1";
  r.RemoteAddr = "127.0.0.1:5000";
  // Passing an empty content_type leaves the header out altogether.
  if (!content_type.empty()) r.Header.Set("Content-Type", content_type);
  return r;
}

}  // namespace qm::serve
