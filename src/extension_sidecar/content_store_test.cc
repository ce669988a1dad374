/*
 * Runs the store, the read handler and both externalizing directions against real in-memory
 * stores. The ContentStore tests cover references, the size cap, paging, eviction and concurrent
 * use; the Externalize tests follow a payload out of its frame and a replacement back into a
 * result. Failures are compared by the reason ReasonOf takes from the error, by message, or, for
 * the handler, by the RPC error object. Page sizes and the inline threshold are written out as
 * numbers, so a changed protocol limit makes these tests fail.
 */
#include "extension_sidecar/content_store.h"

#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/protocol/decode.h"
#include "hash/base64.h"
#include "hash/hash.h"
#include "testing/result_matchers.h"

namespace qm::extension::sidecar {
namespace {

using ::qm::testing::HasMessage;
using ::qm::testing::IsOk;
using protocol::InterceptParams;
using protocol::InterceptResult;

// Success gives an empty string. An error that is no ProtocolError comes back wrapped in "<plain:
// ...>", so it cannot pass for an expected reason and the failed comparison still prints its
// message.
template <class T>
std::string ReasonOf(const Result<T>& r) {
  if (r) return "";
  const auto* pe = As<protocol::ProtocolError>(r.error());
  return pe ? pe->Reason : "<plain: " + r.error().Message() + ">";
}

// Bytes that differ from one offset to the next, so a page from the wrong
// place shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 visit all 26 letters, and i / 251 shifts the cycle by one letter every 251 bytes:
  // index 0 gives 'a', 1 gives 'h', 251 gives (1757 + 1) % 26 = 16, 'q'. The pattern repeats after
  // 251 * 26 = 6,526 bytes; a page of 262,144 is no multiple of that, so neighbouring pages start
  // at different points of it.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ContentStore, PutGivesRandomReferencesAndTheDigest) {
  Store store;
  std::set<std::string> refs;
  for (int i = 0; i < 20; ++i) {
    auto s = store.Put("x");
    ASSERT_THAT(s, IsOk());
    EXPECT_TRUE(std::regex_match(s->ContentRef, std::regex("content_[0-9a-f]{24}"))) << s->ContentRef;
    EXPECT_EQ(s->SHA256, hash::Sha256Hex("x"));
    EXPECT_EQ(s->TotalBytes, 1);
    refs.insert(s->ContentRef);
  }
  // Equal bytes are not merged: twenty Puts of "x" give twenty separate references.
  EXPECT_EQ(refs.size(), 20u);
}

TEST(ContentStore, ObjectCapIsEightMebibytes) {
  Store store;
  // The cap is inclusive: exactly 8,388,608 bytes are stored, and one byte more is refused.
  const std::string at_cap(protocol::kContentRefObjectBytes, 'a');
  EXPECT_THAT(store.Put(at_cap), IsOk());
  auto over = store.Put(at_cap + "a");
  EXPECT_EQ(ReasonOf(over), "frame_too_large");
  EXPECT_THAT(over, HasMessage("The frame exceeds the frozen protocol size limit."));
}

TEST(ContentStore, PagesOf256KiBWithTheirNextOffset) {
  Store store;
  // Chosen to give two full pages and a short one: 614,400 - 2 * 262,144 = 90,112.
  const std::string data = Pattern(614400);
  auto s = store.Put(data);
  ASSERT_THAT(s, IsOk());
  const Context ctx;
  std::string back;
  std::vector<int64_t> sizes;
  std::vector<std::optional<int64_t>> nexts;
  int64_t offset = 0;
  for (;;) {
    // Going through the handler rather than Store::Read covers the JSON params and the Base64 step
    // too. The doubled braces are fmt escapes for literal ones.
    auto page = ReadHandler(ctx, store, fmt::format(R"({{"contentRef":"{}","offset":{}}})", s->ContentRef, offset));
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->ContentRef, s->ContentRef);
    EXPECT_EQ(page->Offset, offset);
    EXPECT_EQ(page->TotalBytes, 614400);
    EXPECT_EQ(page->SHA256, hash::Sha256Hex(data));
    EXPECT_EQ(page->Encoding, "utf8");
    auto bytes = hash::Base64Decode(page->DataBase64);
    ASSERT_THAT(bytes, IsOk());
    back += *bytes;
    sizes.push_back(static_cast<int64_t>(bytes->size()));
    nexts.push_back(page->NextOffset);
    // The answer is a valid result of the protocol.
    auto wire = protocol::Encode(*page);
    ASSERT_THAT(wire, IsOk());
    EXPECT_THAT(protocol::Decode<protocol::ContentReadResult>(*wire), IsOk());
    if (!page->NextOffset) break;
    offset = *page->NextOffset;
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{262144, 262144, 90112}));
  EXPECT_EQ(nexts, (std::vector<std::optional<int64_t>>{262144, 524288, std::nullopt}));
  EXPECT_EQ(back, data);

  // At the byte count: an empty last page; one further: expired.
  auto end = store.Read(s->ContentRef, 614400);
  ASSERT_THAT(end, IsOk());
  EXPECT_TRUE(end->Data.empty());
  EXPECT_FALSE(end->NextOffset);
  EXPECT_EQ(ReasonOf(store.Read(s->ContentRef, 614401)), "content_ref_expired");
  // Store::Read reports a negative offset as expired. Through ReadHandler the same offset fails
  // earlier, as invalid params.
  EXPECT_EQ(ReasonOf(store.Read(s->ContentRef, -1)), "content_ref_expired");
  EXPECT_EQ(ReasonOf(store.Read("content_000000000000000000000000", 0)), "content_ref_expired");
}

TEST(ContentStore, TheOldestOfSixtyFiveIsEvicted) {
  Store store;
  std::vector<std::string> refs;
  // Each object holds its own index as text, so a reference that led to the wrong object would
  // show. The Put of "64" is the 65th and pushes out refs[0].
  for (int i = 0; i < 65; ++i) refs.push_back(store.Put(std::to_string(i))->ContentRef);
  EXPECT_EQ(ReasonOf(store.Read(refs[0], 0)), "content_ref_expired");
  for (int i = 1; i < 65; ++i) {
    auto page = store.Read(refs[i], 0);
    ASSERT_THAT(page, IsOk()) << i;
    EXPECT_EQ(page->Data, std::to_string(i));
  }
}

TEST(ContentStore, ReadHandlerAnswersWithProtocolErrorObjects) {
  Store store;
  const Context ctx;
  // A success gives a default RPCError, and an error of another kind gives code 0 with a "<plain>
  // " message, so neither can match the codes expected below.
  auto rpc = [&](std::string_view params) -> rpcwire::RPCError {
    auto r = ReadHandler(ctx, store, params);
    if (r) return {};
    const auto* e = As<rpcwire::RPCError>(r.error());
    return e ? *e : rpcwire::RPCError{0, "<plain> " + r.error().Message(), ""};
  };
  // The finding stays with the host: the sidecar gets the table's message.
  EXPECT_EQ(rpc(R"({"contentRef":"","offset":0})"),
            (rpcwire::RPCError{-32602, "The params do not match the registered method schema.",
                               R"({"reason":"invalid_params","retryable":false})"}));
  EXPECT_EQ(rpc(R"({"contentRef":"c","offset":-5})").Code, -32602);
  EXPECT_EQ(rpc("[]").Code, -32602);
  // A well-formed but unknown reference gets past decoding and fails in the store, hence the other
  // code and retryable being true.
  EXPECT_EQ(rpc(R"({"contentRef":"content_000000000000000000000000","offset":0})"),
            (rpcwire::RPCError{-32000, "The referenced content has expired.",
                               R"({"reason":"content_ref_expired","retryable":true})"}));
}

TEST(Externalize, PayloadsOverSixtyFourKiBLeaveTheFrame) {
  Store store;
  // Builds a JSON string of exactly n bytes, both quotes included, so n must be at least 2. It has
  // to be valid JSON because the params are encoded below.
  auto payload = [](size_t n) { return "\"" + std::string(n - 2, 'p') + "\""; };
  // Exactly at the threshold, which still counts as inline; the next case is one byte longer.
  InterceptParams inline_p{"tool.before", 1, {payload(65536)}, 0, {}};
  ASSERT_THAT(externalizeInterceptParams(&store, inline_p), IsOk());
  EXPECT_EQ(inline_p.Payload.Text.size(), 65536u);
  EXPECT_TRUE(inline_p.Externalized.empty());

  // Kept as a separate copy, since externalizing empties the payload in the params and the stored
  // bytes are compared with it afterwards.
  const std::string big = payload(65537);
  InterceptParams moved{"tool.before", 1, {big}, 0, {}};
  ASSERT_THAT(externalizeInterceptParams(&store, moved), IsOk());
  ASSERT_EQ(moved.Externalized.size(), 1u);
  const auto& d = moved.Externalized[0];
  EXPECT_EQ(d.JSONPointer, "/payload");
  EXPECT_EQ(d.TotalBytes, 65537);
  EXPECT_EQ(d.SHA256, hash::Sha256Hex(big));
  EXPECT_EQ(*readAll(store, d.ContentRef), big);
  auto wire = protocol::Encode(moved);
  ASSERT_THAT(wire, IsOk());
  EXPECT_NE(wire->find(R"("payload":null)"), std::string::npos);
  // What the sidecar receives is a valid frame of the protocol.
  EXPECT_THAT(protocol::Decode<InterceptParams>(*wire), IsOk());

  protocol::EventParams ev{"session.save", {big}, {}};
  ASSERT_THAT(externalizeEventParams(&store, ev), IsOk());
  EXPECT_EQ(ev.Externalized.size(), 1u);
  // The missing store matters only because big is over the threshold; a smaller field would return
  // no descriptor and no error.
  EXPECT_THAT(MaybeExternalize(nullptr, "/payload", big),
              HasMessage("sidecar: externalizing /payload requires a content store"));
  EXPECT_THAT(externalizablePointer(protocol::RecordTypeOf<InterceptParams>(), "/replacement"),
              HasMessage("sidecar: InterceptParams has no externalizable /replacement field (schema drift)"));
}

TEST(Externalize, ReplacementsAreReassembledAndChecked) {
  Store store;
  // The JSON around the pattern adds 17 bytes, giving 300,017: more than one page, so readAll must
  // join 262,144 and 37,873 bytes.
  const std::string replacement = R"({"messages":[")" + Pattern(300000) + R"("]})";
  auto s = store.Put(replacement);
  ASSERT_THAT(s, IsOk());
  auto descriptor = [&](std::string pointer = "/replacement") {
    return protocol::ExternalizedField{std::move(pointer), s->ContentRef, s->TotalBytes, s->SHA256};
  };
  auto result = [&](std::string inline_text, std::vector<protocol::ExternalizedField> ext) {
    InterceptResult r;
    r.Decision = "replace";
    r.Replacement.Text = std::move(inline_text);
    r.Externalized = std::move(ext);
    return r;
  };

  // An inline "null" counts as no replacement, as does the empty text in the cases below, so
  // neither conflicts with the envelope.
  InterceptResult ok = result("null", {descriptor()});
  ASSERT_THAT(resolveExternalizedReplacement(store, ok), IsOk());
  EXPECT_EQ(ok.Replacement.Text, replacement);

  InterceptResult plain = result(R"({"a":1})", {});
  ASSERT_THAT(resolveExternalizedReplacement(store, plain), IsOk());
  EXPECT_EQ(plain.Replacement.Text, R"({"a":1})");

  // Each of these descriptors differs from the good one in a single field, so each case reaches
  // the check it is meant for.
  auto bad_size = descriptor();
  bad_size.TotalBytes -= 1;
  auto bad_digest = descriptor();
  bad_digest.SHA256 = hash::Sha256Hex("other");
  auto too_big = descriptor();
  // The stored object is far smaller than this claim. The expected message names the cap, not a
  // reassembled size, which shows that the claim is refused before the pages are read.
  too_big.TotalBytes = protocol::kContentRefObjectBytes + 1;
  auto unknown = descriptor();
  unknown.ContentRef = "content_ffffffffffffffffffffffff";

  const std::tuple<InterceptResult, std::string, std::string> cases[] = {
      {result("{}", {descriptor()}), "protocol_error",
       "intercept result carries both an inline replacement and an externalized envelope"},
      {result("", {descriptor(), descriptor()}), "protocol_error",
       "intercept result externalized envelope must hold exactly the /replacement descriptor"},
      {result("", {descriptor("/payload")}), "protocol_error",
       "intercept result externalized envelope must hold exactly the /replacement descriptor"},
      {result("", {too_big}), "frame_too_large", "externalized replacement is 8388609 bytes, above the 8388608 byte object cap"},
      {result("", {bad_size}), "protocol_error",
       fmt::format("externalized replacement reassembled to {} bytes, want {}", s->TotalBytes, s->TotalBytes - 1)},
      {result("", {bad_digest}), "protocol_error", "externalized replacement SHA-256 mismatch"},
      {result("", {unknown}), "content_ref_expired", "The referenced content has expired."},
  };
  // Taken by value because the table is const and the call needs a result it may modify.
  for (auto [r, reason, message] : cases) {
    SCOPED_TRACE(message);
    const std::string before = r.Replacement.Text;
    auto got = resolveExternalizedReplacement(store, r);
    EXPECT_EQ(ReasonOf(got), reason);
    EXPECT_THAT(got, HasMessage(message));
    EXPECT_EQ(r.Replacement.Text, before);  // never a partial payload
  }
}

TEST(ContentStore, ReadsAndInsertsFromManyTasks) {
  Store store;
  const std::string data = Pattern(300000);
  const std::string ref = store.Put(data)->ContentRef;
  // Tasks only count their failures here; the single expectation runs on the test's own thread.
  std::atomic<int> bad{0};
  {
    // The jthreads join when this vector is destroyed at the end of the block, so bad is final
    // when it is checked, and store, data and ref outlive the tasks.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto all = readAll(store, ref);
          if (!all || *all != data) ++bad;
        }
      });
    }
    tasks.emplace_back([&] {
      // Sixty fillers and the object being read make 61, below the cap of 64, so the reference
      // cannot be evicted. With 64 fillers or more, reads could rightly fail as expired.
      for (int i = 0; i < 60; ++i) (void)store.Put("filler");
    });
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qm::extension::sidecar
