// Fixtures shared by the inbox tests: a session in a fresh folder and small
// builders of envelopes and manifests.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sessioninbox/inbox_internal.h"
#include "testing/temp_dir.h"

namespace qm::sessioninbox {

inline PromptEnvelope TextEnvelope(std::string_view submit) {
  PromptEnvelope e;
  e.SubmitText = std::string(submit);
  return e;
}

inline EnqueueRequest Req(std::string_view submit, std::string_view key = "", std::string_view intent = "followup") {
  EnqueueRequest req;
  req.Intent = std::string(intent);
  req.Envelope = TextEnvelope(submit);
  req.Idempotency = std::string(key);
  return req;
}

// The session file and its inbox folder sit side by side in one temporary folder, so a test can
// write a manifest at manifestPath() before it opens the store on session().
class InboxTest : public ::testing::Test {
 protected:
  std::string session() const { return (tmp_.Path() / "abc.jsonl").string(); }
  std::string inbox() const { return (tmp_.Path() / "abc.inbox").string(); }
  std::string manifestPath() const { return inbox() + "/manifest.json"; }
  const std::filesystem::path& tmp() const { return tmp_.Path(); }

  Store OpenStore(Limits limits = {}) {
    // EXPECT is used because gtest's ASSERT macros cannot return a value; after a failure the test
    // goes on with an empty Store.
    auto s = Open(session(), limits);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : Store();
  }

  InboxReceipt Add(Store& s, std::string_view text, std::string_view key = "", std::string_view intent = "followup") {
    auto r = s.Enqueue(Req(text, key, intent));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : InboxReceipt{};
  }

  // The manifest as it is on disk.
  manifest OnDisk() const {
    // Decoding the file afresh shows what was committed, not what the store holds in memory.
    auto m = decodeManifest(testing::ReadFile(manifestPath()));
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? *m : manifest{};
  }

  // Writes a manifest as another run of the program left it.
  void WriteManifest(const manifest& m) const {
    auto bytes = encodeManifest(m);
    // A failed ASSERT leaves only this method, not the calling test.
    ASSERT_TRUE(bytes.has_value());
    testing::WriteFile(manifestPath(), *bytes, 0600);
  }

  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> out;
    // Without this check directory_iterator would throw for a missing folder; here it reads as an
    // empty one.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testing::TempDir tmp_;
};

}  // namespace qm::sessioninbox
