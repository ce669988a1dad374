// The summary fold: which run of older messages is foldable, which of its
// messages stay verbatim, how the run reads as plain text, and the
// summariser call on the agent's own provider.
#include "agent/context/fold.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/context/standing_blocks.h"
#include "agent/context/summary_fold.h"
#include "json/decode.h"
#include "provider/send.h"
#include "text/strings.h"

namespace qm::agent {

// Splits a message list into a pinned head, a foldable middle and a recent tail, marks the
// messages of a region that must stay verbatim, and has a model condense messages into a briefing.
// planCompaction sets the two bounds from the window's budgets; keepIndexes applies the keep
// policy and the user-turn budget, then widens kept tool results to whole call groups.
// summarizeRefs renders messages to plain text, streams one provider request and returns summary,
// usage and error together. Throughout, a tool result should stay on the same side as the
// assistant message that called it. Planning and marking are const and change no messages;
// progress, usage and notices leave through the host's events.
const Error kSummarizerOutputTruncated = Error::Sentinel("summarizer output truncated");

// Sent as the system message by summarizeRefs, which appends a non-blank focus after the last
// rule. The claim that user turns are kept verbatim mirrors keepUserTurns, so a change to that
// retention needs a matching change here.
const std::string_view kSummarizerSystemPrompt =
    "You are compacting the earlier part of a coding agent's conversation to save context.\n"
    "The agent keeps your summary alongside the user's own turns (kept verbatim) and the recent tail; your job is to "
    "fold the assistant/tool work into a briefing it can resume from.\n"
    "Write under these exact headings, omitting a heading only if it has no content:\n"
    "\n"
    "## Standing facts & constraints\n"
    "Everything the user stated that still governs the work — names, paths, IDs, versions, tokens, preferences, and "
    "hard \"never do X\" rules — in their own words. Be exhaustive; this is the durable contract, so prefer over- to "
    "under-including.\n"
    "\n"
    "## Goal\n"
    "The user's request and intent.\n"
    "\n"
    "## Decisions & rationale\n"
    "Key choices made so far and why — so they are not re-litigated or reversed.\n"
    "\n"
    "## Files & code\n"
    "Files read or modified, with the specific facts that matter: signatures, line locations, data shapes, and exact "
    "edits applied. Be concrete; this is what lets the agent act without re-reading everything.\n"
    "\n"
    "## Commands & outcomes\n"
    "Commands run (builds, tests, git) and their relevant results — what passed, what failed, and the error text "
    "that matters.\n"
    "\n"
    "## Errors & fixes\n"
    "Problems hit and how they were resolved (or not), so the same dead ends are not repeated.\n"
    "\n"
    "## Pending & next step\n"
    "What is still in progress or unstarted, and the single most concrete next action to take.\n"
    "\n"
    "Rules: be terse — bullet points and fragments, not prose. Preserve identifiers, paths, and numbers exactly. Do "
    "NOT invent anything not present in the messages; if something is unknown, leave it out rather than guessing.";

namespace {

// Bounds the whole summariser call, from opening the stream to its last chunk, not the wait for a
// single chunk.
constexpr Duration kSummarizerTimeout = std::chrono::seconds(90);
constexpr int64_t kSummaryMaxOutput = 16384;

// Matches after trimming and lowercasing the content alone, so the prefixes passed in must already
// be lower case.
bool startsWithFolded(std::string_view content, std::initializer_list<std::string_view> prefixes) {
  std::string lower = text::ToLower(text::TrimSpace(content));
  for (std::string_view p : prefixes) {
    if (std::string_view(lower).starts_with(p)) return true;
  }
  return false;
}

bool hasCallID(const provider::Message& assistant, std::string_view id) {
  for (const auto& c : assistant.ToolCalls) {
    if (c.ID == id) return true;
  }
  return false;
}

}  // namespace

// Size in bytes, not characters, of what a message adds to the prompt: its content plus the name
// and arguments of its tool calls. A local-only message counts as 0, so it uses no tail budget.
int64_t msgChars(const provider::Message& m) {
  if (m.LocalOnly) return 0;
  int64_t n = static_cast<int64_t>(m.Content.size());
  for (const auto& c : m.ToolCalls) n += static_cast<int64_t>(c.Name.size() + c.Arguments.size());
  return n;
}

// Uses a flat quarter token per byte, rounded down, in place of the window's tokPerChar ratio, so
// 4001 bytes give 1000 and 3 bytes give 0. Pinning and user-turn retention therefore do not shift
// when that ratio does.
int64_t fixedTokenEstimate(const provider::Message& m) {
  return static_cast<int64_t>(static_cast<double>(msgChars(m)) * 0.25);
}

// Walks back from the newest message and returns the index where the tail begins, or the message
// count when nothing is taken. The newest least_recent messages are taken whatever they cost; past
// that, the first one that would exceed the budget ends the walk. With a budget of 100,
// least_recent 2 and costs of 80, 60 and 10 from the newest back, the tail is the last two
// messages at 140 tokens. The loop itself stops short of index pinned.
int tailStart(const std::vector<provider::Message>& messages, int pinned, int64_t budget, int least_recent,
              double tokens_per_char) {
  const int count = static_cast<int>(messages.size());
  int start = count;
  int taken = 0;
  int64_t sum = 0;
  for (int i = count - 1; i > pinned; --i) {
    int64_t t = static_cast<int64_t>(static_cast<double>(msgChars(messages[static_cast<size_t>(i)])) * tokens_per_char);
    if (taken >= least_recent && sum + t > budget) break;
    sum += t;
    ++taken;
    start = i;
  }
  while (start > pinned && start < count && messages[static_cast<size_t>(start)].Role == "tool") --start;
  // By now a start that fell on tool results has been moved back to the message before them, even
  // past the budget, since results at the head of the tail would be cut off from their call.
  return start;
}

// A failed execution record is enough, but its absence or success does not settle the matter: the
// text prefix is still tried. "  Error: no such file" matches, while "Errors: 2" does not because
// the colon is part of the prefix.
bool isErrorMessage(const provider::Message& m) {
  if (m.Role != "tool") return false;
  if (m.ToolExecution && failedExecution(*m.ToolExecution)) return true;
  return startsWithFolded(m.Content, {"error:", "blocked:"});
}

bool isUserMarked(const provider::Message& m) {
  return m.Role == "user" && startsWithFolded(m.Content, {"[[keep]]", "[keep]", "<keep>", "<!-- keep -->"});
}

bool shouldKeepMessage(KeepPolicy policy, const provider::Message& m) {
  return ((policy & kKeepErrors) && isErrorMessage(m)) || ((policy & kKeepUserMarked) && isUserMarked(m));
}

// Keeps an assistant message together with its answers, which must follow it directly: the scan
// ends at the first message that is not a tool result. Does nothing for an index out of range or a
// message without tool calls. keep must be at least as long as messages.
void keepToolCallGroup(std::span<const provider::Message> messages, std::vector<bool>& keep, size_t index) {
  if (index >= messages.size() || messages[index].ToolCalls.empty()) return;
  const auto& assistant = messages[index];
  keep[index] = true;
  for (size_t i = index + 1; i < messages.size() && messages[i].Role == "tool"; ++i) {
    if (hasCallID(assistant, messages[i].ToolCallID)) keep[i] = true;
  }
}

// Gives the summariser argument names without their values, so large arguments such as file bodies
// do not fill its prompt. {"path":"a","limit":5} becomes "{limit, path} (2 keys)"; text that is
// not a JSON object is reduced to its byte count.
std::string summarizeToolArgs(std::string_view arguments) {
  if (arguments.empty()) return "(no arguments)";
  auto v = json::Decode(arguments);
  if (!v || !v->is_object()) return fmt::format("({} bytes)", arguments.size());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return fmt::format("{{{}}} ({} keys)", text::Join(keys, ", "), keys.size());
}

// The pointers refer into messages, so the vector must outlive the result and must not be resized
// meanwhile.
std::vector<const provider::Message*> refsOf(const std::vector<provider::Message>& messages) {
  std::vector<const provider::Message*> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(&m);
  return out;
}

std::string renderTranscript(const std::vector<provider::Message>& messages) {
  return renderTranscript(refsOf(messages));
}

// Local-only messages and unknown roles add nothing. Tool results prefer RawContent over Content,
// so the summariser reads the raw text whenever there is some.
void appendRendered(std::string& out, const provider::Message& m) {
  if (m.LocalOnly) return;
  if (m.Role == "tool") {
    out += fmt::format("[tool {} result]\n{}\n\n", m.Name, m.RawContent.empty() ? m.Content : m.RawContent.str());
  } else if (m.Role == "user" || m.Role == "system") {
    out += fmt::format("[{}]\n{}\n\n", m.Role, m.Content);
  } else if (m.Role == "assistant") {
    if (!m.Content.empty()) out += fmt::format("[assistant]\n{}\n", m.Content);
    for (const auto& c : m.ToolCalls)
      out += fmt::format("[assistant calls {}] {}\n", c.Name, summarizeToolArgs(c.Arguments));
    out += "\n";
  }
}

std::string renderTranscript(MessageRefs messages) {
  std::string out;
  for (const provider::Message* m : messages) appendRendered(out, *m);
  return out;
}

std::string droppedUserTurnsText(const userTurnRetention& r) {
  std::string turns = r.Dropped == 1 ? "1 earlier message" : fmt::format("{} earlier messages", r.Dropped);
  return fmt::format(
      "{} of yours {} too large to keep whole and now survive only through the summary. Prefix a turn with [[keep]] "
      "to hold it verbatim.",
      turns, r.Dropped == 1 ? "was" : "were");
}

// ---- Agent ----

SummaryFold::SummaryFold(ContextHost& host, const WindowBudgets& window, ProjectionState& projection,
                         const ContextSettings& s)
    : host_(host),
      window_(window),
      projection_(projection),
      prov_(s.Provider),
      pricing_(s.Pricing),
      modelRef_(s.ModelRef),
      recentKeep_(s.RecentKeep),
      keepPolicy_(s.Keep),
      budgets_(s.Budgets),
      maxOutputTokens_(s.MaxOutputTokens),
      temperature_(s.Temperature) {}

// The limit is the configured pin budget, or 1500 when that is not positive, capped at 15% of a
// known window. A window of 8000 lowers 1500 to 1200, while one of 200000 leaves it at 1500.
bool SummaryFold::fixedPinnableUserTurn(const provider::Message& m) const {
  int64_t budget = budgets_.FirstTurnPinTokens > 0 ? budgets_.FirstTurnPinTokens : 1500;
  if (int64_t w = window_.effectiveContextWindow(); w > 0) {
    budget = std::min(budget, static_cast<int64_t>(static_cast<double>(w) * 0.15));
  }
  return budget >= fixedTokenEstimate(m);
}

// Returns 0, 1 or 2: a leading system message, then the next message if it is a user turn small
// enough to pin. An earlier compaction summary is not pinned, so it stays foldable and can be
// merged into the next one.
int SummaryFold::pinnedPrefixLen(const std::vector<provider::Message>& messages) const {
  int pinned = !messages.empty() && messages[0].Role == "system" ? 1 : 0;
  if (static_cast<size_t>(pinned) < messages.size()) {
    const auto& next = messages[static_cast<size_t>(pinned)];
    if (next.Role == "user" && !isCompactionSummary(next) && fixedPinnableUserTurn(next)) ++pinned;
  }
  return pinned;
}

// The foldable run is [pinned, tailStart), and ok says whether it holds at least `least` messages.
// With no known window the tail is simply the last `recent` messages, moved back off any tool
// results.
SummaryFold::compactionPlan SummaryFold::planCompaction(const std::vector<provider::Message>& messages, int least,
                                                        bool forced) const {
  const int count = static_cast<int>(messages.size());
  const int pinned = pinnedPrefixLen(messages);
  const int recent = tailFloor();
  int start = 0;
  if (window_.effectiveContextWindow() > 0) {
    int64_t budget = window_.recentTailBudget();
    // A forced fold must shrink the prompt even when the tail budget would hold all of it, so the
    // tail gets at most half of the current estimate.
    if (forced) {
      int64_t half = window_.projectedPromptTokens(messages) / 2;
      if (half > 0 && half < budget) budget = half;
    }
    start = agent::tailStart(messages, pinned, budget, recent, window_.tokPerChar());
    // The advance below never goes past this index, so the newest `recent` messages stay in the
    // tail even when they alone exceed the budget.
    const int limit = std::max(count - recent, pinned);
    if (forced || !window_.strictAlternatingRoles()) {
      auto tail_tokens = [&](int from) {
        return window_.projectedPromptTokens(
            std::span<const provider::Message>(messages).subspan(static_cast<size_t>(from)));
      };
      // tailStart counts bytes by ratio, whereas this measures the tail with the window's own
      // projection, which can come out higher. Moving forward also steps over tool results, up to
      // the limit, so that they are folded along with their call.
      while (start < limit && tail_tokens(start) > budget) {
        ++start;
        while (start < limit && start < count && messages[static_cast<size_t>(start)].Role == "tool") ++start;
      }
    }
  } else {
    start = std::max(count - recent, 0);
    while (start > pinned && start < count && messages[static_cast<size_t>(start)].Role == "tool") --start;
  }
  compactionPlan p;
  p.pinned = pinned;
  // Without a window, start can fall inside the pinned head when the list is short; clamping gives
  // an empty run instead of a negative one.
  p.tailStart = std::max(start, pinned);
  p.ok = p.tailStart - pinned >= least;
  return p;
}

// Spends the budget from the oldest turn to the newest. A turn that does not fit is dropped
// without ending the pass, so a later, smaller one may still be kept: with 100 tokens left and
// costs of 60, 50 and 30, the first and third stay and 50 is recorded as dropped. Turns already
// marked by the policy count as kept but are not charged.
userTurnRetention SummaryFold::keepUserTurns(std::span<const provider::Message> messages,
                                             std::vector<bool>& keep) const {
  userTurnRetention r;
  int64_t left = window_.keptUserTurnsBudget();
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Role != "user" || m.LocalOnly || isCompactionSummary(m)) continue;
    if (keep[i]) {
      ++r.Kept;
      continue;
    }
    int64_t cost = fixedTokenEstimate(projectedUserTurnFloor(m));
    if (left >= cost) {
      keep[i] = true;
      left -= cost;
      ++r.Kept;
    } else {
      ++r.Dropped;
      r.DroppedTokens += cost;
    }
  }
  return r;
}

// Returns one flag per message of region, plus the user-turn counts. The order matters: policy
// keeps come first so that keepUserTurns does not charge for them, and call groups are completed
// last.
std::pair<std::vector<bool>, userTurnRetention> SummaryFold::keepIndexes(
    std::span<const provider::Message> region) const {
  std::vector<bool> keep(region.size(), false);
  size_t from = 0;
  // Finds the position just after the newest summary. Policy keeps start there, so errors and
  // marked turns from before that summary are not held again by policy; older user turns still
  // compete for the budget.
  for (size_t i = region.size(); i > 0; --i) {
    if (isCompactionSummary(region[i - 1])) {
      from = i;
      break;
    }
  }
  for (size_t i = from; i < region.size(); ++i) keep[i] = shouldKeepMessage(keepPolicy_, region[i]);
  userTurnRetention r = keepUserTurns(region, keep);
  // The loop reads this snapshot while it sets flags in keep, so results added as part of a group
  // do not start a search of their own.
  const std::vector<bool> kept = keep;
  for (size_t i = 0; i < region.size(); ++i) {
    if (!kept[i]) continue;
    if (region[i].Role == "tool") {
      // Looks back for the nearest assistant message that made this call and keeps its whole
      // group, because a result kept without its call, or a call without its other results, would
      // break the pairing.
      for (size_t j = i; j > 0; --j) {
        const auto& c = region[j - 1];
        if (c.Role == "assistant" && hasCallID(c, region[i].ToolCallID)) {
          keepToolCallGroup(region, keep, j - 1);
          break;
        }
      }
    } else if (region[i].Role == "assistant") {
      keepToolCallGroup(region, keep, i);
    }
  }
  return {std::move(keep), r};
}

void SummaryFold::noticeDroppedUserTurns(const userTurnRetention& r) const {
  if (r.Dropped == 0) return;
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Text = droppedUserTurnsText(r);
  e.Detail = fmt::format("compaction dropped {} user turn(s) (~{} tokens) past the retention budget of {}", r.Dropped,
                         r.DroppedTokens, window_.keptUserTurnsBudget());
  host_.emitEvent(std::move(e));
}

SummaryFold::summaryResult SummaryFold::summarize(const Context& parent, const std::vector<provider::Message>& messages,
                                                  std::string_view focus) {
  return summarizeRefs(parent, refsOf(messages), focus);
}

// Failures are returned in err, with summary left empty, and usage is filled in on either path.
SummaryFold::summaryResult SummaryFold::summarizeRefs(const Context& parent, MessageRefs messages,
                                                      std::string_view focus) {
  auto [timed, cancel] = WithTimeout(parent, kSummarizerTimeout);
  Context ctx = provider::WithRequestAttemptCounter(timed);
  summaryResult out;
  auto run = [&]() -> Error {
    std::string system(kSummarizerSystemPrompt);
    if (std::string_view f = text::TrimSpace(focus); !f.empty()) {
      system += "\n\nAdditional focus for this compaction (prioritize keeping this):\n" + std::string(f);
    }
    provider::Request req;
    provider::Message sys;
    sys.Role = "system";
    sys.Content = std::move(system);
    provider::Message user;
    user.Role = "user";
    user.Content = renderTranscript(messages);
    req.Messages = {std::move(sys), std::move(user)};
    req.Temperature = provider::OptionalTemperature(temperature_);
    // An unset or oversized limit falls back to the cap: 0 and 20000 both give 16384, while 8000
    // stays 8000.
    req.MaxTokens =
        maxOutputTokens_ >= 1 && maxOutputTokens_ < kSummaryMaxOutput ? maxOutputTokens_ : kSummaryMaxOutput;
    auto budget = window_.effectiveOutputBudget(req);
    if (!budget) return budget.error();
    if (budget->second) req.MaxTokens = budget->first;
    // The window's budget may have replaced the value above, so the cap is applied again before
    // the minimum of 256 is checked.
    req.MaxTokens = std::min(req.MaxTokens, kSummaryMaxOutput);
    if (req.MaxTokens < 256) return Errorf("summary output budget too small ({} tokens)", req.MaxTokens);
    if (!prov_) return Error::New("summary unavailable");
    auto stream = prov_->Stream(ctx, req);
    if (!stream) return stream.error();
    std::string text;
    while (true) {
      auto got = (*stream)->Receive(ctx);
      if (got.status == ChanStatus::kCanceled) return ctx.Err();
      if (!got) break;
      provider::Chunk& c = *got.value;
      if (c.Type == provider::ChunkText) {
        text += c.Text;
        event::Event e;
        e.Kind = event::Kind::kCompactionProgress;
        e.Text = c.Text;
        host_.emitEvent(std::move(e));
      } else if (c.Type == provider::ChunkUsage && c.Usage) {
        // A later usage chunk replaces an earlier one; its finish reason is needed after the loop
        // to detect truncation.
        out.usage = c.Usage;
      } else if (c.Type == provider::ChunkError) {
        return c.Err ? c.Err : Error::New("summarizer stream failed");
      }
    }
    // A stream can also end because the context expired, and the partial text must not pass for a
    // complete summary.
    if (ctx.Done()) return ctx.Err();
    if (out.usage && out.usage->FinishReason == "length") {
      // The sentinel is attached as the cause, so callers can tell truncation from other failures
      // without parsing the text.
      return Error::WithCause(
          fmt::format("{}: provider reached the output token limit", kSummarizerOutputTruncated.Message()),
          kSummarizerOutputTruncated);
    }
    out.summary = std::string(text::TrimSpace(text));
    if (out.summary.empty()) return Error::New("summarizer returned empty output");
    return Error();
  };
  out.err = run();
  if (out.err) out.summary.clear();
  // Runs after failures too, since a truncated or broken stream may already have used tokens.
  // Request attempts alone are enough to emit the usage event, even when the provider reported no
  // tokens.
  out.usage = provider::UsageWithRequestAttemptCount(ctx, out.usage ? &*out.usage : nullptr);
  if (out.usage && (out.usage->TotalTokens > 0 || out.usage->RequestCount > 0)) {
    event::Event e;
    e.Kind = event::Kind::kUsage;
    e.ModelRef = modelRef_;
    e.Usage = std::make_shared<const provider::Usage>(*out.usage);
    e.Pricing = pricing_;
    e.UsageSource = "compaction";
    host_.emitEvent(std::move(e));
  }
  cancel();
  return out;
}

}  // namespace qm::agent
