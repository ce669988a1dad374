// Diagnosis selection: before a fold, the agent's own model picks the lines
// of each long failed shell output that must survive it, and the picks are
// stored on the result's execution record.
#include <algorithm>
#include <charconv>

#include "agent/agent.h"
#include "agent/diagnosis.h"
#include "agent/context/standing_blocks.h"
#include "provider/send.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

// Picks the lines of a failed output worth keeping by sending one extra request to the agent's
// provider for each message that qualifies. annotateFailureDiagnostics wraps
// annotatedFailureDiagnostics, which filters with wantsDiagnosisSelection, passes the content to
// selectDiagnosticLines and stores the picks in a copy of the message list. The reply is free
// text, so parseDiagnosticLines reads it leniently and drops what does not fit. A failed selection
// leaves its message as it was. Stored picks disqualify a message, so a later pass over the
// annotated list does not ask about it again.
constexpr size_t kDiagnosisMinLines = 24;
constexpr size_t kDiagnosisMaxNumbered = 400;
constexpr size_t kDiagnosisMaxPicked = 60;
constexpr Duration kDiagnosisTimeout = std::chrono::seconds(45);
constexpr int64_t kDiagnosisMaxTokens = 256;

std::optional<int64_t> decimal(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't read without an error, so the end is checked
  // too; an overflowing number fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool alreadyCut(std::string_view content) { return content.find(" lines omitted …") != std::string_view::npos; }

}  // namespace

const std::string& diagnosisSelectionPrompt() {
  static const std::string prompt = text::Join(
      std::vector<std::string_view>{
          "You are selecting which lines of a failed command's output must be kept verbatim, so a coding agent can "
          "act on the failure later without re-running the command.",
          "",
          "You will receive the output with each line numbered as \"N| text\".",
          "",
          "Reply with ONLY line numbers and ranges, comma-separated, nothing else. Example:",
          "3,12-15,88",
          "",
          "Keep: the assertion or error text, the file:line it points at, stack frames, compiler/linter diagnostics, "
          "and the command's final verdict.",
          "Drop: passing cases, progress and discovery noise, repeated identical lines, and anything a re-run would "
          "reproduce trivially.",
          "Keep it tight — a few dozen lines at most. If nothing in the output explains the failure, reply with the "
          "last few line numbers.",
      },
      "\n");
  return prompt;
}

bool wantsDiagnosisSelection(const provider::Message& m) {
  if (!m.ToolExecution || !failedExecution(*m.ToolExecution)) return false;
  if (!m.ToolExecution->DiagnosticLines.empty() || alreadyCut(m.Content)) return false;
  // Newlines plus one matches the way the content is split for numbering, so a trailing newline
  // counts as one more line and 23 newlines are enough.
  const size_t lines = static_cast<size_t>(std::count(m.Content.begin(), m.Content.end(), '\n')) + 1;
  return lines >= kDiagnosisMinLines;
}

std::vector<int64_t> parseDiagnosticLines(std::string_view reply, int64_t n) {
  std::vector<int64_t> out;
  // Indexed by line number, with slot 0 unused; take checks the range before it indexes.
  std::vector<bool> taken(static_cast<size_t>(std::max<int64_t>(n, 0)) + 1, false);
  auto take = [&](int64_t line) {
    if (line < 1 || line > n || taken[static_cast<size_t>(line)] || out.size() >= kDiagnosisMaxPicked) return;
    taken[static_cast<size_t>(line)] = true;
    out.push_back(line);
  };
  size_t i = 0;
  while (i < reply.size() && out.size() < kDiagnosisMaxPicked) {
    auto inToken = [&](char c) { return (c >= '0' && c <= '9') || c == '-'; };
    if (!inToken(reply[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < reply.size() && inToken(reply[j])) ++j;
    std::string_view token = reply.substr(i, j - i);
    i = j;
    const size_t dash = token.find('-');
    auto a = decimal(token.substr(0, dash));
    // A token that starts with a dash, such as "-5", has nothing before the dash and is skipped
    // whole.
    if (!a) continue;
    if (dash == std::string_view::npos) {
      take(*a);
      continue;
    }
    auto b = decimal(token.substr(dash + 1));
    if (b && *b >= *a && *b - *a <= n) {
      for (int64_t line = *a; line <= *b && out.size() < kDiagnosisMaxPicked; ++line) take(line);
    } else {
      take(*a);
    }
  }
  return out;
}

Result<std::vector<int64_t>> Agent::selectDiagnosticLines(const Context& parent, std::string_view content) {
  const std::vector<std::string_view> lines = text::Split(content, "\n");
  // Checked before any request is made, so an output this long costs no tokens and ends up without
  // picks.
  if (lines.size() > kDiagnosisMaxNumbered) {
    return Fail(Error::New(text::Sprintf("output too long to number (%d lines)", lines.size())));
  }
  std::string numbered;
  // Numbers start at 1, the same base parseDiagnosticLines uses for its range check.
  for (size_t i = 0; i < lines.size(); ++i) numbered += text::Sprintf("%d| %s\n", i + 1, lines[i]);

  // One deadline covers opening the stream and every Receive, not each chunk on its own.
  auto [timed, cancel] = WithTimeout(parent, kDiagnosisTimeout);
  Context ctx = provider::WithRequestAttemptCounter(timed);
  OptUsage usage;
  // Kept in a lambda so that each early return still reaches the usage report and cancel below. It
  // moves numbered into the request, so it can run only once.
  auto run = [&]() -> Result<std::vector<int64_t>> {
    if (!prov_) return Fail(Error::New("diagnosis unavailable"));
    provider::Request req;
    provider::Message sys;
    sys.Role = "system";
    sys.Content = diagnosisSelectionPrompt();
    provider::Message user;
    user.Role = "user";
    user.Content = std::move(numbered);
    req.Messages = {std::move(sys), std::move(user)};
    req.Temperature = provider::OptionalTemperature(temperature_);
    req.MaxTokens = kDiagnosisMaxTokens;
    auto stream = prov_->Stream(ctx, req);
    if (!stream) return Fail(stream.error());
    std::string reply;
    while (true) {
      auto got = (*stream)->Receive(ctx);
      // A cancelled or timed-out wait is an error; another result without a value is the normal
      // end of the stream.
      if (got.status == ChanStatus::kCanceled || got.status == ChanStatus::kTimeout) return Fail(ctx.Err());
      if (!got) break;
      provider::Chunk& c = *got.value;
      if (c.Type == provider::ChunkText) {
        reply += c.Text;
      } else if (c.Type == provider::ChunkUsage && c.Usage) {
        usage = c.Usage;
      } else if (c.Type == provider::ChunkError) {
        return Fail(c.Err ? c.Err : Error::New("diagnosis stream failed"));
      }
    }
    // The stream may also have ended because the context did, and a reply cut short must not be
    // parsed as a full selection.
    if (ctx.Done()) return Fail(ctx.Err());
    return parseDiagnosticLines(reply, static_cast<int64_t>(lines.size()));
  };
  auto picked = run();
  // Runs for failed requests too: without a usage chunk it is given null, and the event still goes
  // out if at least one request attempt was counted.
  usage = provider::UsageWithRequestAttemptCount(ctx, usage ? &*usage : nullptr);
  if (usage && (usage->TotalTokens > 0 || usage->RequestCount > 0)) {
    event::Event e;
    e.Kind = event::Kind::kUsage;
    e.ModelRef = modelRef_;
    e.Usage = std::make_shared<const provider::Usage>(*usage);
    e.Pricing = pricing_;
    e.UsageSource = "compaction";
    emitEvent(std::move(e));
  }
  cancel();
  return picked;
}

std::optional<std::vector<provider::Message>> Agent::annotatedFailureDiagnostics(
    const Context& ctx, std::span<const provider::Message> messages) {
  if (!prov_) return std::nullopt;
  std::optional<std::vector<provider::Message>> copy;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!wantsDiagnosisSelection(messages[i])) continue;
    auto picked = selectDiagnosticLines(ctx, messages[i].Content);
    if (!picked || picked->empty()) continue;
    // The list is copied only at the first successful pick, so an empty result tells the caller
    // that nothing changed.
    if (!copy) copy.emplace(messages.begin(), messages.end());
    provider::ToolExecution x = *messages[i].ToolExecution;
    x.DiagnosticLines = std::move(*picked);
    (*copy)[i].ToolExecution = std::move(x);
    // Checked after the picks are stored, so those already made are still returned when the
    // context ends.
    if (ctx.Done()) break;
  }
  return copy;
}

std::vector<provider::Message> Agent::annotateFailureDiagnostics(const Context& ctx,
                                                                 const std::vector<provider::Message>& messages) {
  auto changed = annotatedFailureDiagnostics(ctx, messages);
  return changed ? std::move(*changed) : messages;
}

}  // namespace qm::agent
