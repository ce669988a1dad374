// The [agent] table: the system prompt, sampling, compaction, delegation and
// sub-agent limits.
#include <fmt/format.h>

#include "config/render/render_internal.h"
#include "text/strings.h"

namespace qm::config {
// Writes the agent settings as lines under one [agent] header, giving most unset keys a commented
// example. renderAgentTable opens the table and calls renderAgentDelegation partway through; the
// latter writes no header, so it must run while [agent] is still the latest one. What counts as
// set varies by key: non-empty, above zero, non-zero, or different from the defaults passed in as
// d. Maps and lists are kept inline so that no sub-table header cuts the run of keys short.
void renderAgentDelegation(std::string& out, const Config& c) {
  const AgentConfig& a = c.Agent;
  out += a.PlannerModel.empty()
             ? "# planner_model = \"deepseek-pro\"   # optional: enable two-model collaboration\n"
             : "planner_model = " + tomlQuote(a.PlannerModel) + "   # low-frequency planner (two-model collaboration)\n";
  out += a.SubagentModel.empty()
             ? "# subagent_model = \"deepseek-pro\"   # optional default for runAs=subagent skills\n"
             : "subagent_model = " + tomlQuote(a.SubagentModel) + "   # default model for runAs=subagent skills\n";
  // An inline table is needed here: after an [agent.subagent_models] header, the keys that follow
  // would belong to that table instead of [agent]. One entry, review with m1, gives { review =
  // "m1" }.
  out += a.SubagentModels.empty()
             ? "# subagent_models = { review = \"deepseek-pro\", security_review = \"deepseek-pro\" }   # per-skill "
               "overrides\n"
             : "subagent_models = " + renderStringMap(a.SubagentModels) + "   # per-skill overrides\n";
  out += a.VisionModel.empty()
             ? "# vision_model = \"kimi/kimi-k2-vision\"   # optional: reads images a text-only main model cannot\n"
             : "vision_model = " + tomlQuote(a.VisionModel) + "   # reads images a text-only main model cannot\n";
  out += a.GuardianModel.empty()
             ? "# guardian_model = \"deepseek-pro\"   # optional: independent reviewer for risky calls\n"
             : "guardian_model = " + tomlQuote(a.GuardianModel) + "   # independent reviewer for this turn's risky calls\n";
  // Zero stands for unset, so an explicit temperature of 0 is saved only as the commented example.
  out += a.GuardianTemperature != 0
             ? "guardian_temperature = " + formatFloat(a.GuardianTemperature) +
                   "   # the reviewer's own sampling temperature\n"
             : "# guardian_temperature = 0.0   # the reviewer's own sampling temperature\n";
  out += a.TriageModel.empty()
             ? "# triage_model = \"deepseek-flash\"   # small classifications; point it somewhere cheap\n"
             : "triage_model = " + tomlQuote(a.TriageModel) + "   # small classifications; falls back to subagent, then main\n";
  // Formatted as a float, so a budget of 2 is written 2.0. Zero and negative budgets fall back to
  // the example.
  out += a.TaskCostBudget > 0
             ? "task_cost_budget = " + formatFloat(a.TaskCostBudget) +
                   "   # a task lands on one summary once it spends this much\n"
             : "# task_cost_budget = 0.50   # a task lands on one summary once it spends this much\n";
  // Non-zero is the test here, not above zero as for the cost budget, so a negative number of
  // minutes is written live and survives a save.
  out += a.TaskTimeBudgetMinutes != 0
             ? "task_time_budget_minutes = " + formatFloat(a.TaskTimeBudgetMinutes) +
                   "   # the same landing, measured in wall clock\n"
             : "# task_time_budget_minutes = 10   # the same landing, measured in wall clock\n";
  out += a.GoalTokenBudget > 0
             ? fmt::format("goal_token_budget = {}   # what a /goal loop may spend before it stops\n", a.GoalTokenBudget)
             : "# goal_token_budget = 200000   # what a /goal loop may spend before it stops\n";
  // Written only when set: the defaults (50 and 100) need no line.
  if (a.MaxGoalContinuations > 0) {
    out += fmt::format("max_goal_continuations = {}   # turns a /goal runs by itself before it pauses\n",
                       a.MaxGoalContinuations);
  }
  // With no example in the other case, a limit of zero or less leaves no trace in the output.
  if (a.MaxGoalTurnRequests > 0) {
    out += fmt::format("max_goal_turn_requests = {}   # model requests one /goal turn may make\n",
                       a.MaxGoalTurnRequests);
  }
}

// c is the configuration to write and d the defaults it is compared with. The scope affects only
// the system prompt; the other lines are the same for every scope.
void renderAgentTable(std::string& out, const Config& c, const Config& d, std::string_view scope) {
  const AgentConfig& a = c.Agent;
  const AgentConfig& da = d.Agent;
  out += "[agent]\n";
  // Full scope always writes the prompt, even when it is blank or equal to the default. In the
  // other scopes it must be non-blank and changed, so an untouched prompt is not frozen into the
  // file and can follow the built-in one.
  const bool promptLive = scope == "full" || (!renderBlank(a.SystemPrompt) && a.SystemPrompt != da.SystemPrompt);
  if (promptLive) {
    // TOML drops a line break directly after the opening quotes, so the body can start on its own
    // line. The closing quotes follow the body at once, so no line break is added: the prompt Hi
    // is written as """, then Hi""" and reads back as Hi.
    out += "system_prompt = \"\"\"\n" + tomlMultilineBody(a.SystemPrompt) + "\"\"\"\n";
  } else {
    out += "# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version\n";
  }
  out += a.SystemPromptFile.empty()
             ? "# system_prompt_file = \"prompts/system.md\"   # project paths stay in <workspace>; user paths may fall "
               "back to <quillmot home>\n"
             : "system_prompt_file = " + tomlQuote(a.SystemPromptFile) + "\n";
  // Written in every case, so a temperature of 0 is stored as 0.0, unlike the reviewer
  // temperatures, where 0 means unset.
  out += "temperature       = " + formatFloat(a.Temperature) + "\n";
  // The blank test only picks the branch; a model name with spaces around it is written untrimmed.
  out += renderBlank(a.RecoveryModel)
             ? "# recovery_model = \"deepseek-pro\"   # optional; falls back to guardian then main model\n"
             : "recovery_model = " + tomlQuote(a.RecoveryModel) +
                   "   # optional independent reviewer for low-risk automatic recovery\n";
  if (a.RecoveryTemperature != 0) {
    out += "recovery_temperature = " + formatFloat(a.RecoveryTemperature) + "   # the recovery reviewer's sampling temperature\n";
  }
  // The normalized form is compared and written, so the file may hold a different spelling from
  // the one in the configuration. The value auto needs no live line.
  if (const std::string lang = NormalizeReasoningLanguage(a.ReasoningLanguage); lang != "auto") {
    out += "reasoning_language = " + tomlQuote(lang) + "   # visible reasoning language: auto|zh|en\n";
  } else {
    out += "# reasoning_language = \"zh\"   # visible reasoning language: auto|zh|en\n";
  }
  out += "compact_ratio       = " + formatFloat(a.CompactRatio) +
         "   # sole auto trigger, any fraction of the window; presets 0.70/0.80/0.85 (default 0.85)\n";
  // Keep is optional, and a set but empty list is written as [], which is not the same as unset.
  // The parentheses let both branches share the hint.
  out += (a.Keep ? "keep                = " + renderStringArray(*a.Keep)
                 : std::string("# keep                = [\"errors\"]")) +
         "   # compaction keep policy: errors, user_marked\n";
  // A positive count is written live; zero or less leaves the example, which sets nothing.
  out += a.UserTurnKeepTokens > 0
             ? fmt::format("user_turn_keep_tokens = {}   # your own turns kept verbatim through a fold\n",
                           a.UserTurnKeepTokens)
             : "# user_turn_keep_tokens = 8192   # your own turns kept verbatim through a fold; unset = 5% of the "
               "window\n";
  out += a.FirstTurnPinTokens > 0
             ? fmt::format("first_turn_pin_tokens = {}   # first turn pinned verbatim into the cached prefix\n",
                           a.FirstTurnPinTokens)
             : "# first_turn_pin_tokens = 1500   # first turn pinned verbatim into the cached prefix; it is paid for "
               "every request\n";
  // Same rule for a ratio, with formatFloat keeping it a TOML float: 0.5 is written 0.5 and 1 as
  // 1.0.
  out += a.CheckpointCeilingRatio > 0
             ? "checkpoint_ceiling_ratio = " + formatFloat(a.CheckpointCeilingRatio) +
                   "   # how small a fold's result must be to be accepted\n"
             : "# checkpoint_ceiling_ratio = 0.50   # how small a fold's result must be to be accepted\n";
  out += a.RecentKeep > 0
             ? fmt::format("recent_keep         = {}   # minimum recent messages kept verbatim\n", a.RecentKeep)
             : "# recent_keep         = 2   # minimum recent messages kept verbatim\n";
  out += (a.PlanModeReadOnlyCommands.empty()
              ? std::string("# plan_mode_read_only_commands = [\"gh issue view\"]")
              : "plan_mode_read_only_commands = " + renderStringArray(a.PlanModeReadOnlyCommands)) +
         "   # legacy compatibility only; Plan bash uses Permissions\n";
  // Called here to place the delegation keys among the others. Moving it after the end of this
  // table would put them under another header.
  renderAgentDelegation(out, c);
  out += a.SubagentEffort.empty()
             ? "# subagent_effort = \"high\"   # optional default effort for subagents\n"
             : "subagent_effort = " + tomlQuote(a.SubagentEffort) + "   # default effort for subagent entry points\n";
  out += a.SubagentEfforts.empty()
             ? "# subagent_efforts = { review = \"max\", task = \"high\" }   # per-tool/skill effort overrides\n"
             : "subagent_efforts = " + renderStringMap(a.SubagentEfforts) + "   # per-tool/skill effort overrides\n";
  // Compared with the default rather than with zero, so a deliberate 0 is written whenever the
  // default is something else. The two limits below follow the same rule.
  out += a.MaxSubagentDepth == da.MaxSubagentDepth
             ? "# max_subagent_depth = 2   # nested subagent delegation depth; set 1 to disable nested delegation\n"
             : fmt::format(
                   "max_subagent_depth = {}   # nested subagent delegation depth; 1 restores the old single-layer "
                   "boundary\n",
                   a.MaxSubagentDepth);
  out += a.MaxSubagentConcurrency == da.MaxSubagentConcurrency
             ? "# max_subagent_concurrency = 6   # session-wide sub-agent concurrency (task/fleet/skills)\n"
             : fmt::format("max_subagent_concurrency = {}   # session-wide sub-agent concurrency (task/fleet/skills)\n",
                           a.MaxSubagentConcurrency);
  out += a.MaxParallelWriters == da.MaxParallelWriters
             ? "# max_parallel_writers = 3   # concurrent writers with non-overlapping write_paths\n"
             : fmt::format("max_parallel_writers = {}   # concurrent writers with non-overlapping write_paths\n",
                           a.MaxParallelWriters);
  // An empty style gives the example, so clearing the setting removes the live line on the next
  // save.
  out += a.OutputStyle.empty()
             ? "# output_style = \"explanatory\"   # explanatory | learning | concise | custom; empty = default\n"
             : "output_style = " + tomlQuote(a.OutputStyle) + "   # persona/tone folded into the prompt\n";
  // Loaded settings without a line of their own: kept live while they
  // differ from the defaults, so a whole-file save drops none of them.
  if (a.AutoPlan != da.AutoPlan) out += "auto_plan = " + tomlQuote(a.AutoPlan) + "\n";
  if (a.AutoPlanClassifier != da.AutoPlanClassifier) {
    out += "auto_plan_classifier = " + tomlQuote(a.AutoPlanClassifier) + "\n";
  }
  // Ends the table with a blank line; a new [agent] key has to be added above it, before the next
  // writer opens its own table.
  out += "\n";
}

}  // namespace qm::config
