// The changed files of the pane's workspace and the diff of one of them.
#include "gitstatus/gitstatus.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"

namespace qm::serve {

void Server::registerGitRoutes(Router& rt) {
  rt.Handle("GET /changes", [this](ResponseWriter& w, const Request& r) { changes(w, r); });
  rt.Handle("GET /changes/diff", [this](ResponseWriter& w, const Request& r) { changeDiff(w, r); });
}

// A workspace outside any repository is no failure: it is answered with repo false and an empty
// list. Only an error of the status call itself gives 500.
void Server::changes(ResponseWriter& w, const Request& r) {
  auto st = gitstatus::Status(r.Ctx, ctl()->Queries().WorkspaceRoot());
  if (!st) return writeErr(w, 500, st.error());
  auto list = nlohmann::ordered_json::array();
  for (const auto& c : st->Changes) list.push_back(gitstatus::ToJSON(c));
  writeJSON(w, {{"repo", st->Repo}, {"changes", std::move(list)}});
}

void Server::changeDiff(ResponseWriter& w, const Request& r) {
  // A request without a path reads as an empty one and is refused with 400. The text is echoed as
  // sent, not as resolved.
  std::string path = r.Query().Get("path");
  auto d = gitstatus::Diff(r.Ctx, ctl()->Queries().WorkspaceRoot(), path);
  if (!d) {
    // Only this error is the request's own doing, so it gets 400 and the path in params.
    // Everything else is 500.
    if (Is(d.error(), gitstatus::ErrOutsideTree)) {
      return refuse(w, 400, "changes.path_outside_tree", "that path is not inside the working tree", {{"path", path}});
    }
    return refuse(w, 500, "changes.diff_failed", d.error().Message());
  }
  writeJSON(w, {{"path", path}, {"diff", d->Text}, {"truncated", d->Truncated}});
}

}  // namespace qm::serve
