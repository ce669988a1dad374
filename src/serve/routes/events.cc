// The event stream ("GET /events", server-sent events with resume) and the
// replay route ("GET /events/replay").
#include <fmt/format.h>

#include "base/ascii.h"
#include "eventwire/eventwire.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "text/strconv.h"

namespace qm::serve {

int64_t lastEventID(const Request& r) {
  std::string v = r.Header.Get("Last-Event-ID");
  if (v.empty()) {
    auto all = r.Query().GetAll("lastEventId");
    if (!all.empty()) v = all.front();
  }
  auto n = text::ParseInt(ascii::TrimSpace(v), 10, 64);
  if (!n || *n < 0) return 0;
  return *n;
}

namespace {

// Frames taken from the queue for one write of the stream.
constexpr size_t kStreamBatch = kSubscriberChannelRoom;

// Hands replayed prompts to one subscriber, unnumbered.
class emitToSink : public event::Sink {
 public:
  emitToSink(BroadcasterPtr bc, std::shared_ptr<FrameChannel> ch) : bc_(std::move(bc)), ch_(std::move(ch)) {}
  void Emit(event::Event e) override { bc_->EmitTo(ch_, e); }

 private:
  BroadcasterPtr bc_;
  std::shared_ptr<FrameChannel> ch_;
};

}  // namespace

void Server::events(ResponseWriter& w, const Request& r) {
  if (!w.CanFlush()) return refuse(w, 500, "stream.unsupported", "this transport cannot stream");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  int64_t after = lastEventID(r);
  std::shared_ptr<FrameChannel> frames;
  Broadcaster::Unsubscribe unsubscribe;
  ctl()->Approvals().ReplayPendingPromptsWith([&]() -> event::SinkPtr {
    auto sub = bc_->SubscribeFrom(after);
    frames = sub.first;
    unsubscribe = std::move(sub.second);
    return std::make_shared<emitToSink>(bc_, frames);
  });
  if (!frames) {
    // A controller that replays nothing without a subscriber still gets a stream.
    auto sub = bc_->SubscribeFrom(after);
    frames = sub.first;
    unsubscribe = std::move(sub.second);
  }
  w.WriteHeader(200);
  w.Write(": connected\n\n");
  w.Flush();
  Clock& clock = clock_ ? *clock_ : DefaultClock();
  Time next_tick = clock.Now() + kStreamPing;
  std::vector<Frame> ready;
  std::string out;
  auto send = [&] {
    out.clear();
    for (const Frame& f : ready) {
      if (f.Seq > 0) fmt::format_to(std::back_inserter(out), "id: {}\n", f.Seq);
      out += "data: ";
      out += *f.Data;
      out += "\n\n";
    }
    w.Write(out);
    w.Flush();
  };
  while (!r.Ctx.Done()) {
    Duration wait = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(next_tick - clock.Now()));
    ready.clear();
    // Every frame that is ready goes out in one write and one flush.
    auto got = frames->ReceiveAll(ready, r.Ctx, wait, clock_, kStreamBatch);
    if (got == ChanStatus::kCanceled || got == ChanStatus::kClosed) break;
    if (got == ChanStatus::kTimeout) {
      next_tick = clock.Now() + kStreamPing;
      w.Write(": ping\n\ndata: " + eventwire::WatermarkFrame(bc_->Watermark()) + "\n\n");
      w.Flush();
      continue;
    }
    send();
  }
  // What was handed over before the stream ended still goes out: the turns
  // a shutdown stops end on the stream before it closes.
  ready.clear();
  if (frames->ReceiveAll(ready, r.Ctx, Duration::zero(), clock_, kStreamBatch) == ChanStatus::kOk) send();
  if (unsubscribe) unsubscribe();
}

void Server::eventsReplay(ResponseWriter& w, const Request& r) {
  int64_t after = lastEventID(r);
  auto replay = bc_->Replay(after);
  int64_t watermark = bc_->Watermark();
  // The frames are spliced as stored, so the body is assembled here, in one allocation.
  std::string tail = fmt::format(",\"complete\":{},\"watermark\":{}}}", replay.complete ? "true" : "false", watermark);
  size_t size = 16 + tail.size() + 1;  // and the line end
  for (const auto& f : replay.frames) size += f->size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"frames\":";
  if (replay.frames.empty()) {
    body += "null";
  } else {
    body += "[";
    for (size_t i = 0; i < replay.frames.size(); ++i) {
      if (i) body += ",";
      body += *replay.frames[i];
    }
    body += "]";
  }
  body += tail;
  writeJSONBytes(w, 200, std::move(body));
}

}  // namespace qm::serve
