// The wire log: the lasting kinds of a pane's event stream, one JSON object
// a line beside the session transcript, and "GET /trajectory" reading it back.

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ascii.h"
#include "base/executor.h"
#include "fileutil/line_append.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/session_routes.h"

namespace qm::serve {

namespace {

constexpr std::array<std::string_view, 18> kLoggedKinds = {"turn_started",
                                                           "turn_done",
                                                           "message",
                                                           "tool_dispatch",
                                                           "tool_result",
                                                           "usage",
                                                           "stream_attempt",
                                                           "guardian_assessment",
                                                           "approval_request",
                                                           "ask_request",
                                                           "compaction_started",
                                                           "compaction_done",
                                                           "retrying",
                                                           "steer",
                                                           "context_maintenance",
                                                           "completion_summary",
                                                           "notice",
                                                           "graph_delta"};

// The "kind" member: read straight from the encoder's leading key, else decoded.
std::optional<std::string> frameKind(std::string_view data) {
  constexpr std::string_view lead = R"({"kind":")";
  if (data.starts_with(lead)) {
    size_t end = data.find('"', lead.size());
    if (end != std::string_view::npos) {
      std::string_view k = data.substr(lead.size(), end - lead.size());
      if (k.find('\\') == std::string_view::npos) return std::string(k);
    }
  }
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("kind");
  if (it == j.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

std::string wireLogPath(std::string_view session_path) {
  if (session_path.empty()) return "";
  std::string_view stem = session_path;
  if (stem.ends_with(".jsonl")) stem.remove_suffix(6);
  return std::string(stem) + ".wire.jsonl";
}

bool loggedWireKind(std::string_view kind) {
  for (auto k : kLoggedKinds) {
    if (k == kind) return true;
  }
  return false;
}

void wireLog::write(const std::string& path, std::string_view data) {
  if (path.empty()) return;
  auto kind = frameKind(data);
  if (!kind || !loggedWireKind(*kind)) return;
  std::lock_guard lock(mu_);
  const std::string target = from_.empty() ? path : Server::relocation{from_, to_}.apply(path);
  // Best effort, as the stream it copies: a line that does not go on is
  // dropped whole, never left half-written in front of the next one.
  (void)fileutil::AppendWholeLine(target, data, 0600, kWireLogCap);
}

void wireLog::redirect(std::string from, std::string to) {
  std::lock_guard lock(mu_);
  from_ = std::move(from);
  to_ = std::move(to);
}

std::optional<std::vector<std::string>> wireLog::read(const std::string& path) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    text = std::move(ss).str();
  }
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + at, nl - at);
    if (!ascii::TrimSpace(line).empty()) lines.emplace_back(line);
    at = nl + 1;
  }
  return lines;
}

// The pane's one wire-log task: the subscription and its thread.
struct wireTask {
  std::shared_ptr<FrameChannel> frames;
  Broadcaster::Unsubscribe unsubscribe;
  std::jthread thread;
  ~wireTask() {
    if (unsubscribe) unsubscribe();
    if (frames) frames->Close();
    // Torn down from its own thread, the task hands that thread to the shared
    // executor, which joins it once it returns; else the jthread joins here.
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
      Executor::Shared().Adopt(std::move(thread));
    }
  }
};

void Server::attachWireLog() {
  auto task = std::make_shared<wireTask>();
  auto sub = bc_->SubscribeFrom(0);
  task->frames = sub.first;
  task->unsubscribe = std::move(sub.second);
  std::weak_ptr<Server> weak = weak_from_this();
  task->thread = std::jthread([weak, frames = task->frames, log = wire_] {
    std::vector<Frame> ready;
    while (true) {
      ready.clear();
      // Everything that is ready at once: the session path is asked once a batch.
      if (frames->ReceiveAll(ready, Context()) != ChanStatus::kOk) break;
      control::SessionAPIPtr c;
      if (auto self = weak.lock()) c = self->ctl();
      if (!c) continue;
      const std::string path = wireLogPath(c->SessionPath());
      for (const Frame& f : ready) {
        if (f.Data) log->write(path, *f.Data);
      }
    }
  });
  wireTask_ = std::move(task);
}

void Server::trajectory(ResponseWriter& w, const Request&) {
  std::string path = wireLogPath(ctl()->SessionPath());
  std::string out = "[";
  if (!path.empty()) {
    if (auto lines = wire_->read(path)) {
      bool first = true;
      for (const auto& line : *lines) {
        // A line cut off by a crash is skipped; every whole line is one object.
        if (!nlohmann::json::accept(line)) continue;
        if (!first) out.push_back(',');
        out += line;
        first = false;
      }
    }
  }
  out.push_back(']');
  writeJSONBytes(w, 200, out);
}

}  // namespace qm::serve
