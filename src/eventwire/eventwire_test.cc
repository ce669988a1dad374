/*
 * Pins the exact JSON text of wire events, so field order, omitted fields and escaping all count.
 * Each payload case builds an event, sends it through ToWire and then Marshal, and compares the
 * bytes with a literal. One table holds sparse events that probe what is left out, defaulted or
 * dropped. A second set fills payloads almost completely and is matched by name against a map of
 * expected strings. Sequence stamping, gap frames and kind names are checked on their own, and the
 * tests share no state.
 */
#include "eventwire/eventwire.h"

#include <map>

#include <gtest/gtest.h>

#include "billing/quote.h"

namespace qm::eventwire {
namespace {

// A failed Marshal is reported here without ending the test; it then yields "", so the caller's
// comparison fails too and adds the case name.
std::string wire(const event::Event& e) {
  auto s = Marshal(ToWire(e));
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or("");
}

// Taking a plain number lets a case use a kind that has no wire name, such as 29. The other fields
// keep their defaults, so what shows up in the JSON comes from what the case sets or from what the
// writer always writes.
event::Event of(int kind) {
  event::Event e;
  e.Kind = static_cast<event::Kind>(kind);
  return e;
}

TEST(EventWire, KindPayloadsAndOmissions) {
  struct Case {
    std::string name;
    event::Event e;
    std::string want;
  };
  // push_back copies the event, so a block may go on changing the same one for its next case
  // without touching the case already stored.
  std::vector<Case> cases;
  {
    // The kind decides whether the compaction object is written, not whether it holds data: the
    // same Trigger is dropped for 26 and appears once only Kind changes to kCompactionDone.
    event::Event e = of(26);
    e.Compaction.Trigger = "auto";
    cases.push_back({"compaction_progress carries no compaction", e, R"({"kind":"compaction_progress"})"});
    e.Kind = event::Kind::kCompactionDone;
    cases.push_back({"compaction_done does", e, R"({"kind":"compaction_done","compaction":{"trigger":"auto"}})"});
  }
  {
    // For this kind the text goes out twice, as "text" and again as "phase"; the event has no
    // separate phase set.
    event::Event e = of(24);
    e.Text = "verifying";
    cases.push_back({"phase from text", e, R"({"kind":"turn_phase","text":"verifying","phase":"verifying"})"});
  }
  // A notice carries its level even when it is 0, and 2 gives the same "info". The warn level is
  // covered in FullEvents.
  for (int level : {0, 2}) {
    event::Event e = of(7);
    e.Level = static_cast<event::Level>(level);
    cases.push_back({"notice level", e, R"({"kind":"notice","level":"info"})"});
  }
  // The workspace object is written in full with zeros, an empty list and empty strings when the
  // event has no payload, so a reader finds each key in place.
  cases.push_back(
      {"workspace without payload", of(23),
       R"({"kind":"workspace_changed","workspace":{"revisions":{"content":0,"tree":0,"workingTree":0,"gitMeta":0,"session":0},"changes":[],"allPaths":false,"source":"","watchState":""}})"});
  {
    // Empty question and option lists must come out as [] and not be omitted or null. An empty
    // header and a false multi, by contrast, are left out.
    event::Event e = of(10);
    e.Ask.ID = "q1";
    cases.push_back({"ask without questions", e, R"({"kind":"ask_request","ask":{"id":"q1","questions":[]}})"});
    e.Ask.Questions.push_back(
        event::AskQuestion{.ID = "a", .Header = "", .Prompt = "Pick", .Options = {}, .Multi = false});
    cases.push_back(
        {"question without options", e,
         R"({"kind":"ask_request","ask":{"id":"q1","questions":[{"id":"a","prompt":"Pick","options":[]}]}})"});
  }
  {
    event::Event e = of(2);
    e.MemoryCitations = {{"", "", 3, 4, "", "fact"}, {"", "", 0, 0, "keep me", ""}};
    cases.push_back({"citations", e, R"({"kind":"text","memoryCitations":[{"source":"","note":"keep me"}]})"});
  }
  {
    // A quote without usage adds nothing to the JSON, not even an empty object.
    event::Event e = of(6);
    e.CostQuote = std::make_shared<billing::CostQuote>();
    cases.push_back({"usage event without usage", e, R"({"kind":"usage"})"});
  }
  {
    // Zero counts and an empty path are left out of the bound, while readOnly is written even when
    // false. A windowed bound does not set the "truncated" flag.
    event::Event e = of(5);
    e.Tool.Name = "read_file";
    e.Tool.Bound.Kind = event::BoundKind::kWindowed;
    cases.push_back(
        {"windowed bound", e,
         R"({"kind":"tool_result","tool":{"name":"read_file","readOnly":false,"bound":{"kind":"windowed"}}})"});
  }
  {
    // The verdict "done" alone makes saysSomething true, with each list in the receipt empty.
    // Checkpoint turn 0 is a real value and is written; the turn_done error case below, which
    // never sets it, has no such key.
    event::Event e = of(11);
    auto receipt = std::make_shared<event::CompletionReceipt>();
    receipt->Verdict = "done";
    e.Receipt = receipt;
    e.CheckpointTurn = 0;
    cases.push_back({"done receipt says something", e,
                     R"({"kind":"turn_done","receipt":{"verdict":"done","saysSomething":true},"checkpointTurn":0})"});
  }
  {
    // An error reaches the wire only with turn_done. Switching the kind on the same event brings
    // "err" in and takes "level" out, since the level belongs to the notice.
    event::Event e = of(7);
    e.Err = Errorf("boom");
    cases.push_back({"an error off turn_done stays off the wire", e, R"({"kind":"notice","level":"info"})"});
    e.Kind = event::Kind::kTurnDone;
    cases.push_back({"turn_done err", e, R"({"kind":"turn_done","err":"boom"})"});
  }
  {
    // An unnamed kind does not make Marshal fail: it gives an empty kind, and the common text
    // fields still go out.
    event::Event e = of(29);
    e.Text = "t";
    e.Detail = "d";
    cases.push_back({"unknown kind", e, R"({"kind":"","text":"t","detail":"d"})"});
  }
  {
    // A form or view that is present but empty is written with null for its list, unlike the [] of
    // an ask. A reader of these two must accept null.
    event::Event e = of(19);
    auto p = std::make_shared<event::ExtensionSurfacePayload>();
    p->PluginID = "p";
    p->SurfaceID = "s";
    p->Kind = "form";
    p->Form = event::ExtensionFormView{};
    p->View = event::ExtensionViewSurface{};
    e.Extension = p;
    cases.push_back(
        {"empty form and view", e,
         R"({"kind":"extension_surface","extension":{"pluginId":"p","surfaceId":"s","kind":"form","form":{"fields":null},"view":{"body":null}}})"});
  }
  // EXPECT lets the loop go on after a mismatch, so one run shows each failing case.
  for (const auto& c : cases) EXPECT_EQ(wire(c.e), c.want) << c.name;
}

TEST(EventWire, SeqAndFrames) {
  // ToWire leaves the sequence at 0, which means no "seq" key; stamping 9 afterwards is what makes
  // it appear.
  Event w = ToWire(of(0));
  EXPECT_EQ(w.Seq, 0);
  w.Seq = 9;
  EXPECT_EQ(Marshal(w).value_or(""), R"({"kind":"turn_started","seq":9})");
  EXPECT_EQ(GapFrame(11), R"({"kind":"stream_gap","seq":11})");
  EXPECT_EQ(KindName(28), "graph_delta");
  // Negative numbers must give "" as well, and -1 is the value KindNumber has by default.
  EXPECT_EQ(KindName(-1), "");
}


// Every part of the wire filled in, as the page reads it today.
std::vector<std::pair<std::string, event::Event>> FullEvents() {
  using K = event::Kind;
  std::vector<std::pair<std::string, event::Event>> out;
  // Each fill starts from a fresh event, so no field leaks from one to the next. The name is the
  // key under which the expected JSON is looked up, so the two must match exactly.
  auto add = [&](std::string name, K kind, auto fill) {
    event::Event e;
    e.Kind = kind;
    fill(e);
    out.emplace_back(std::move(name), std::move(e));
  };
  add("notice", K::kNotice, [](event::Event& e) {
    e.Text = "t<";
    e.Detail = "d";
    e.Code = "c";
    e.Reasoning = "r";
    // Three citations go in and two come out: the blank one in the middle is dropped, and the last
    // is kept for its source, without its zero lines.
    e.MemoryCitations = {provider::MemoryCitation{"m1", "AGENTS.md", 1, 4, "n", "fact"},
                         provider::MemoryCitation{}, provider::MemoryCitation{"", "s", 0, 0, "", ""}};
    e.Level = event::Level::kWarn;
    e.Audience = "operator";
    e.ItemID = "i1";
  });
  add("tool", K::kToolResult, [](event::Event& e) {
    event::Tool& t = e.Tool;
    t.ID = "c1";
    t.Name = "bash";
    t.Args = R"({"command":"ls"})";
    t.ResolvedName = "shell";
    t.CapabilityID = "cap";
    t.Output = "out";
    t.Err = "err";
    t.ReadOnly = true;
    // The values are kind, lines, bytes, kept bytes and path, in wire order. A spilled bound
    // leaves the "truncated" flag out.
    t.Bound = {event::BoundKind::kSpilled, 3, 400, 100, "/tmp/spill"};
    t.DurationMs = 5;
    t.StartedAt = 10;
    t.EndedAt = 15;
    t.Partial = true;
    t.ArgChars = 16;
    t.Refreshed = true;
    t.ParentID = "p";
    t.AttemptID = "a";
    t.Diff = "@@";
    t.Added = 2;
    t.Removed = 1;
    t.Profile = std::make_shared<event::Profile>(event::Profile{"explore", 2, "m", "high"});
    auto x = std::make_shared<event::ShellExecution>();
    x->Kind = "shell";
    // Exit code 0 must be written, since it is a result and not a missing value; supportsAndAnd is
    // left unset and still goes out as false.
    x->ExitCode = 0;
    t.Execution = x;
  });
  // Of the three bound kinds used in these tests, only this one also puts "truncated":true on the
  // tool, ahead of the bound object.
  add("truncated tool", K::kToolDispatch, [](event::Event& e) {
    e.Tool.Name = "read";
    e.Tool.Bound.Kind = event::BoundKind::kTruncated;
  });
  // The "{}" between the reason and the flag has no counterpart in the expected JSON. The recovery
  // object uses snake_case keys, unlike the approval around it.
  add("approval", K::kApprovalRequest, [](event::Event& e) {
    e.Approval = {"a1", "bash", "rm x", "why", "{}", true, "recovery",
                  std::make_shared<event::RecoveryApproval>(event::RecoveryApproval{
                      "agent", "bash", "failed", "diag", "edit", "next", "kind", "because", "review", "before",
                      "after", true, "task"})};
  });
  // The second option has no description and the second question no header, so both keys are
  // missing there, while its empty options stay as [].
  add("ask", K::kAskRequest, [](event::Event& e) {
    e.Ask = {"q1", {event::AskQuestion{"a", "H", "Pick?", {{"One", "first"}, {"Two", ""}}, true},
                    event::AskQuestion{"b", "", "Other?", {}, false}}};
  });
  add("compaction", K::kCompactionDone, [](event::Event& e) {
    e.Compaction = {"auto", 4, "sum", 100, 40, 3, 1, true};
  });
  // saysSomething is not set here; it is worked out from the receipt when the event is written.
  add("turn done", K::kTurnDone, [](event::Event& e) {
    e.Err = Error::New("boom");
    e.Cancelled = true;
    e.Outcome = "failed";
    e.Readiness = std::make_shared<event::FinalReadiness>(event::FinalReadiness{2, {"tests"}});
    e.Receipt = std::make_shared<event::CompletionReceipt>(event::CompletionReceipt{
        "partial", {{"a.cc", true}}, {{"make", false, true, true}}, {{"tests", "none run"}}, {"risk"}, {"u"}});
    e.CheckpointTurn = 3;
  });
  add("retrying", K::kRetrying, [](event::Event& e) {
    e.RetryAttempt = 2;
    e.RetryMax = 5;
    e.RetryScope = "stream";
  });
  add("stream attempt", K::kStreamAttempt, [](event::Event& e) { e.StreamAttempt = {"s1", "discard", 2, 3, "cut"}; });
  // The suppressed count is 0 and is still written, so a reader can tell that none were
  // suppressed.
  add("completion", K::kCompletionSummary, [](event::Event& e) {
    e.Completion = std::make_shared<event::CompletionSummaryInfo>(
        event::CompletionSummaryInfo{"balanced", "partial", 3, 2, 1, 0, "warned", {"tests"}, {"c1"}});
  });
  add("guardian", K::kGuardianAssessment, [](event::Event& e) {
    e.Guardian.ID = "g";
    e.Guardian.Tool = "bash";
    e.Guardian.Subject = "rm";
    e.Guardian.Outcome = "deny";
    e.Guardian.RiskLevel = "high";
    e.Guardian.UserAuthorization = "none";
    e.Guardian.Rationale = "why";
    e.Guardian.DurationMs = 12;
  });
  // Unpriced: a quote carries the day it was made.
  add("guardian usage", K::kGuardianAssessment, [](event::Event& e) {
    // Tool and Subject stay unset to show that they are written as "", whereas an empty risk
    // level, authorization, rationale and duration are omitted.
    e.Guardian.ID = "g";
    e.Guardian.Outcome = "allow";
    provider::Usage u;
    // The counts agree with each other: 100 cache hits and 900 misses make the 1000 prompt tokens,
    // and 200 completion tokens bring the total to 1200.
    u.PromptTokens = 1000;
    u.CompletionTokens = 200;
    u.TotalTokens = 1200;
    u.CacheHitTokens = 100;
    u.CacheMissTokens = 900;
    u.ReasoningTokens = 5;
    e.Guardian.Usage = std::make_shared<provider::Usage>(u);
  });
  add("surface", K::kExtensionSurface, [](event::Event& e) {
    auto p = std::make_shared<event::ExtensionSurfacePayload>();
    p->PluginID = "p";
    p->SurfaceID = "s";
    p->SessionID = "s1";
    p->Generation = 2;
    p->Kind = "card";
    p->Status = event::ExtensionStatusView{"L", "D", "warn", 0.5};
    // A progress of 1.0 is written as 1, without a decimal part.
    p->Card = event::ExtensionCardView{"T", "**m**", "t", {{"k", "v"}}, 1.0, {{"open", "Open"}}};
    // A field's default is held as JSON text and embedded as a value, so {"x":1} arrives as an
    // object and not as a quoted string. The text {nope does not parse and is dropped, which
    // leaves the second field with its key alone.
    p->Form = event::ExtensionFormView{
        "F", "M", {event::ExtensionFormField{"k", "K", "select", {"a", "b"}, R"({"x":1})", true},
                   event::ExtensionFormField{"bad", "", "", {}, "{nope", false}}};
    p->Notification = event::ExtensionNotificationView{"N", "B", "info"};
    p->Panel = event::ExtensionPanelView{"P", "txt", {{"a", "b"}}, std::nullopt, {}};
    // The leaf is nested in the box to exercise the recursion into children. The box has no
    // progress, so only the leaf writes one.
    event::ExtensionViewNode leaf{"text", "v", "k", "l", "ok", 0.25, "act", {}};
    p->View = event::ExtensionViewSurface{"side", "top", {event::ExtensionViewNode{"box", "", "", "", "", {}, "", {leaf}}}};
    e.Extension = p;
  });
  // The plugin id, surface id and kind are written even when empty; session id and generation are
  // not.
  add("empty surface", K::kExtensionStatus, [](event::Event& e) {
    auto p = std::make_shared<event::ExtensionSurfacePayload>();
    p->Form = event::ExtensionFormView{};
    p->View = event::ExtensionViewSurface{};
    e.Extension = p;
  });
  return out;
}

TEST(EventWire, EveryPartIsWrittenAsThePageReadsIt) {
  const std::map<std::string, std::string> want = {
      {"notice", R"({"kind":"notice","text":"t\u003c","detail":"d","code":"c","reasoning":"r","memoryCitations":[{"id":"m1","source":"AGENTS.md","lineStart":1,"lineEnd":4,"note":"n","kind":"fact"},{"source":"s"}],"level":"warn","audience":"operator","itemId":"i1"})"},
      {"tool", R"({"kind":"tool_result","tool":{"id":"c1","name":"bash","args":"{\"command\":\"ls\"}","resolvedName":"shell","capabilityId":"cap","output":"out","err":"err","readOnly":true,"bound":{"kind":"spilled","lines":3,"bytes":400,"keptBytes":100,"path":"/tmp/spill"},"durationMs":5,"startedAt":10,"endedAt":15,"partial":true,"argChars":16,"refreshed":true,"parentId":"p","attemptId":"a","diff":"@@","added":2,"removed":1,"profile":{"name":"explore","count":2,"model":"m","effort":"high"},"execution":{"kind":"shell","supportsAndAnd":false,"exitCode":0}}})"},
      {"truncated tool", R"({"kind":"tool_dispatch","tool":{"name":"read","readOnly":false,"truncated":true,"bound":{"kind":"truncated"}}})"},
      {"approval", R"({"kind":"approval_request","approval":{"id":"a1","tool":"bash","subject":"rm x","reason":"why","fresh":true,"kind":"recovery","recovery":{"source_agent":"agent","failed_tool":"bash","failed_summary":"failed","diagnosis":"diag","next_tool":"edit","next_action":"next","change_kind":"kind","change_rationale":"because","review_rationale":"review","plan_before":"before","plan_after":"after","can_grant_task":true,"task_grant_scope":"task"}}})"},
      {"ask", R"({"kind":"ask_request","ask":{"id":"q1","questions":[{"id":"a","header":"H","prompt":"Pick?","options":[{"label":"One","description":"first"},{"label":"Two"}],"multi":true},{"id":"b","prompt":"Other?","options":[]}]}})"},
      {"compaction", R"({"kind":"compaction_done","compaction":{"trigger":"auto","messages":4,"summary":"sum","sourceTokens":100,"projectionTokens":40,"coverageRequired":3,"coverageMissing":1,"coverageRepaired":true}})"},
      {"turn done", R"({"kind":"turn_done","err":"boom","cancelled":true,"outcome":"failed","readiness":{"attempts":2,"missing":["tests"]},"receipt":{"verdict":"partial","changes":[{"path":"a.cc","reviewed":true}],"verifications":[{"command":"make","passed":false,"stale":true,"inconclusive":true}],"gaps":[{"kind":"tests","detail":"none run"}],"risks":["risk"],"unverified":["u"],"saysSomething":true},"checkpointTurn":3})"},
      {"retrying", R"({"kind":"retrying","retryAttempt":2,"retryMax":5,"retryScope":"stream"})"},
      {"stream attempt", R"({"kind":"stream_attempt","streamAttempt":{"id":"s1","action":"discard","attempt":2,"max":3,"reason":"cut"}})"},
      {"completion", R"({"kind":"completion_summary","completion":{"preset":"balanced","verdict":"partial","mutations":3,"checks_passed":2,"checks_failed":1,"checks_suppressed":0,"review":"warned","gap_kinds":["tests"],"criteria_rewritten":["c1"]}})"},
      {"guardian usage", R"({"kind":"guardian_assessment","guardian":{"id":"g","tool":"","subject":"","outcome":"allow","usage":{"promptTokens":1000,"completionTokens":200,"totalTokens":1200,"cacheHitTokens":100,"cacheMissTokens":900,"reasoningTokens":5}}})"},
      {"guardian", R"({"kind":"guardian_assessment","guardian":{"id":"g","tool":"bash","subject":"rm","outcome":"deny","risk_level":"high","user_authorization":"none","rationale":"why","duration_ms":12}})"},
      {"surface", R"({"kind":"extension_surface","extension":{"pluginId":"p","surfaceId":"s","sessionId":"s1","generation":2,"kind":"card","status":{"label":"L","detail":"D","severity":"warn","progress":0.5},"card":{"title":"T","markdown":"**m**","text":"t","fields":[{"key":"k","value":"v"}],"progress":1,"actions":[{"actionId":"open","label":"Open"}]},"form":{"title":"F","message":"M","fields":[{"key":"k","label":"K","kind":"select","options":["a","b"],"default":{"x":1},"required":true},{"key":"bad"}]},"notification":{"title":"N","body":"B","severity":"info"},"panel":{"title":"P","text":"txt","fields":[{"key":"a","value":"b"}]},"view":{"slot":"side","anchor":"top","body":[{"kind":"box","children":[{"kind":"text","value":"v","key":"k","label":"l","tone":"ok","progress":0.25,"actionId":"act"}]}]}}})"},
      {"empty surface", R"({"kind":"extension_status","extension":{"pluginId":"","surfaceId":"","kind":"","form":{"fields":null},"view":{"body":null}}})"},
  };
  // The events drive the loop, so a new one needs an entry of the same name in the map.
  for (const auto& [name, e] : FullEvents()) {
    // ASSERT stops here on a missing name, before at() would throw.
    ASSERT_TRUE(want.contains(name)) << name;
    EXPECT_EQ(wire(e), want.at(name)) << name;
  }
}

}  // namespace
}  // namespace qm::eventwire
