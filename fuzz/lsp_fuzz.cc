// The language-server wire: frames, messages and URIs read from a server's
// output never crash, hang or allocate past the frame cap.
#include "fuzz.h"
#include "lsp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(FuzzText(data, size));
  size_t at = 0;
  qm::lsp::FrameReader r([&](char* buf, size_t n) -> qm::Result<size_t> {
    const size_t take = std::min(n, input.size() - at);
    std::copy_n(input.data() + at, take, buf);
    at += take;
    return take;
  });
  for (int frames = 0; frames < 64; frames++) {
    auto body = r.readFrame();
    if (!body) {
      QM_FUZZ_CHECK(!body.error().Message().empty());
      break;
    }
    QM_FUZZ_CHECK(static_cast<int64_t>(body->size()) <= qm::lsp::kMaxFrameBytes);
    if (auto m = qm::lsp::decodeInMsg(*body); m && m->id && !m->method.empty()) {
      (void)qm::lsp::answerServerRequest(*m->id, m->method, m->params);
    }
  }
  (void)qm::lsp::uriToPath(FuzzText(data, size), true);
  (void)qm::lsp::uriToPath(FuzzText(data, size), false);
  return 0;
}
