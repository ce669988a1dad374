/*
 * Passes each event's text and detail through the dispatcher's strategy, then hands the event to
 * the inner sink. A block drops the event, while any other strategy error or a changed kind falls
 * back to the original text. Emit works on its own copy of the dispatcher pointer, so no lock is
 * held while extension code runs.
 */
#include "control/frontend_sink.h"

#include "base/context.h"
#include "eventwire/eventwire.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_dispatch/payload.h"
#include "log/log.h"
#include "text/printf.h"

namespace qm::control {

namespace {
constexpr std::string_view kFrontendSlot = "frontend_events";
constexpr std::string_view kFrontendPoint = "frontend.event";
}  // namespace

// The base is initialized first and copies inner before it is moved from. The no-op sink in place
// of a null one lets Emit call inner_ unchecked.
frontendEventSink::frontendEventSink(event::SinkPtr inner, std::shared_ptr<extension::dispatch::Dispatcher> d)
    : event::AuditForwarder(inner), inner_(inner ? std::move(inner) : event::NopSink()), d_(std::move(d)) {}

void frontendEventSink::setDispatcher(std::shared_ptr<extension::dispatch::Dispatcher> d) {
  if (!d) return;
  std::lock_guard lock(warnMu_);
  d_ = std::move(d);
}

std::shared_ptr<extension::dispatch::Dispatcher> frontendEventSink::dispatcher() const {
  std::lock_guard lock(warnMu_);
  return d_;
}

// The lock covers only the set and is released before logging. With key "block|guard", a second
// block by guard logs nothing, even if its reason differs.
void frontendEventSink::warnOnce(const std::string& key, const std::string& message) {
  {
    std::lock_guard lock(warnMu_);
    if (!warned_.insert(key).second) return;
  }
  log::Warn("controller: " + message, {});
}

void frontendEventSink::Emit(event::Event e) {
  const std::string_view name = eventwire::KindName(static_cast<int>(e.Kind));
  const auto d = dispatcher();
  if (name.empty() || !d) {
    inner_->Emit(std::move(e));
    return;
  }
  extension::dispatch::FrontendEventPayload payload;
  payload.Kind = std::string(name);
  payload.Text = e.Text;
  payload.Detail = e.Detail;
  // The strategy edits payload in place and may fail halfway, so the fallback needs this untouched
  // copy.
  const extension::dispatch::FrontendEventPayload original = payload;
  if (d->Strategy(kFrontendSlot).second) {
    auto ruled = d->RunStrategy(Background(), kFrontendSlot, kFrontendPoint, &payload);
    if (!ruled) {
      const Error& err = ruled.error();
      if (const auto* b = As<extension::dispatch::BlockError>(err)) {
        warnOnce("block|" + b->Plugin,
                 "extension frontend event suppressed: " +
                     text::Sprintf("extension %s blocked %s: %s", b->Plugin, b->Point, b->Reason));
        // Neither the dispatcher's Event call nor the inner sink gets a blocked event.
        return;
      }
      std::string plugin = "unknown";
      if (const auto* f = As<extension::dispatch::FailureError>(err)) {
        plugin = f->Plugin;
      } else if (const auto* v = As<extension::dispatch::ViolationError>(err)) {
        plugin = v->Plugin;
      }
      warnOnce("failure|" + plugin,
               "extension frontend event strategy failed; emitting the original event: " + err.Message());
      payload = original;
    } else if (payload.Kind != original.Kind) {
      warnOnce("kind", "extension frontend event strategy tried to change the event kind; emitting the original event");
      payload = original;
    }
  }
  // Must come before the moves below, which take the strings out of payload.
  d->Event(kFrontendPoint, payload);
  e.Text = std::move(payload.Text);
  e.Detail = std::move(payload.Detail);
  inner_->Emit(std::move(e));
}

}  // namespace qm::control
