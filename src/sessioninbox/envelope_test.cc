/*
 * Exercises the envelope helpers from request to prompt text: which fields feed the request hash,
 * how missing texts are filled in, what the JSON form keeps, and how references are summarised,
 * checked and appended to a prompt. Ref and Inv build small inputs, and Hash turns an envelope
 * into its digest so that two envelopes can be compared by one string. The two fixed digests pin
 * the exact hashed record, while the remaining hash tests compare digests with each other.
 */
#include <gtest/gtest.h>

#include "json/encode.h"
#include "sessioninbox/inbox_internal.h"

namespace qm::sessioninbox {
namespace {

RefSnapshot Ref(std::string kind, std::string path, std::string display = "", std::string content = "",
                std::string sha = "") {
  RefSnapshot r;
  r.Kind = std::move(kind);
  r.Path = std::move(path);
  r.DisplayPath = std::move(display);
  r.Content = std::move(content);
  r.ContentSHA = std::move(sha);
  return r;
}

std::string Hash(const PromptEnvelope& e) {
  // A failed hash marks the test as failed without ending it, and the empty result lets the
  // caller's comparison go on.
  auto h = idempotencyRequestHash(e);
  EXPECT_TRUE(h.has_value());
  return h ? *h : "";
}

StructuredInvocation Inv(std::string name, int64_t offset, std::string kind = "skill") {
  StructuredInvocation i;
  i.Name = std::move(name);
  i.Kind = std::move(kind);
  i.Offset = offset;
  i.Args = {{"b", "2"}, {"a", "1"}};
  return i;
}

TEST(RequestHashTest, CanonicalRecord) {
  PromptEnvelope e;
  e.DisplayText = e.RawText = e.SubmitText = "x";
  // The literal digest fixes the record byte for byte. A change to its field names, order or
  // escaping shows up here, and it would also stop new hashes from matching those already kept in
  // manifests.
  EXPECT_EQ(Hash(e), "4eea811620c15834077c7800ae44e945bf89b92217342a4057eb42471498a8df");
}

TEST(RequestHashTest, BackspaceAndFormFeedUseShortEscapes) {
  // The record writes \b and \f as the shared encoder does once it follows
  // Go 1.22; until then the expectation cannot hold.
  if (json::Quote("\b\f") != "\"\\b\\f\"") GTEST_SKIP() << "the shared encoder still writes \\u0008 and \\u000c";
  PromptEnvelope e;
  e.DisplayText = e.RawText = e.SubmitText = "a\bb\fc";
  EXPECT_EQ(Hash(e), "028fa371a07bca425063abe43adffc771ffb7fc0a6faf36e4e570d9dd3d2ecb1");
}

TEST(RequestHashTest, WhatCountsAndWhatDoesNot) {
  PromptEnvelope base;
  base.DisplayText = base.RawText = base.SubmitText = "run it";
  base.Invocations = {Inv("one", 1), Inv("two", 5)};
  base.Extra = {{"z", "1"}};
  const std::string h = Hash(base);

  struct Case {
    std::string name;
    std::function<void(PromptEnvelope&)> edit;
    // True means that the edit must leave the hash of the base envelope as it was; false means
    // that it must change it.
    bool same;
  };
  const std::vector<Case> cases = {
      {"key", [](PromptEnvelope& e) { e.IdempotencyKey = "other"; }, true},
      {"refs", [](PromptEnvelope& e) { e.Refs = {Ref("file", "")}; }, true},
      {"frozen block", [](PromptEnvelope& e) { e.FrozenRefBlock = "b"; }, true},
      {"frozen images", [](PromptEnvelope& e) { e.FrozenImages = {"i"}; }, true},
      {"reference errors", [](PromptEnvelope& e) { e.ReferenceErrors = {"bad"}; }, true},
      {"kind and offset, order kept",
       [](PromptEnvelope& e) {
         // The offsets go from 1 and 5 to 2 and 9, so "one" still comes before "two". The hash
         // depends on that order, not on the numbers or on Kind.
         e.Invocations[0].Kind = "cmd";
         e.Invocations[0].Offset = 2;
         e.Invocations[1].Offset = 9;
       },
       true},
      {"listed in another order, distinct offsets",
       [](PromptEnvelope& e) { std::swap(e.Invocations[0], e.Invocations[1]); }, true},
      {"equal offsets in another order",
       [](PromptEnvelope& e) {
         // With both offsets at 3 there is nothing left to sort by, so the swapped list hashes as
         // two, one, whereas the base hashes as one, two.
         e.Invocations[0].Offset = e.Invocations[1].Offset = 3;
         std::swap(e.Invocations[0], e.Invocations[1]);
       },
       false},
      {"submit text", [](PromptEnvelope& e) { e.SubmitText = "run"; }, false},
      {"format", [](PromptEnvelope& e) { e.Format = "md"; }, false},
      {"attachments", [](PromptEnvelope& e) { e.Attachments = {"a"}; }, false},
      {"explicit refs", [](PromptEnvelope& e) { e.ExplicitRefs = {"a"}; }, false},
      {"source", [](PromptEnvelope& e) { e.Source = "web"; }, false},
      {"extra", [](PromptEnvelope& e) { e.Extra["y"] = "2"; }, false},
      {"argument", [](PromptEnvelope& e) { e.Invocations[0].Args["a"] = "9"; }, false},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so edits do not add up from one case to the next.
    PromptEnvelope e = base;
    c.edit(e);
    EXPECT_EQ(Hash(e) == h, c.same) << c.name;
  }
  {
    // Equal offsets keep the list order, so swapping them changes the hash.
    PromptEnvelope a = base;
    a.Invocations[0].Offset = a.Invocations[1].Offset = 3;
    PromptEnvelope b = a;
    std::swap(b.Invocations[0], b.Invocations[1]);
    EXPECT_NE(Hash(a), Hash(b));
  }

  // One invocation given through the single field must hash like a list holding just that
  // invocation, so that a retry may use either form.
  PromptEnvelope single;
  single.Invocation = Inv("one", 1);
  PromptEnvelope listed;
  listed.Invocations = {Inv("one", 1)};
  EXPECT_EQ(Hash(single), Hash(listed));
}

TEST(EnvelopeTest, CompleteFillsTextsOnlyWithoutInvocations) {
  PromptEnvelope d;
  d.DisplayText = "x";
  PromptEnvelope got = completeEnqueueEnvelope(d);
  // One text is enough: the display text is copied into the two empty ones.
  EXPECT_EQ(got.DisplayText + got.RawText + got.SubmitText, "xxx");

  PromptEnvelope r;
  r.RawText = "  y \n";
  got = completeEnqueueEnvelope(r);
  // The raw text serves as the source here, and its surrounding blanks are gone from all three
  // results.
  EXPECT_EQ(got.DisplayText + "|" + got.RawText + "|" + got.SubmitText, "y|y|y");

  PromptEnvelope inv;
  inv.Invocation = Inv("one", 0);
  inv.Format = " md ";
  got = completeEnqueueEnvelope(inv);
  // An invocation can stand without text, so the texts stay empty. The format is still trimmed.
  EXPECT_EQ(got.DisplayText + got.RawText + got.SubmitText, "");
  EXPECT_EQ(got.Format, "md");
}

TEST(EnvelopeTest, EncodingRoundTripsAndOmitsEmptyFields) {
  PromptEnvelope e;
  e.SubmitText = "s";
  auto min = encodeEnvelope(e);
  ASSERT_TRUE(min);
  // The three texts are written even when empty, while the other empty fields are left out.
  EXPECT_EQ(min->bytes, "{\"displayText\":\"\",\"rawText\":\"\",\"submitText\":\"s\"}");
  EXPECT_EQ(min->size, static_cast<int64_t>(min->bytes.size()));

  // An invocation that is present but empty must stay distinct from an absent one, hence the "{}"
  // expected below.
  e.Invocation = StructuredInvocation{};
  e.Invocations = {Inv("n", 3)};
  e.Format = "f";
  e.Attachments = {"a"};
  // The content starts with a zero byte, so its length of 4 is passed explicitly; without it the
  // string would end before the first byte. The bytes 00 ff 6f 6b are not valid UTF-8 and travel
  // as base64, "AP9vaw==".
  e.Refs = {RefSnapshot{"file", "p", "dp", "repo", "c", 1, 2, std::string("\x00\xffok", 4), "sha", true, "srv", "u"}};
  e.FrozenRefBlock = "blk";
  e.FrozenImages = {"img"};
  e.ReferenceErrors = {"err"};
  e.ExplicitRefs = {"x"};
  e.IdempotencyKey = "k";
  e.Source = "web";
  e.Extra = {{"k", "v"}};
  auto full = encodeEnvelope(e);
  ASSERT_TRUE(full);
  EXPECT_NE(full->bytes.find("\"invocation\":{}"), std::string::npos);
  EXPECT_NE(full->bytes.find("\"content\":\"AP9vaw==\""), std::string::npos);
  auto back = decodeEnvelope(full->bytes);
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the decoded envelope again and comparing the bytes shows the loss of any encoded
  // field without naming each one.
  auto again = encodeEnvelope(*back);
  EXPECT_EQ(again->bytes, full->bytes);
  EXPECT_EQ(back->Refs[0].Content, std::string("\x00\xffok", 4));

  EXPECT_EQ(decodeEnvelope("{\"submitText\":5}").error().Message(),
            "json: cannot unmarshal number into Go struct field PromptEnvelope.submitText of type string");
  // Unknown keys are skipped and field names match regardless of case, while a value of the wrong
  // type, as above, is an error.
  EXPECT_TRUE(decodeEnvelope("{\"unknown\":[1],\"SUBMITTEXT\":\"folded\"}"));
  EXPECT_EQ(decodeEnvelope("{\"SUBMITTEXT\":\"folded\"}")->SubmitText, "folded");
}

TEST(EnvelopeTest, RefSummariesAndBranchID) {
  EXPECT_TRUE(refSummaries({}).empty());
  RefSnapshot r;
  r.Kind = "file";
  r.Path = "p.md";
  // A blank display path does not count, so the summary falls back to Path.
  r.DisplayPath = " ";
  r.Commit = "c";
  r.Content = std::string(50, 'z');
  const auto s = refSummaries({r});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Path, "p.md");
  EXPECT_EQ(s[0].Bytes, 50);
  // The preview stops after 40 characters and adds an ellipsis, while Bytes still reports the full
  // 50.
  EXPECT_EQ(s[0].Preview, std::string(40, 'z') + "\u2026");
  EXPECT_EQ(agentBranchID("/x/abc.jsonl"), "abc");
  EXPECT_EQ(agentBranchID("/x/abc.json"), "abc.json");
  // One ".jsonl" ending is removed, not every one.
  EXPECT_EQ(agentBranchID("abc.jsonl.jsonl"), "abc.jsonl");
}

TEST(FrozenRefsTest, MaterializeAndApply) {
  const std::string body = "text";
  RefSnapshot ok = Ref("file", "x", "", body, sha256Hex(body));
  RefSnapshot legacy = Ref("clean_git", "p");
  // The first reference carries its content and a matching checksum, so the reported problem comes
  // from the clean_git one, which has no content.
  auto [problem, refs] = MaterializeRefs({ok, legacy});
  EXPECT_EQ(problem, "legacy clean-git reference p requires refresh");

  RefSnapshot upper = ok;
  // The digest is the same in upper case, but the comparison is by exact text, so it counts as a
  // mismatch.
  for (char& c : upper.ContentSHA) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(MaterializeRefs({upper}).first, "checksum mismatch for frozen ref x");

  // The references go in as b, a and come out as a.md, b.md. The display path b.md wins over the
  // path zz, and the blanks around a.md are dropped.
  RefSnapshot b = Ref("file", "zz", "b.md", "B");
  RefSnapshot a = Ref("file", " a.md ", "", "A");
  auto [none, map] = MaterializeRefs({b, a});
  EXPECT_EQ(none, "");
  EXPECT_EQ(ApplyFrozenRefs("fix", map),
            "fix\n\n<!-- frozen inbox references (enqueue-time snapshot) -->\n"
            "\n### @a.md\n```\nA\n```\n"
            "\n### @b.md\n```\nB\n```\n");
  // Without references the prompt comes back untouched, trailing blank included.
  EXPECT_EQ(ApplyFrozenRefs("fix ", {}), "fix ");
  EXPECT_TRUE(MaterializeRefs({}).second.empty());
}

}  // namespace
}  // namespace qm::sessioninbox
