// The extension runtime's hold on a fresh input: the "input.receive"
// interceptors of the runtime's dispatcher may rewrite it or block the turn.
#include "control/services/services.h"
#include "event/event.h"
#include "extension_dispatch/dispatcher.h"

namespace qm::control {

namespace {

class extensionInput final : public ExtensionServices {
 public:
  Result<std::optional<std::string>> InterceptInputReceive(
      const Context& ctx, const std::shared_ptr<extension::dispatch::Dispatcher>& dispatcher, std::string_view text,
      event::Sink& notices) override {
    if (!dispatcher) return std::optional<std::string>(std::string(text));
    extension::dispatch::InputPayload payload;
    payload.Text = std::string(text);
    QM_ASSIGN_OR_RETURN(extension::dispatch::Outcome out, dispatcher->Intercept(ctx, "input.receive", &payload));
    if (out.Blocked) {
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kWarn;
      e.Text = "Turn blocked by an extension.";
      e.Detail = out.BlockReason;
      notices.Emit(std::move(e));
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(payload.Text));
  }
};

}  // namespace

std::shared_ptr<ExtensionServices> NewExtensionInput() { return std::make_shared<extensionInput>(); }

}  // namespace qm::control
