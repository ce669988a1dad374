#include "eventwire/eventwire.h"

#include <gtest/gtest.h>

#include "billing/quote.h"

namespace qm::eventwire {
namespace {

std::string wire(const event::Event& e) {
  auto s = Marshal(ToWire(e));
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or("");
}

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
  std::vector<Case> cases;
  {
    event::Event e = of(26);
    e.Compaction.Trigger = "auto";
    cases.push_back({"compaction_progress carries no compaction", e, R"({"kind":"compaction_progress"})"});
    e.Kind = event::Kind::kCompactionDone;
    cases.push_back({"compaction_done does", e, R"({"kind":"compaction_done","compaction":{"trigger":"auto"}})"});
  }
  {
    event::Event e = of(24);
    e.Text = "verifying";
    cases.push_back({"phase from text", e, R"({"kind":"turn_phase","text":"verifying","phase":"verifying"})"});
  }
  for (int level : {0, 2}) {
    event::Event e = of(7);
    e.Level = static_cast<event::Level>(level);
    cases.push_back({"notice level", e, R"({"kind":"notice","level":"info"})"});
  }
  cases.push_back(
      {"workspace without payload", of(23),
       R"({"kind":"workspace_changed","workspace":{"revisions":{"content":0,"tree":0,"workingTree":0,"gitMeta":0,"session":0},"changes":[],"allPaths":false,"source":"","watchState":""}})"});
  {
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
    event::Event e = of(6);
    e.CostQuote = std::make_shared<billing::CostQuote>();
    cases.push_back({"usage event without usage", e, R"({"kind":"usage"})"});
  }
  {
    event::Event e = of(5);
    e.Tool.Name = "read_file";
    e.Tool.Bound.Kind = event::BoundKind::kWindowed;
    cases.push_back(
        {"windowed bound", e,
         R"({"kind":"tool_result","tool":{"name":"read_file","readOnly":false,"bound":{"kind":"windowed"}}})"});
  }
  {
    event::Event e = of(11);
    auto receipt = std::make_shared<event::CompletionReceipt>();
    receipt->Verdict = "done";
    e.Receipt = receipt;
    e.CheckpointTurn = 0;
    cases.push_back({"done receipt says something", e,
                     R"({"kind":"turn_done","receipt":{"verdict":"done","saysSomething":true},"checkpointTurn":0})"});
  }
  {
    event::Event e = of(7);
    e.Err = Errorf("boom");
    cases.push_back({"an error off turn_done stays off the wire", e, R"({"kind":"notice","level":"info"})"});
    e.Kind = event::Kind::kTurnDone;
    cases.push_back({"turn_done err", e, R"({"kind":"turn_done","err":"boom"})"});
  }
  {
    event::Event e = of(29);
    e.Text = "t";
    e.Detail = "d";
    cases.push_back({"unknown kind", e, R"({"kind":"","text":"t","detail":"d"})"});
  }
  {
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
  for (const auto& c : cases) EXPECT_EQ(wire(c.e), c.want) << c.name;
}

TEST(EventWire, SeqAndFrames) {
  Event w = ToWire(of(0));
  EXPECT_EQ(w.Seq, 0);
  w.Seq = 9;
  EXPECT_EQ(Marshal(w).value_or(""), R"({"kind":"turn_started","seq":9})");
  EXPECT_EQ(GapFrame(11), R"({"kind":"stream_gap","seq":11})");
  EXPECT_EQ(KindName(28), "graph_delta");
  EXPECT_EQ(KindName(-1), "");
}

}  // namespace
}  // namespace qm::eventwire
