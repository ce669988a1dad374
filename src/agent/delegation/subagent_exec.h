// One child agent run to the end of its turn: the child's context (no goal
// recording, memory queue, background jobs or scratch folders of the
// parent), its composed input, the review-report contract of review
// children, the child's evidence merged into the parent's, and its answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/subagent/answers.h"
#include "agent/subagent/write_claims.h"
#include "base/context.h"

namespace qm::agent {

// The claim of the writing child running in the context.
Context WithSubagentWriteClaim(const Context& ctx, subagent::WritePathSet claim);
subagent::WritePathSet SubagentWriteClaim(const Context& ctx);
// The answers of the tasks this run depends on.
Context WithUpstreamResults(const Context& ctx, std::vector<subagent::UpstreamResult> results);
std::vector<subagent::UpstreamResult> UpstreamResults(const Context& ctx);
// The upstream note of the run, within 8192 bytes.
std::string upstreamNote(const Context& ctx);

// The workspace block a child reads before its task; empty for a blank root.
std::string subagentWorkspaceContext(std::string_view workspace_root);
extern const std::string_view kSubagentCompletionContract;
extern const std::string_view kSubagentStartNotice;

// The context the child's tool schemas are taken in: no goal recorder, no
// memory queue, no jobs, the call's plan mode.
Context childToolIdentityContext(const Context& ctx);

// The writing child: its answer behind the adjudicated report and host receipts.
Result<std::string> RunSubAgentWithSession(const Context& ctx, provider::ProviderPtr provider,
                                           std::shared_ptr<tool::Registry> registry, SessionPtr session,
                                           std::string_view input, Options options, event::SinkPtr sink);
// The same with read-only execution over the strictly read-only tools.
Result<std::string> RunReadOnlySubAgentWithSession(const Context& ctx, provider::ProviderPtr provider,
                                                   std::shared_ptr<tool::Registry> registry, SessionPtr session,
                                                   std::string_view input, Options options, event::SinkPtr sink);

std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* registry);
// The newest non-blank assistant content; empty without one.
std::string latestAssistantAnswer(const SessionPtr& session);
// Only the system message so far.
bool isFreshSubagentSession(const SessionPtr& session);
// "; transcript dumped to <path>", or empty when nothing could be written.
std::string dumpFailedSubagentSession(std::string_view archive_dir, std::string_view review_kind,
                                      const SessionPtr& session);
void mergeChildEvidence(const Context& ctx, const Agent* child);

}  // namespace qm::agent
