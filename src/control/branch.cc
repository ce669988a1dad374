// Branches: fork the conversation into a new transcript of the session
// folder, switch to another one, list them and draw their tree. A switch
// moves the session's lease with it, so two writers of one transcript never
// result.
#include "control/branch.h"

#include <algorithm>
#include <map>
#include <set>

#include "control/branch_control.h"
#include "control/lease_keeper.h"
#include "control/session/session_save.h"
#include "control/state/turn_types.h"
#include "log/log.h"
#include "store/cleanup.h"
#include "store/lease.h"
#include "store/meta.h"
#include "store/paths.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {

namespace {

// Compares directly because std::isdigit is undefined for negative char values, which UTF-8 bytes
// can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty string, so callers must make sure of the length first.
bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

std::string turnText(int64_t turns) { return turns == 1 ? "1 turn" : std::to_string(turns) + " turns"; }

// Draws the tree depth first into out. It refers to the caller's list, which must outlive it, and
// children holds indexes into that list by parent id.
struct treeWriter {
  const std::vector<store::BranchInfo>& branches;
  std::map<std::string, std::vector<size_t>> children;
  std::set<std::string> rendered;
  std::string current;
  std::string out;

  void render(size_t i, const std::string& prefix, int depth, bool last) {
    const auto& b = branches[i];
    // Recording the id before going down ends the recursion in a parent cycle, and lets the final
    // pass over all branches draw only those still missing.
    if (!rendered.insert(b.ID).second) return;
    out += prefix + (last ? "└─" : "├─") + " " + shortBranchID(b.ID) + "  " + branchTitle(depth, b) + "  " +
           turnText(b.Turns) + (b.ID == current ? "  current" : "") + "\n";
    auto it = children.find(b.ID);
    if (it == children.end()) return;
    // Below a last child the column stays blank; otherwise the bar runs on to the next sibling.
    const std::string next = prefix + (last ? "   " : "│  ");
    const auto& kids = it->second;
    for (size_t k = 0; k < kids.size(); ++k) render(kids[k], next, depth + 1, k + 1 == kids.size());
  }
};

}  // namespace

// Collapses runs of whitespace into single spaces and limits the text by characters, not bytes. A
// limit of zero or less means none. With a limit of 18, a longer text keeps 17 characters and gets
// three dots.
std::string oneLineBranch(std::string_view raw, int limit) {
  std::string s = text::Join(text::Fields(raw), " ");
  if (limit <= 0 || text::RuneCount(s) <= static_cast<size_t>(limit)) return s;
  const size_t keep = limit == 1 ? 1 : static_cast<size_t>(limit) - 1;
  // A byte offset that advances by whole characters, so the cut cannot split one.
  size_t at = 0;
  for (size_t taken = 0; taken < keep && at < s.size(); ++taken)
    at += text::DecodeRune(std::string_view(s).substr(at)).size;
  return s.substr(0, at) + (limit == 1 ? "" : "...");
}

// Shortens ids made of eight digits, a dash, six digits and a dot: "12345678-123456.7890-x"
// becomes "5678-123456.789", with the first four digits dropped and at most three kept after the
// dot. Other ids are cut as plain text.
std::string shortBranchID(std::string_view id) {
  if (id.size() >= 16 && allDigits(id.substr(0, 8)) && id[8] == '-' && allDigits(id.substr(9, 6)) && id[15] == '.') {
    std::string out = std::string(id.substr(4, 4)) + "-" + std::string(id.substr(9, 6));
    if (id.size() > 16 && isDigit(id[16])) {
      out += ".";
      for (size_t i = 16; i < id.size() && i < 19 && isDigit(id[i]); ++i) out += id[i];
    }
    return out;
  }
  return oneLineBranch(id, 18);
}

// Names a JSON text by its first character and a few words found in it, without parsing. The
// success test comes first, so a text that has both "msg" with success and "error" counts as a
// success. An empty result means the text is not JSON-like and can serve as a title itself.
std::string structuredBranchLabel(std::string_view trimmed) {
  if (trimmed.empty()) return "";
  if (trimmed.front() == '[') return "JSON array";
  if (trimmed.front() != '{') return "";
  const std::string lower = text::ToLower(trimmed);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("\"msg\"") && has("success")) return "JSON response: success";
  if (!has("\"error\"") && !has("\"errors\"")) return "JSON object";
  return "JSON payload: error";
}

std::string branchTitle(int depth, const store::BranchInfo& b) {
  std::string_view t = text::TrimSpace(b.Name);
  if (t.empty()) t = text::TrimSpace(b.Preview);
  if (std::string label = structuredBranchLabel(t); !label.empty()) return label;
  // Deeper branches get less room to make up for their indentation: 32 characters at depth 0, 20
  // at depth 3, and 18 from depth 4 on.
  std::string title = oneLineBranch(t, std::max(18, 32 - 4 * depth));
  return title.empty() ? "(untitled)" : title;
}

std::string branchDisplayName(const store::BranchInfo& b) {
  if (text::TrimSpace(b.Name).empty()) return b.ID;
  return b.Name + " (" + b.ID + ")";
}

std::string FormatBranchTree(const std::vector<store::BranchInfo>& branches, std::string_view current_id) {
  if (branches.empty()) return "branches: none";
  treeWriter w{branches, {}, {}, std::string(current_id), "branches:\n"};
  // All ids are gathered before the split into roots and children, because a parent may come later
  // in the list than its child. A branch whose parent is not listed becomes a root, so it is still
  // drawn.
  std::set<std::string> ids;
  for (const auto& b : branches) ids.insert(b.ID);
  std::vector<size_t> roots;
  for (size_t i = 0; i < branches.size(); ++i) {
    const auto& parent = branches[i].ParentID;
    if (parent.empty() || !ids.count(parent)) {
      roots.push_back(i);
    } else {
      w.children[parent].push_back(i);
    }
  }
  for (size_t k = 0; k < roots.size(); ++k) w.render(roots[k], "", 0, k + 1 == roots.size());
  // Branches no root reaches (a parent cycle).
  for (size_t i = 0; i < branches.size(); ++i) w.render(i, "", 0, true);
  while (!w.out.empty() && w.out.back() == '\n') w.out.pop_back();
  return w.out;
}

// An exact id, ignoring case, wins at once, even over candidates already found. Full names and
// beginnings of long or short ids weigh the same, so "main" is ambiguous if one branch bears that
// name and another's id starts with it. An empty query would match every id's beginning, so
// callers must rule it out.
Result<store::BranchInfo> resolveBranch(const std::vector<store::BranchInfo>& branches, std::string_view query) {
  const std::string lower = text::ToLower(query);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < branches.size(); ++i) {
    const auto& b = branches[i];
    if (text::EqualFold(b.ID, query)) return b;
    const std::string name = text::ToLower(text::TrimSpace(b.Name));
    if ((!text::TrimSpace(b.Name).empty() && name == lower) || text::ToLower(b.ID).starts_with(lower) ||
        text::ToLower(shortBranchID(b.ID)).starts_with(lower)) {
      candidates.push_back(i);
    } else if (b.Path == query) {
      return b;
    }
  }
  if (candidates.size() == 1) return branches[candidates[0]];
  if (candidates.empty()) return Fail(text::GoErrorf("branch %q not found", std::string(query)));
  return Fail(text::GoErrorf("branch %q is ambiguous", std::string(query)));
}

// ---- The branch operations ----

BranchControl::BranchControl(std::unique_ptr<branchSession> session, std::string session_dir, std::string label)
    : session_(std::move(session)), sessionDir_(std::move(session_dir)), label_(std::move(label)) {}

// Shows the error to the user and hands it back, so one return statement does both.
Error BranchControl::failed(Error err) const {
  session_->notice(event::Level::kWarn, err.Message());
  return err;
}

Result<std::vector<store::BranchInfo>> BranchControl::Branches() {
  if (sessionDir_.empty()) return Fail(Error::New("session persistence is disabled"));
  // Saved first so that the listing, which is read from the folder, includes the running
  // conversation as it is now.
  if (Error err = session_->save()) return Fail(err);
  return store::ListBranches(sessionDir_);
}

std::string BranchControl::BranchTreeText() {
  auto list = Branches();
  if (!list) return "branches: " + list.error().Message();
  return FormatBranchTree(*list, store::BranchID(session_->sessionPath()));
}

Error refuseLeasedElsewhere(std::string_view path) {
  // An empty Error means the path is free. If the holder's details cannot be read, the message is
  // built without them.
  if (!store::SessionLeaseHeldByOtherRuntime(path)) return Error();
  auto info = store::LoadSessionLeaseInfo(path);
  return Error::New(
      SessionInUseMessage(store::newSessionLeaseError(std::string(path), info ? std::optional(*info) : std::nullopt)));
}

// A rotation begun is always ended.
struct rotationEnd {
  branchSession& s;
  ~rotationEnd() { s.endChange(); }
};

// Saves the running conversation, writes a copy under a new path, records its parent and moves the
// session there. Adoption comes last, so an earlier failure leaves the session on its old branch.
Result<std::string> BranchControl::Branch(std::string_view name) {
  if (!session_->hasAgent()) return Fail(failed(Error::New("branch unavailable")));
  if (sessionDir_.empty()) return Fail(failed(Error::New("branch needs session persistence, which is disabled")));
  if (Error e = session_->beginChange()) {
    if (Is(e, ErrTurnRunning)) return Fail(failed(Error::New("cannot branch while a turn is running")));
    return Fail(failed(e));
  }
  // Declared only after beginChange succeeded, so a refused change is not ended.
  rotationEnd end{*session_};
  auto current = session_->conversation();
  if (!current || !current->HasContent()) return Fail(failed(Error::New("nothing to branch yet")));
  // The parent has to be on disk before a child names it in its metadata.
  if (Error err = session_->save()) return Fail(failed(err));
  const std::string parent = store::BranchID(session_->sessionPath());
  auto messages = current->Snapshot();
  auto session = std::make_shared<agent::Session>(messages);
  const std::string path = newSessionPath(sessionDir_, label_);
  if (Error e = refuseLeasedElsewhere(path)) return Fail(failed(e));
  // Writes only if the path is still unused, so an existing transcript is not replaced.
  if (auto r = session->SaveIfAbsent(path); !r) return Fail(failed(r.error()));
  const auto listing = store::SessionPreviewFromMessages(messages);
  const std::string trimmed(text::TrimSpace(name));
  auto updated = store::UpdateBranchMeta(path, true, [&](store::BranchMeta& m) -> Result<> {
    // Starts from blank metadata and takes over from the old record just what
    // preserveBranchMetaPersistence copies; name, parent, preview and turn count are set anew.
    store::BranchMeta next;
    next.SchemaVersion = 2;
    next.Name = trimmed;
    next.ParentID = parent;
    next.Preview = listing.Preview;
    next.Turns = listing.Turns;
    store::preserveBranchMetaPersistence(&next, m);
    m = std::move(next);
    return {};
  });
  if (!updated) return Fail(failed(updated.error()));
  session_->adopt(session, path, false);
  session_->notice(event::Level::kInfo, "created branch " + store::BranchID(path));
  return path;
}

// Finds the branch, checks that it is visible and not leased elsewhere, loads it, and only then
// moves the session, so a failure on the way leaves the current conversation in place.
Result<store::BranchInfo> BranchControl::SwitchBranch(std::string_view query_in) {
  const std::string query(text::TrimSpace(query_in));
  if (query.empty()) return Fail(failed(Error::New("usage: /switch <branch id|name>")));
  if (!session_->hasAgent()) return Fail(failed(Error::New("branch unavailable")));
  if (Error e = session_->beginChange()) {
    if (Is(e, ErrTurnRunning)) return Fail(failed(Error::New("cannot switch branches while a turn is running")));
    return Fail(failed(e));
  }
  rotationEnd end{*session_};
  // Branches() also saves the current conversation, so its latest messages are on disk before the
  // session leaves it.
  auto list = Branches();
  if (!list) return Fail(failed(list.error()));
  auto chosen = resolveBranch(*list, query);
  if (!chosen) return Fail(failed(chosen.error()));
  // A failed reconciliation only warns. The visibility check comes after it, so it judges the
  // branch in the state the reconciliation left.
  if (Error e = session_->ensureReconciled(chosen->Path)) {
    session_->notice(event::Level::kWarn, "cleanup-pending reconciliation failed: " + e.Message());
  }
  if (text::TrimSpace(chosen->Path).empty() || !store::IsVisibleSession(chosen->Path)) {
    return Fail(failed(text::GoErrorf("branch %q not found", query)));
  }
  if (Error e = refuseLeasedElsewhere(chosen->Path)) return Fail(failed(e));
  auto loaded = loadSessionFromStore(chosen->Path);
  if (!loaded) return Fail(failed(loaded.error()));
  // Loading can succeed and still yield a null session, which is reported as a branch not found.
  if (!*loaded) return Fail(failed(text::GoErrorf("branch %q not found", query)));
  session_->adopt(*loaded, chosen->Path, true);
  session_->notice(event::Level::kInfo, "switched to branch " + branchDisplayName(*chosen));
  return *chosen;
}

}  // namespace qm::control
