// Helpers of the tests that run the program as a child process and talk to
// its listening server with curl, the way a user's shell does.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::apptest {

inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls f until it holds or the limit passes; its last answer.
template <typename F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

struct Reply {
  int status = 0;
  std::string body;
};

// One request to http://addr with the access token's cookie; the body goes
// through the scratch file.
inline Reply curlWithToken(const std::filesystem::path& scratch, const std::string& addr, const std::string& token,
                           const std::string& method, const std::string& path, const std::string& body = "") {
  std::filesystem::remove(scratch);
  std::string cmd = "curl -s --max-time 60 -o " + shellQuote(scratch.string()) + " -w '%{http_code}' -X " + method +
                    " -H " + shellQuote("Cookie: quillmot_token=" + token);
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  cmd += " " + shellQuote("http://" + addr + path);
  Reply r;
  r.status = std::atoi(qm::testing::CaptureCommand(cmd).c_str());
  if (std::filesystem::exists(scratch)) r.body = qm::testing::ReadFile(scratch);
  return r;
}

}  // namespace qm::apptest
