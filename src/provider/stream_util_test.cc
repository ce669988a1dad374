#include "provider/stream_util.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::provider {
namespace {

// Hands out its bytes at most `step` at a time, as a socket may.
class TrickleBody final : public netclient::Body {
 public:
  TrickleBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

struct Read {
  std::vector<std::string> lines;
  std::string error;
  std::string tail;
};

Read ReadAllLines(const std::string& data, size_t step, size_t max_line) {
  TrickleBody body(data, step);
  LineReader reader(body, max_line);
  Read out;
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      out.error = line.error().Message();
      break;
    }
    if (!line->has_value()) break;
    out.lines.emplace_back(**line);
  }
  out.tail = std::string(reader.Tail());
  return out;
}

// A line that does not fit the bound with its line feed fails whether it
// comes in one read or many; one that fits is whole.
TEST(LineReaderTest, BoundHoldsHoweverTheBytesArrive) {
  const std::string at(7, 'a');
  const std::string over(8, 'b');
  for (size_t step : {1, 3, 64, 1 << 20}) {
    SCOPED_TRACE(step);
    Read r = ReadAllLines(at.substr(1) + "\r\n" + at + "\nlast", step, 8);
    EXPECT_EQ(r.lines, (std::vector<std::string>{at.substr(1), at}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tail, "last");

    r = ReadAllLines("ok\n" + over + "\nnever\n", step, 8);
    EXPECT_EQ(r.lines, std::vector<std::string>{"ok"});
    EXPECT_EQ(r.error, "bufio.Scanner: token too long");
  }
}

TEST(StreamReaderTest, LettingGoOfTheStreamStopsAndWaitsForItsReader) {
  // A reader the consumer abandons mid-stream: it would block on a full
  // channel forever. Dropping the stream ends it before the drop returns.
  std::atomic<bool> ended{false};
  ChunkStream ch = StartStreamReader(Background(), 1, [&](const Context& ctx, const ChunkStream& out) {
    while (!ctx.Done()) {
      Chunk c;
      c.Type = ChunkText;
      c.Text = "x";
      if (out->Send(c, ctx) != ChanStatus::kOk) break;
    }
    ended = true;
  });
  auto first = ch->Receive(Background());
  ASSERT_EQ(first.status, ChanStatus::kOk);
  ch.reset();
  EXPECT_TRUE(ended.load());

  // Read to the end: the reader's close is what the consumer sees.
  ChunkStream whole = StartStreamReader(Background(), 4, [](const Context&, const ChunkStream& out) {
    Chunk done;
    done.Type = ChunkDone;
    out->TrySend(done);
    out->Close();
  });
  EXPECT_EQ(whole->Receive(Background()).status, ChanStatus::kOk);
  EXPECT_EQ(whole->Receive(Background()).status, ChanStatus::kClosed);
}

}  // namespace
}  // namespace qm::provider
