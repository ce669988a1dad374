#include "evidence/todo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/encode.h"

namespace qm::evidence {
namespace {

// ActiveForm and StepID stay empty, so a match against these items can come only from position or
// Content unless a test fills the others in.
std::vector<TodoItem> Todos(std::initializer_list<const char*> contents) {
  std::vector<TodoItem> out;
  for (const char* c : contents) out.push_back(TodoItem{.Content = c, .Status = "pending"});
  return out;
}

TEST(NormalizeStepText, FoldsWidthSpaceAndCase) {
  EXPECT_EQ(normalizeStepText("Step 2: Run tests"), "step2:runtests");
  // Full-width letters, digits, colon and the ideographic space.
  EXPECT_EQ(normalizeStepText("\xEF\xBC\xB3tep\xE3\x80\x80\xEF\xBC\x92\xEF\xBC\x9A"), "step2:");
  // The byte FF is not valid UTF-8 and comes out as U+FFFD instead of being dropped. The literal
  // is split because a hex escape would otherwise take the following "b" as one more digit.
  EXPECT_EQ(normalizeStepText("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ParseStepIndex, Forms) {
  EXPECT_EQ(parseStepIndex("2"), 2);
  EXPECT_EQ(parseStepIndex(" 2. "), 2);
  EXPECT_EQ(parseStepIndex("+3"), 3);
  EXPECT_EQ(parseStepIndex("-1"), -1);
  EXPECT_FALSE(parseStepIndex("Step 2"));
  EXPECT_FALSE(parseStepIndex(""));
  EXPECT_FALSE(parseStepIndex("2.."));
}

TEST(MatchTodoStep, Positions) {
  const auto todos = Todos({"Plan", "Build", "Test"});
  // The third form is the full-width digit U+FF12, which is a position only because matching
  // normalises the step before parsing it.
  for (const char* step : {"2", "2.", "\xEF\xBC\x92"}) {
    auto m = matchTodoStep(step, todos);
    EXPECT_TRUE(m.Found) << step;
    EXPECT_EQ(m.Index, 2) << step;
    EXPECT_EQ(m.Content, "Build");
  }
  // Both numbers fall outside 1 to 3, and no item has such text, so the later text stages find
  // nothing either.
  EXPECT_FALSE(matchTodoStep("4", todos).Found);
  EXPECT_FALSE(matchTodoStep("0", todos).Found);
  // "Step 2" is no position; it matches by text or not at all.
  auto byText = Todos({"a", "Step 2"});
  // The hit comes from equal text in the second item, not from the digit.
  EXPECT_EQ(matchTodoStep("Step 2", byText).Index, 2);
}

TEST(MatchTodoStep, StepIDComesFirst) {
  auto todos = Todos({"a", "b", "c", "d", "e"});
  // The fifth item takes the id "2", so an answer of 2 would mean that the position was tried
  // first.
  todos[4].StepID = "2";
  auto m = matchTodoStep("2", todos);
  EXPECT_EQ(m.Index, 5);
  EXPECT_EQ(m.StepID, "2");
  EXPECT_EQ(matchTodoStep(" 2 ", todos).Index, 5);
}

TEST(MatchTodoStep, EqualTextBeforeContainment) {
  // "runtests" is also inside "runtestsagain"; the equal item must win before containment sees two
  // candidates.
  auto m = matchTodoStep("run  TESTS", Todos({"Run tests", "Run tests again"}));
  EXPECT_EQ(m.Index, 1);

  const auto parser = Todos({"Update parser module", "Update parser module tests"});
  // "updateparser" is contained in both items, so the result is ambiguous and nothing is found.
  EXPECT_FALSE(matchTodoStep("Update parser", parser).Found);
  EXPECT_EQ(matchTodoStep("Update parser module", parser).Index, 1);

  // Three characters are below the minimum of 6 for containment. The next case shows the other
  // direction, where the item's text lies inside the step's.
  EXPECT_FALSE(matchTodoStep("fix", Todos({"fix the parser"})).Found);
  EXPECT_EQ(matchTodoStep("fix the parser bug now", Todos({"other", "fix the parser"})).Index, 2);

  auto active = Todos({"x"});
  active[0].ActiveForm = "Writing the docs";
  EXPECT_EQ(matchTodoStep("writing the docs", active).Index, 1);
  EXPECT_FALSE(matchTodoStep("", active).Found);
}

TEST(MatchTodoStep, NotFoundIsEmpty) { EXPECT_EQ(matchTodoStep("nothing like it", Todos({"a"})), TodoStepMatch{}); }

// Items a and c share their words but not their ids, so they differ; d has no id and equals both
// by words.
TEST(TodoIdentity, StepIDsDecideWhenBothPresent) {
  TodoItem a{.Content = "Write tests", .StepID = "s1"};
  TodoItem b{.Content = "Something else", .StepID = "s1"};
  TodoItem c{.Content = "Write tests", .StepID = "s2"};
  TodoItem d{.Content = "write  TESTS"};
  EXPECT_TRUE(sameTodoIdentity(a, b));
  EXPECT_FALSE(sameTodoIdentity(a, c));
  EXPECT_TRUE(sameTodoIdentity(a, d));
  EXPECT_TRUE(sameTodoIdentity(d, c));
  TodoItem e{.Content = "x", .ActiveForm = "Writing tests"};
  TodoItem f{.Content = "y", .ActiveForm = "writing tests"};
  EXPECT_TRUE(sameTodoIdentity(e, f));
}

// "wider" adds a word, which breaks equality but keeps containment. "deploy" is long enough to be
// compared, yet it occurs in neither text.
TEST(TodoIdentity, MatchAndRelation) {
  TodoItem item{.Content = "Update parser module", .ActiveForm = "Updating"};
  TodoStepMatch same{.Found = true, .Index = 1, .Content = "update parser MODULE"};
  TodoStepMatch wider{.Found = true, .Index = 1, .Content = "Update parser module tests"};
  TodoStepMatch other{.Found = true, .Index = 1, .Content = "Deploy"};
  EXPECT_TRUE(sameTodoMatch(item, same));
  EXPECT_FALSE(sameTodoMatch(item, wider));
  EXPECT_TRUE(todoContentRelates(item, wider));
  EXPECT_FALSE(todoContentRelates(item, other));
}

// Checks that a zero Level and empty optional texts leave no key behind, and that a full item
// survives the round trip unchanged.
TEST(TodoItemJSON, RoundTripAndOmission) {
  TodoItem plain{.Content = "a", .Status = "pending"};
  EXPECT_EQ(*json::Encode(ToJSON(plain)), R"({"content":"a","status":"pending"})");
  TodoItem full{.Content = "a", .Status = "completed", .ActiveForm = "A-ing", .Level = 1, .StepID = "s1"};
  EXPECT_EQ(*json::Encode(ToJSON(full)),
            R"({"content":"a","status":"completed","activeForm":"A-ing","level":1,"step_id":"s1"})");
  auto back = TodoItemFromJSON(ToJSON(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(TodoItemJSON, DecodingRules) {
  auto items = TodoItemsFromJSON(R"([{"CONTENT":"x","Status":"pending","extra":1}, null])");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Content, "x");
  EXPECT_EQ((*items)[0].Status, "pending");
  // A null element is kept as an empty item, not skipped, so later items keep their positions.
  EXPECT_EQ((*items)[1], TodoItem{});
  EXPECT_FALSE(TodoItemsFromJSON(R"([{"content":1}])"));
  EXPECT_FALSE(TodoItemsFromJSON(R"([{"level":1.5}])"));
  EXPECT_FALSE(TodoItemsFromJSON(R"([{"level":"1"}])"));
  EXPECT_FALSE(TodoItemsFromJSON(R"({"content":"x"})"));
}

TEST(TodoStepMatchJSON, AllKeysWritten) {
  EXPECT_EQ(*json::Encode(ToJSON(TodoStepMatch{})),
            R"({"Found":false,"Index":0,"Content":"","Status":"","ActiveForm":"","StepID":""})");
}

}  // namespace
}  // namespace qm::evidence
