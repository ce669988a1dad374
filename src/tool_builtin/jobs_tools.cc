/*
 * Carries out the three background job tools on top of the job manager found in the call's
 * context. Each Execute checks its arguments first, then fetches the manager, and passes the
 * session from the context along with the job ids. When bash_output or wait sees a job that is no
 * longer running, it also moves the job's evidence receipts to the ledger of the current turn.
 * Results are plain text with a "[id] status" line per job, while kill_shell answers with one
 * sentence.
 */
#include "tool_builtin/jobs_tools.h"

#include <re2/re2.h>

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "evidence/context.h"
#include "json/decode.h"
#include "json/record.h"
#include "planmode/planmode.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/registry.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

namespace {

constexpr std::string_view kNoJobs = "background jobs are not available in this context";

std::shared_ptr<re2::RE2> compilePattern(std::string_view pattern) {
  re2::RE2::Options opts;
  // Patterns come from the arguments of a call, so a bad one is an ordinary error and not worth a
  // log line. The returned object exists even then; callers must check ok() before matching.
  opts.set_log_errors(false);
  return std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
}

// The arguments as an object, decoded as Go decodes them into a struct.
Result<nlohmann::json> decodeObject(std::string_view args, std::string_view type) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  // A null document stands for no arguments, so all fields keep their defaults.
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) {
    return Fail(json::ValueTypeError(json::KindName(doc), "builtin." + std::string(type)));
  }
  return doc;
}

// Hands the receipts of an ended job to the turn's ledger, once per ledger.
void collectBackgroundEvidence(const Context& ctx, const jobs::ManagerPtr& m, std::string_view id) {
  // In plan mode nothing is leased or noted, which leaves the receipts where they are.
  if (planmode::Active(ctx)) return;
  auto ledger = evidence::LedgerFromContext(ctx);
  if (!ledger || !m) return;
  std::string session = jobs::SessionFromContext(ctx);
  auto [receipts, ok] = m->TryLeaseEvidenceForSession(session, id);
  // The order matters: the lease is noted only if it succeeded, and receipts are merged only if
  // the ledger accepts the note. Asking again about an ended job therefore does not merge its
  // receipts twice.
  if (ok && ledger->NoteBackgroundLease(session, id)) ledger->MergeChild(receipts);
}

bool notBlank(std::string_view s) { return !text::TrimSpace(s).empty(); }

// Reads job_id, the field every job tool shares.
Result<std::string> jobIDArg(std::string_view args, std::string_view type, std::string* filter = nullptr) {
  auto r = ArgReader::Parse(args, type);
  if (!r) return Fail(invalidArgs(r.error()));
  std::string id;
  if (auto e = r->Str("job_id", id); !e) return Fail(invalidArgs(e.error()));
  // Only bash_output passes a filter pointer; for kill_shell a filter in the arguments is not
  // looked at.
  if (filter) {
    if (auto e = r->Str("filter", *filter); !e) return Fail(invalidArgs(e.error()));
  }
  // A missing, null or empty job_id ends here alike, since the first two leave id untouched.
  if (id.empty()) return Fail(Error::New("job_id is required"));
  return id;
}

}  // namespace

// Hides the tool where the context has no manager. The Execute methods test for the manager again
// and do not rely on this.
bool noJobs::ProviderVisible(const Context& ctx) { return jobs::FromContext(ctx) != nullptr; }
std::string noJobs::Unavailable(const Context&) { return std::string(kNoJobs); }

// Units step by 1024: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". Just below that limit
// rounding shows, as 1048575 gives "1024.0 KB".
std::string byteCount(int64_t n) {
  if (n < 1024) return text::Sprintf("%d B", n);
  if (n < 1048576) return text::Sprintf("%.1f KB", static_cast<double>(n) / 1024);
  return text::Sprintf("%.1f MB", static_cast<double>(n) / 1048576);
}

std::string stillRunning(const std::optional<jobs::Progress>& p) {
  if (!p) return "";
  // Whole seconds, halves away from zero.
  int64_t ns = p->Running.count();
  // Integer division cuts toward zero, so half a second is added first: 1.5 s becomes 2 s.
  // Negative values are negated around the same sum, which makes -1.5 s come out as -2 s.
  int64_t secs = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  std::string out = " — running " + text::FormatDuration(std::chrono::seconds(secs)) + ", ";
  // Produced is the job's own total and Delta is what came in during this wait, so either can be
  // zero without the other.
  out += p->Produced > 0 ? byteCount(p->Produced) + " produced" : std::string("nothing on its own output so far");
  out += ", ";
  out += p->Delta > 0 ? byteCount(p->Delta) + " arrived while waiting" : std::string("nothing arrived while waiting");
  return out;
}

Result<std::string> filterLines(std::string_view text, std::string_view pattern) {
  auto re = compilePattern(pattern);
  if (!re->ok()) return Fail(text::GoErrorf("invalid filter regexp: %w", Error::New(re->error())));
  std::vector<std::string_view> kept;
  // The kept lines are views into the caller's text, which must stay alive until Join has copied
  // them.
  for (std::string_view line : text::Split(text, "\n")) {
    // PartialMatch is unanchored: the pattern may match anywhere in a line unless it has its own
    // anchors.
    if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re)) kept.push_back(line);
  }
  return text::Join(kept, "\n");
}

// ---- bash_output ----

std::string BashOutputTool::Description() const {
  return "Read new output from a background job started with bash(run_in_background=true) or "
         "task(run_in_background=true). Returns the output produced since the last bash_output call for that job, "
         "plus its status (running/done/failed/killed). Does not block.";
}

// The property names must stay equal to the keys that jobIDArg reads, or the arguments would be
// ignored.
std::string BashOutputTool::Schema() const {
  return R"js({
  "type": "object",
  "properties": {
    "job_id": {"type": "string", "description": "The background job id (e.g. \"bash-1\") returned when it was started."},
    "filter": {"type": "string", "description": "Optional regular expression; only matching lines of the new output are returned."}
  },
  "required": ["job_id"]
})js";
}

Result<std::string> BashOutputTool::Execute(const Context& ctx, std::string_view args) {
  std::string filter;
  QM_ASSIGN_OR_RETURN(std::string id, jobIDArg(args, "bashOutputArgs", &filter));
  auto m = jobs::FromContext(ctx);
  if (!m) return Fail(Error::New(std::string(kNoJobs)));
  auto out = m->OutputForSession(jobs::SessionFromContext(ctx), id);
  if (!out.found) return Fail(Error::New(text::Sprintf("no background job %q", id)));
  // Receipts are collected only after the job has ended. This happens before the filter is
  // applied, so it does not depend on which lines are kept.
  if (out.status != jobs::kStatusRunning) collectBackgroundEvidence(ctx, m, id);
  std::string text = out.text;
  if (!filter.empty() && !text.empty()) {
    QM_ASSIGN_OR_RETURN(text, filterLines(text, filter));
  }
  std::string result = text::Sprintf("[%s] %s", id, out.status);
  // Output of white space alone, or a filter that keeps no line, is reported as no new output.
  return notBlank(text) ? result + "\n" + text : result + "\n(no new output)";
}

// ---- kill_shell ----

std::string KillShellTool::Description() const {
  return "Terminate a running background job (bash or task) started with run_in_background. A no-op if the job has "
         "already finished or the id is unknown.";
}

std::string KillShellTool::Schema() const {
  return R"js({
  "type": "object",
  "properties": {
    "job_id": {"type": "string", "description": "The background job id to terminate (e.g. \"bash-1\")."}
  },
  "required": ["job_id"]
})js";
}

Result<std::string> KillShellTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(std::string id, jobIDArg(args, "killShellArgs"));
  auto m = jobs::FromContext(ctx);
  if (!m) return Fail(Error::New(std::string(kNoJobs)));
  if (m->KillForSession(jobs::SessionFromContext(ctx), id)) return text::Sprintf("Killed background job %q.", id);
  // A job that could not be killed is a normal answer and not an error, in line with the
  // description's promise of a no-op.
  return text::Sprintf("Background job %q was not running (already finished or unknown).", id);
}

// ---- wait ----

std::string WaitJobTool::Description() const {
  return "Block until background jobs finish, then return each job's status and final output/answer. Use to collect "
         "the result of a task(run_in_background) or bash(run_in_background) before continuing. Omit job_ids to wait "
         "for every running job.";
}

// No field is required, which matches Execute accepting an empty argument string.
std::string WaitJobTool::Schema() const {
  return R"js({
  "type": "object",
  "properties": {
    "job_ids": {"type": "array", "items": {"type": "string"}, "description": "Background job ids to wait for. Omit to wait for every currently-running job."},
    "timeout_seconds": {"type": "integer", "minimum": 1, "description": "Optional maximum seconds to block before returning current progress. Omit to wait until the jobs finish — one long wait costs one round, where polling in short steps costs one per step."},
    "until_output_matches": {"type": "string", "description": "Optional regular expression (RE2). Return early as soon as a job writes something matching it. Use it to wait once for the line you actually care about — a completion marker, or an error — instead of polling to check."}
  }
})js";
}

Result<std::string> WaitJobTool::Execute(const Context& ctx, std::string_view args) {
  std::vector<std::string> ids;
  int64_t timeoutSeconds = 0;
  std::string until;
  // Empty arguments skip decoding, since an empty string is not a JSON document. The id list then
  // stays empty, with no time limit and no pattern.
  if (!args.empty()) {
    auto doc = decodeObject(args, "waitArgs");
    if (!doc) return Fail(invalidArgs(doc.error()));
    // The record works through a pointer to doc, so doc must outlive the reads below.
    json::Record r(&*doc, "builtin.waitArgs");
    // All three reads run, from left to right, before the loop looks at the first result. If
    // several fail, the error of the first in this order is returned.
    for (const Result<>& read : {r.Strings("job_ids", ids), r.Int("timeout_seconds", timeoutSeconds),
                                 r.String("until_output_matches", until)}) {
      if (!read) return Fail(invalidArgs(read.error()));
    }
  }
  auto m = jobs::FromContext(ctx);
  if (!m) return Fail(Error::New(std::string(kNoJobs)));
  jobs::WaitOptions opts;
  // A pattern of blanks alone counts as not given; otherwise surrounding white space is removed
  // before compiling.
  if (std::string_view pattern = text::TrimSpace(until); !pattern.empty()) {
    auto re = compilePattern(pattern);
    if (!re->ok()) {
      return Fail(
          text::GoErrorf("until_output_matches is not a valid regular expression: %w", Error::New(re->error())));
    }
    opts.Match = re;
  }
  // A bound too large for a duration is no bound at all.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The largest accepted value is 9223372036 seconds; more would overflow a signed 64-bit count of
  // nanoseconds. Zero, negative and larger values leave Timeout unset.
  if (timeoutSeconds > 0 && timeoutSeconds <= kMaxSeconds) opts.Timeout = std::chrono::seconds(timeoutSeconds);

  auto [results, outcome] = m->WaitForSession(ctx, jobs::SessionFromContext(ctx), ids, opts);
  // An empty result is not an error, for instance when no ids were given and no job is running.
  if (results.empty()) return std::string("No background jobs to wait for.");
  std::string out;
  // Only an early return for a match is announced. After a time limit, the status and progress of
  // each job tell the story.
  if (outcome == jobs::kWaitMatched) out = "Returned early: a job wrote something matching until_output_matches.\n\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // After a match or a time limit the list can mix ended and running jobs, so the status is
    // checked for each one.
    if (r.Status != jobs::kStatusRunning) collectBackgroundEvidence(ctx, m, r.ID);
    if (i > 0) out += "\n\n";
    // The label is added in parentheses when there is one, giving a header such as "[bash-1
    // (build)] running".
    std::string name = r.Label.empty() ? r.ID : r.ID + " (" + r.Label + ")";
    out += text::Sprintf("[%s] %s", name, r.Status);
    out += stillRunning(r.Progress);
    if (notBlank(r.Output)) out += "\n" + r.Output;
  }
  return out;
}

void RegisterJobTools() {
  static std::once_flag once;
  // Repeated calls register nothing more, and a call from another thread waits until the first has
  // finished.
  std::call_once(once, [] {
    tool::RegisterBuiltin(std::make_shared<BashOutputTool>());
    tool::RegisterBuiltin(std::make_shared<KillShellTool>());
    tool::RegisterBuiltin(std::make_shared<WaitJobTool>());
  });
}

}  // namespace qm::tool::builtin
