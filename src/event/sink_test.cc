/*
 * Checks the sink contract: events are passed by value, audits reach a sink that has the
 * capability, and they vanish quietly where it is missing. Forwarding stands for a decorator and
 * Consumer for the bottom of a chain, with public counters that the tests read afterwards.
 */
#include "event/sink.h"

#include <gtest/gtest.h>

namespace qm::event {
namespace {

// A decorator that forwards everything, as every decorator must.
class Forwarding : public Sink, public AuditForwarder {
 public:
  explicit Forwarding(SinkPtr inner) : AuditForwarder(inner) {}
  // Events and audits leave through the same Inner, so both take one path down the chain.
  void Emit(Event e) override { Inner->Emit(std::move(e)); }
};

// Consumes two kinds of audit and counts them.
class Consumer : public Sink, public TurnCompletionSink, public WorkspaceMutationSink, public ReadinessAuditSink {
 public:
  void Emit(Event) override { ++events; }
  void RecordTurnCompletion() override { ++turns; }
  // Keeps the received copy, which lets a test change it and see whether the sender's mutation is
  // touched.
  void RecordWorkspaceMutation(WorkspaceMutation m) override { mutations.push_back(std::move(m)); }
  void RecordReadinessAudit(const evidence::ReadinessAudit& a) override { readiness.push_back(a); }
  int events = 0;
  int turns = 0;
  std::vector<WorkspaceMutation> mutations;
  std::vector<evidence::ReadinessAudit> readiness;
};

TEST(SinkTest, FuncSinkGetsItsOwnCopy) {
  Event seen;
  FuncSink sink([&](Event e) {
    e.Text += " changed";
    seen = e;
  });
  Event e;
  e.Kind = Kind::kNotice;
  e.Text = "hello";
  sink.Emit(e);
  EXPECT_EQ(e.Text, "hello");
  EXPECT_EQ(seen.Text, "hello changed");
  FuncSink().Emit(e);  // no function: dropped
}

// Covers a null raw pointer, an empty SinkPtr and two sinks without capabilities; passing means
// that none of the calls crashes.
TEST(SinkTest, AuditsWithoutCapabilityAreDropped) {
  RecordTurnCompletion(static_cast<Sink*>(nullptr));
  RecordTurnCompletion(SinkPtr());
  RecordTurnCompletion(NopSink());
  RecordTurnCompletion(std::make_shared<FuncSink>([](Event) {}));
  RecordWorkspaceMutation(NopSink(), WorkspaceMutation{});
  EXPECT_NE(NopSink(), nullptr);
  NopSink()->Emit(Event{});
}

TEST(SinkTest, AuditsCrossThreeForwardersExactlyOnce) {
  auto consumer = std::make_shared<Consumer>();
  // Each forwarder has every capability, so the lookup succeeds at all three and only the consumer
  // decides what is kept. A link that forwarded twice would show up as a count above 1.
  SinkPtr chain = std::make_shared<Forwarding>(std::make_shared<Forwarding>(std::make_shared<Forwarding>(consumer)));

  evidence::ReadinessAudit ready;
  ready.Result = "missing_checks";
  ready.MissingVerification = 2;
  RecordReadinessAudit(chain, ready);
  RecordTurnCompletion(chain);
  // Audits the consumer lacks end at the bottom without effect.
  RecordRunBudget(chain, RunBudgetSample{});
  RecordMemoryRecall(chain, MemoryRecallAudit{});
  chain->Emit(Event{});

  ASSERT_EQ(consumer->readiness.size(), 1u);
  EXPECT_EQ(consumer->readiness[0], ready);
  EXPECT_EQ(consumer->turns, 1);
  EXPECT_EQ(consumer->events, 1);
}

TEST(SinkTest, WorkspaceMutationPathsAreAFreshList) {
  auto consumer = std::make_shared<Consumer>();
  WorkspaceMutation m;
  m.ToolID = "c1";
  m.Paths = {"a.txt"};
  m.Content = true;
  RecordWorkspaceMutation(std::make_shared<Forwarding>(consumer), m);
  ASSERT_EQ(consumer->mutations.size(), 1u);
  // Changes the receiver's list; the sender's m must still hold just a.txt, although the mutation
  // went through a forwarder.
  consumer->mutations[0].Paths.push_back("b.txt");
  EXPECT_EQ(m.Paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(consumer->mutations[0].ToolID, "c1");
  EXPECT_TRUE(consumer->mutations[0].Content);
}

}  // namespace
}  // namespace qm::event
