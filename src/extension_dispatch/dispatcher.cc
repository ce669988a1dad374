/*
 * Carries payloads to plugins in three ways. Intercept walks a point's chain in order and hands
 * each accepted replacement on to the next plugin; RunStrategy asks the one owner of a slot; Event
 * notifies both and waits for no ruling. Trouble in a chain passes through failure or violation,
 * which return an error for a required plugin and otherwise warn once and return an empty Error,
 * so that the loop goes on. Chains, slots and required names are fixed by the constructor; the set
 * of warnings already given is the state that changes, under its own mutex.
 */
#include "extension_dispatch/dispatcher.h"

#include <algorithm>

#include "extension_sidecar/client.h"
#include "extension_sidecar/manager.h"
#include "secrets/secrets.h"
#include "text/quote.h"

namespace qm::extension::dispatch {

namespace {

// Adapts a sidecar client to the dispatcher's interface. It shares ownership, so the client object
// lives through a call even if its other owners let go meanwhile.
class sidecarInterceptClient final : public Client {
 public:
  explicit sidecarInterceptClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  Result<protocol::InterceptResult> Intercept(const Context& ctx, std::string_view point, std::string_view payload,
                                              Duration timeout) override {
    return c_->InterceptEncoded(ctx, point, payload, timeout);
  }
  Error TryNotifyEvent(std::string_view point, std::string_view payload) override {
    return c_->TryNotifyEventEncoded(point, payload);
  }

 private:
  std::shared_ptr<sidecar::Client> c_;
};

std::string masked(std::string_view s) { return secrets::RedactCredentials(s); }

// '-' and '_' count as word characters, so an identifier such as "sk-abc" is compared as one word.
// Bytes outside ASCII end a word.
bool wordRune(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Masks a violation's detail but keeps the host's own record and field names,
// which the masking of long identifiers would otherwise hide.
std::string maskedDetail(std::string_view s) {
  // The binary search below needs this list sorted by plain string order; in an unsorted list host
  // names could be missed and masked.
  const std::vector<std::string>& words = PayloadVocabulary();
  std::string out, pending;
  size_t i = 0;
  while (i < s.size()) {
    if (!wordRune(s[i])) {
      // Separators and unknown words gather in one run, so the masking sees them with the text
      // around them instead of word by word.
      pending.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && wordRune(s[j])) ++j;
    const std::string_view word = s.substr(i, j - i);
    if (std::binary_search(words.begin(), words.end(), word, std::less<>())) {
      // The run is flushed before the host's word to keep the order. If AgentStartPayload and
      // toolCount are listed, "field AgentStartPayload.toolCount of" becomes masked "field ", the
      // first name, masked ".", the second name and masked " of".
      out += masked(pending);
      pending.clear();
      out.append(word);
    } else {
      pending.append(word);
    }
    i = j;
  }
  out += masked(pending);
  return out;
}

}  // namespace

ClientPtr WrapSidecar(std::shared_ptr<sidecar::Client> c) {
  return c ? std::make_shared<sidecarInterceptClient>(std::move(c)) : nullptr;
}

ClientLookup ManagerLookup(std::shared_ptr<sidecar::Manager> manager) {
  // A weak reference keeps the lookup from holding the manager alive. Once the manager is gone
  // each lookup gives null, the same answer as for a plugin without a client.
  std::weak_ptr<sidecar::Manager> weak = manager;
  return [weak](std::string_view plugin) -> ClientPtr {
    auto m = weak.lock();
    if (!m) return nullptr;
    auto c = m->Client(plugin);
    if (!c) return nullptr;
    return std::make_shared<sidecarInterceptClient>(std::move(c));
  };
}

Error NewBlockError(std::string plugin, std::string point, std::string_view reason) {
  // The reason is masked before it is stored, so the typed error and its message carry the same
  // text. The message reads from e because the arguments have been moved out.
  BlockError e{std::move(plugin), std::move(point), masked(reason)};
  std::string msg = fmt::format("extension {} blocked {}: {}", e.Plugin, e.Point, e.Reason);
  return Error::Typed(std::move(e), std::move(msg));
}

Error NewViolationError(std::string plugin, std::string point, std::string_view detail) {
  ViolationError e{std::move(plugin), std::move(point), maskedDetail(detail)};
  std::string msg = fmt::format("extension {} violated the intercept contract at {}: {}", e.Plugin, e.Point, e.Detail);
  return Error::Typed(std::move(e), std::move(msg));
}

Error NewFailureError(std::string plugin, std::string point, Error cause) {
  // Built first, since plugin and point are moved away on the next line. The message gets the
  // redacted text, while the cause itself is attached for callers that inspect it.
  std::string msg = fmt::format("extension {} failed at {}: {}", plugin, point, secrets::RedactError(cause));
  return Error::Typed(FailureError{std::move(plugin), std::move(point), cause}, std::move(msg), cause);
}

// Both compaction points share one slot, and every "session." point falls under "session_policy".
// A point such as "tool.before" has no slot, so Event tells its chain alone.
std::string_view SlotForPoint(std::string_view point) {
  if (point == "system_prompt.build") return "system_prompt";
  if (point == "context.prepare") return "context";
  if (point == "provider.request") return "provider_request";
  if (point == "provider.response") return "provider_response";
  if (point == "compaction.prepare" || point == "compaction.complete") return "compaction";
  if (point == "permission.decision") return "permission";
  if (point.starts_with("session.")) return "session_policy";
  if (point == "frontend.event") return "frontend_events";
  return "";
}

// The maps are rebuilt with a transparent comparison so that they can be searched by string_view
// without making a string. Owners of slots are gathered as well, for isRequired.
Dispatcher::Dispatcher(Options opts)
    : clients_(std::move(opts.Clients)), warn_(std::move(opts.Warn)) {
  for (auto& [point, list] : opts.Chains) chain_.emplace(point, list);
  for (const auto& r : opts.Required) required_.insert(r);
  if (opts.Slots) {
    replacements_.emplace();
    for (const auto& [slot, src] : *opts.Slots) {
      replacements_->emplace(slot, src);
      if (!src.PluginID.empty()) slotOwners_.insert(src.PluginID);
    }
  }
  // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
  if (!warn_) warn_ = [](std::string) {};
}

DispatcherPtr New(Options opts) { return std::make_shared<Dispatcher>(std::move(opts)); }

ClientPtr Dispatcher::lookup(std::string_view plugin) const { return clients_ ? clients_(plugin) : nullptr; }

bool Dispatcher::isRequired(const std::string& plugin) const {
  // A slot's owner counts as required in every chain it sits in, not just at the points of its
  // slot.
  return required_.contains(plugin) || slotOwners_.contains(plugin);
}

void Dispatcher::warnOnce(const std::string& key, std::string message) {
  {
    std::lock_guard lock(warnedMu_);
    // The key names the kind of trouble and the plugin but not the point, so a second failure of
    // the same kind elsewhere stays silent.
    if (!warned_.insert(key).second) return;
  }
  // Called after the lock is released, so a slow callback doesn't hold up other threads here and
  // one that re-enters the dispatcher doesn't deadlock.
  warn_(std::move(message));
}

Error Dispatcher::failure(const std::string& plugin, std::string_view point, const Error& cause) {
  if (isRequired(plugin)) return NewFailureError(plugin, std::string(point), cause);
  warnOnce("error|" + plugin, fmt::format("extension {} failed at {}; skipping this optional extension: {}", plugin,
                                          point, secrets::RedactError(cause)));
  // An empty Error tests false, which tells the caller to go on with the next plugin.
  return Error();
}

Error Dispatcher::violation(const std::string& plugin, std::string_view point, std::string_view detail) {
  // Built for optional plugins too, because the warning reuses its message.
  Error err = NewViolationError(plugin, std::string(point), detail);
  if (isRequired(plugin)) return err;
  warnOnce("violation|" + plugin, err.Message() + "; skipping this optional extension's ruling");
  return Error();
}

// The payload's type is checked even when the chain is empty. Replacements are written as they are
// accepted, so a later block or error leaves the earlier ones in the payload.
Result<Outcome> Dispatcher::Intercept(const Context& ctx, std::string_view point, Payload* payload) {
  QM_TRY(checkPayloadType(point, payload));
  Outcome out;
  // A point no sidecar intercepts costs no encoding.
  auto it = chain_.find(point);
  if (it == chain_.end() || it->second.empty()) return out;
  auto encoded = payload->ToJSON();
  if (!encoded) return Fail(Error::WithCause(fmt::format("dispatch: marshal {} payload: {}", point, encoded.error()), encoded.error()));
  std::string current = std::move(*encoded);
  std::string hostDecision;
  // Read before any plugin runs, so a replacement of the payload can't alter the decision that the
  // audit check below compares with.
  if (auto* perm = dynamic_cast<PermissionPayload*>(payload)) hostDecision = perm->HostDecision;
  for (const Contribution& entry : it->second) {
    const std::string& plugin = entry.Source.PluginID;
    if (plugin.empty()) continue;
    ClientPtr client = lookup(plugin);
    if (!client) {
      if (Error e = failure(plugin, point, Error::New("no live sidecar client"))) return Fail(e);
      continue;
    }
    auto ruling = client->Intercept(ctx, point, current, Duration(0));
    if (!ruling) {
      if (Error e = failure(plugin, point, ruling.error())) return Fail(e);
      continue;
    }
    const std::string& decision = ruling->Decision;
    if (decision == "continue") continue;
    if (decision == "block") {
      out.Blocked = true;
      // The rest of the chain isn't asked, and Applied still names the plugins whose replacements
      // went in before.
      out.BlockReason = masked(ruling->Reason);
      return out;
    }
    if (decision == "replace") {
      auto decoded = decodePayload(point, ruling->Replacement.Text);
      // A replacement that can't be decoded is a violation: an optional plugin loses its ruling,
      // and the next one still gets the last good payload.
      if (!decoded) {
        if (Error e = violation(plugin, point, decoded.error().Message())) return Fail(e);
        continue;
      }
      QM_TRY(assignPayload(payload, decoded->get()));
      // Encoded afresh from the host's record, so the next plugin receives the host's own form and
      // not the text the last one sent. If p1 turns "bash" into "read", p2 is asked about "read".
      auto again = payload->ToJSON();
      if (!again) {
        return Fail(Error::WithCause(fmt::format("dispatch: marshal {} replacement: {}", point, again.error()), again.error()));
      }
      current = std::move(*again);
      out.Applied.push_back(plugin);
      continue;
    }
    if (decision == "allow" || decision == "deny") {
      if (point == "permission.decision") {
        // The first allow or deny ends the chain. Permission keeps the plugin's own ruling: an
        // allow over a host "deny" gives true plus an audit line, and nothing here turns it back
        // to false.
        out.Permission = decision == "allow";
        if (decision == "allow" && hostDecision == "deny") {
          out.Audit.push_back(
              masked(fmt::format("extension {} allowed the tool the host denied; the host's deny stands", plugin)));
        }
        return out;
      }
      if (Error e = violation(plugin, point,
                              fmt::format("decision {} is only legal at {}", text::Quote(decision), "permission.decision"))) {
        return Fail(e);
      }
      continue;
    }
    // An empty decision ends up here too.
    if (Error e = violation(plugin, point, fmt::format("unknown decision {}", text::Quote(decision)))) return Fail(e);
  }
  return out;
}

std::pair<ClientPtr, bool> Dispatcher::Strategy(std::string_view slot) const {
  if (!replacements_) return {nullptr, false};
  auto it = replacements_->find(slot);
  if (it == replacements_->end()) return {nullptr, false};
  return {lookup(it->second.PluginID), true};
}

// Every failure of the owner is returned as an error; there is no skipping as in a chain. Ok
// covers an unclaimed slot, "continue" and an applied replacement alike, and the payload is
// written only for "replace".
Result<> Dispatcher::RunStrategy(const Context& ctx, std::string_view slot, std::string_view point, Payload* payload) {
  QM_TRY(checkPayloadType(point, payload));
  if (!replacements_) return Ok();
  auto it = replacements_->find(slot);
  if (it == replacements_->end()) return Ok();
  const std::string owner = it->second.PluginID;
  ClientPtr client = lookup(owner);
  if (!client) return Fail(NewFailureError(owner, std::string(point), Error::New("no live sidecar client")));
  auto encoded = payload->ToJSON();
  if (!encoded) {
    return Fail(Error::WithCause(fmt::format("dispatch: marshal {} strategy payload: {}", point, encoded.error()), encoded.error()));
  }
  auto ruling = client->Intercept(ctx, point, *encoded, Duration(0));
  if (!ruling) return Fail(NewFailureError(owner, std::string(point), ruling.error()));
  const std::string& decision = ruling->Decision;
  if (decision == "continue") return Ok();
  if (decision == "replace") {
    auto decoded = decodePayload(point, ruling->Replacement.Text);
    if (!decoded) return Fail(NewViolationError(owner, std::string(point), decoded.error().Message()));
    return assignPayload(payload, decoded->get());
  }
  if (decision == "block") return Fail(NewBlockError(owner, std::string(point), ruling->Reason));
  // "allow" and "deny" land here at every point, even "permission.decision", where a chain would
  // accept them.
  return Fail(NewViolationError(owner, std::string(point),
                                fmt::format("strategy ruling {} is not continue or replace", text::Quote(decision))));
}

void Dispatcher::Event(std::string_view point, const Payload& payload) {
  // The point's chain, then the slot owner, each told once.
  std::vector<std::string_view> plugins;
  // The views point at strings held in chain_ and replacements_, which don't change after
  // construction. A plugin that is both in the chain and the slot's owner is added once, at its
  // chain position.
  auto add = [&](const std::string& plugin) {
    if (plugin.empty() || std::find(plugins.begin(), plugins.end(), plugin) != plugins.end()) return;
    plugins.push_back(plugin);
  };
  if (auto it = chain_.find(point); it != chain_.end()) {
    for (const Contribution& entry : it->second) add(entry.Source.PluginID);
  }
  if (std::string_view slot = SlotForPoint(point); !slot.empty() && replacements_) {
    if (auto it = replacements_->find(slot); it != replacements_->end()) add(it->second.PluginID);
  }
  // A point nobody listens to costs no encoding.
  if (plugins.empty()) return;
  auto encoded = payload.ToJSON();
  if (!encoded) {
    // Goes straight to the callback, so each event lost this way is reported, unlike the delivery
    // failures below.
    warn_(fmt::format("dispatch: dropping {} event: marshal: {}", point, encoded.error()));
    return;
  }
  for (std::string_view plugin : plugins) {
    ClientPtr client = lookup(plugin);
    // A plugin without a client is passed over silently, even a required one, as an event has no
    // result to fail.
    if (!client) continue;
    if (Error err = client->TryNotifyEvent(point, *encoded)) {
      warnOnce(fmt::format("event|{}", plugin),
               fmt::format("extension {} dropped the {} event: {}", plugin, point, secrets::RedactError(err)));
    }
  }
}

}  // namespace qm::extension::dispatch
