// The session inbox of a pane: follow-ups and steering queued while a turn
// runs, read, edited, reordered, paused, retried and refreshed. Each route
// calls one controller operation and maps the inbox's errors.
#include "serve/inbox_routes.h"
#include "base/ascii.h"
#include "control/inbox/inbox_control.h"
#include "control/session_api.h"
#include "json/decode.h"
#include "serve/reply.h"
#include "serve/server.h"
#include "sessioninbox/http_forms.h"

namespace qm::serve {

namespace {

namespace si = sessioninbox;

// A string field of a decoded body, by exact key or else ignoring case; empty
// when absent or not a string.
std::string inboxField(const nlohmann::json& body, std::string_view key) {
  const auto* v = json::FindKeyFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The body as an object, or none when it does not decode.
std::optional<nlohmann::json> inboxBody(const Request& r) {
  // A body that decodes to an array, a string or a number is turned away too, so the field lookups
  // can count on an object.
  auto v = decodeLenient(r.Body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Whitespace alone counts as blank, but the trimmed text is used just for this test: the routes
// pass the input on with its spaces.
bool blankInput(std::string_view s) { return ascii::TrimSpace(s).empty(); }

// The given status applies only when the encoding succeeded; a failed encoding replaces it with a
// 500.
void writeInboxJSON(ResponseWriter& w, int status, const Result<std::string>& bytes) {
  if (!bytes) return writeErr(w, 500, bytes.error());
  writeJSONBytes(w, status, *bytes);
}

}  // namespace

// The first match wins.
void writeInboxError(ResponseWriter& w, const Error& err) {
  // This conflict carries a code of its own, so a client can tell it from the other 409 replies
  // below.
  if (Is(err, si::ErrSteerAlreadyApplied)) return refuse(w, 409, "steer.already_applied", err.Message());
  struct mapping {
    const Error* sentinel;
    int status;
  };
  // Pairs each known inbox error with its status: a paused inbox gives 409, an empty body 400. An
  // error matching no row falls through to the 500 at the end.
  const mapping table[] = {
      {&si::ErrInboxItemTooLarge, 413}, {&si::ErrInboxItemLimit, 409}, {&si::ErrInboxByteLimit, 409},
      {&si::ErrInboxItemState, 409},    {&si::ErrInboxPaused, 409},    {&si::ErrInboxItemNotFound, 409},
      {&si::ErrInboxEmptyBody, 400},
  };
  for (const auto& m : table) {
    if (Is(err, *m.sentinel)) return writeErr(w, m.status, err);
  }
  writeErr(w, 500, err);
}

namespace {

// A session not yet saved has no inbox, so no item of it can exist.
bool noSuchItemYet(ResponseWriter& w, const control::SessionAPIPtr& c) {
  // True means the reply has already been written, so the caller must return at once and write
  // nothing more.
  if (!c->SessionPath().empty()) return false;
  writeInboxError(w, si::ErrInboxItemNotFound);
  return true;
}

// The inbox lives beside the session's file: before the first save there is
// none to pause or resume.
bool noSessionYet(ResponseWriter& w, const control::SessionAPIPtr& c) {
  if (!c->SessionPath().empty()) return false;
  refuse(w, 409, "inbox.no_session", "the inbox opens with the session's first save");
  return true;
}

}  // namespace

void Server::registerInboxRoutes(Router& rt) {
  // The handler keeps a copy of fn, because the parameter is gone once on() returns, and a plain
  // pointer to this server, which must therefore outlive the router's use.
  auto on = [&](std::string_view pattern, void (Server::*fn)(ResponseWriter&, const Request&)) {
    rt.Handle(pattern, [this, fn](ResponseWriter& w, const Request& r) { (this->*fn)(w, r); });
  };
  on("GET /inbox", &Server::inboxList);
  on("POST /inbox/items", &Server::inboxEnqueue);
  on("GET /inbox/items/{id}", &Server::inboxGet);
  on("PATCH /inbox/items/{id}", &Server::inboxUpdate);
  on("DELETE /inbox/items/{id}", &Server::inboxDelete);
  on("POST /inbox/move", &Server::inboxMove);
  on("POST /inbox/pause", &Server::inboxPause);
  on("POST /inbox/resume", &Server::inboxResume);
  on("POST /inbox/items/{id}/retry", &Server::inboxRetry);
  on("POST /inbox/items/{id}/refresh", &Server::inboxRefresh);
}

void Server::inboxList(ResponseWriter& w, const Request&) {
  auto c = ctl();
  writeInboxJSON(w, 200, si::SnapshotJSON(c->Inbox().Snapshot()));
}

void Server::inboxEnqueue(ResponseWriter& w, const Request& r) {
  auto body = inboxBody(r);
  // An undecodable body yields an empty input and is refused like a blank one. That refusal also
  // ensures that body holds a value wherever it is dereferenced below.
  std::string input = body ? inboxField(*body, "input") : std::string();
  if (blankInput(input)) return refuseMissing(w, "input");
  // "Steer" and "STEER" count as steering; an absent intent or any other word is queued as a
  // follow-up.
  bool steer = ascii::EqualFold(inboxField(*body, "intent"), "steer");
  auto c = ctl();
  // The path is noted first because ensuring it may give an unsaved session its first one, say
  // from empty to "a/b". Only such a change calls for a new lease, and it is taken before anything
  // is queued, so a session in use elsewhere is reported with no item added.
  std::string before = c->SessionPath();
  c->Lifecycle().switching().EnsureSessionPath();
  if (std::string after = c->SessionPath(); after != before && !after.empty()) {
    if (Error err = rebindSessionLease(after)) return sessionInUse(w, err);
  }
  control::InboxRequest req;
  req.Intent = steer ? "steer" : "followup";
  req.Display = input;
  req.Raw = input;
  req.Submit = input;
  req.Source = "http";
  req.Idempotency = inboxField(*body, "idempotencyKey");
  // Only one branch runs, so req is moved from once. Both give the same kind of receipt or error.
  auto receipt = steer ? c->Inbox().TryEnqueueAndSteer(std::move(req)) : c->Inbox().TryEnqueueFollowup(std::move(req));
  if (!receipt) return writeInboxError(w, receipt.error());
  // 202 rather than 200: the item has been accepted into the inbox, and the reply does not wait
  // for a turn to handle it.
  writeInboxJSON(w, 202, si::ReceiptJSON(*receipt));
}

void Server::inboxGet(ResponseWriter& w, const Request& r) {
  auto c = ctl();
  if (noSuchItemYet(w, c)) return;
  // A found item comes as a pair, its metadata first and its envelope second.
  auto item = c->Inbox().ReadItem(r.PathValue("id"));
  if (!item) return writeInboxError(w, item.error());
  // Both halves are encoded before anything is written, so a failure in either can still be
  // answered with a 500.
  auto envelope = si::EnvelopeJSON(item->second);
  auto meta = si::ItemJSON(item->first);
  if (!envelope) return writeErr(w, 500, envelope.error());
  if (!meta) return writeErr(w, 500, meta.error());
  // The two pieces are JSON already and are joined as they stand; encoding them again would turn
  // them into quoted strings.
  writeJSONBytes(w, 200, "{\"envelope\":" + *envelope + ",\"meta\":" + *meta + "}");
}

void Server::inboxUpdate(ResponseWriter& w, const Request& r) {
  auto body = inboxBody(r);
  std::string input = body ? inboxField(*body, "input") : std::string();
  if (blankInput(input)) return refuseMissing(w, "input");
  auto c = ctl();
  if (noSuchItemYet(w, c)) return;
  // The one input is passed three times, in line with inboxEnqueue, which fills Display, Raw and
  // Submit with the same text.
  auto meta = c->Inbox().UpdateItem(r.PathValue("id"), input, input, input);
  if (!meta) return writeInboxError(w, meta.error());
  writeInboxJSON(w, 200, si::ItemJSON(*meta));
}

void Server::inboxDelete(ResponseWriter& w, const Request& r) {
  auto c = ctl();
  if (noSuchItemYet(w, c)) return;
  if (Error err = c->Inbox().DeleteItem(r.PathValue("id"))) return writeInboxError(w, err);
  w.WriteHeader(204);
}

void Server::inboxMove(ResponseWriter& w, const Request& r) {
  auto body = inboxBody(r);
  std::string id = body ? inboxField(*body, "id") : std::string();
  // Covers an undecodable body as well as a missing id, so the lookup of toIndex below has an
  // object to search.
  if (id.empty()) return refuseMissing(w, "id");
  // Zero stands when toIndex is absent or not a JSON integer, such as "2" or 2.5. No range is
  // checked here: a negative or large index reaches MoveItem unchanged.
  int64_t to = 0;
  if (const auto* v = json::FindKeyFold(*body, "toIndex"); v && v->is_number_integer()) to = v->get<int64_t>();
  auto c = ctl();
  if (noSuchItemYet(w, c)) return;
  if (Error err = c->Inbox().MoveItem(id, to)) return writeInboxError(w, err);
  w.WriteHeader(204);
}

void Server::inboxPause(ResponseWriter& w, const Request&) {
  auto c = ctl();
  if (noSessionYet(w, c)) return;
  if (Error err = c->Inbox().SetPaused(true)) return writeInboxError(w, err);
  w.WriteHeader(204);
}

void Server::inboxResume(ResponseWriter& w, const Request&) {
  auto c = ctl();
  if (noSessionYet(w, c)) return;
  if (Error err = c->Inbox().SetPaused(false)) return writeInboxError(w, err);
  w.WriteHeader(204);
}

void Server::inboxRetry(ResponseWriter& w, const Request& r) {
  auto c = ctl();
  if (noSuchItemYet(w, c)) return;
  if (Error err = c->Inbox().RetryItem(r.PathValue("id"))) return writeInboxError(w, err);
  w.WriteHeader(204);
}

void Server::inboxRefresh(ResponseWriter& w, const Request& r) {
  auto c = ctl();
  if (noSuchItemYet(w, c)) return;
  if (Error err = c->Inbox().RefreshReferences(r.PathValue("id"))) return writeInboxError(w, err);
  w.WriteHeader(204);
}

}  // namespace qm::serve
