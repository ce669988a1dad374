/*
 * Starts telemetry from the two desktop switches and returns a sink decorator that holds the
 * reporter. With both switched off, nothing is started.
 */
#include "desktop/window_telemetry.h"

#include "base/ascii.h"
#include "config/storage.h"
#include "desktop/start.h"
#include "telemetry/sink.h"

namespace qm::desktop {

SinkDecorator windowTelemetry(const config::Config& cfg, const std::string& base) {
  const auto& ping = cfg.Desktop.Telemetry;
  const auto& metrics = cfg.Desktop.Metrics;
  SinkDecorator unchanged = [](event::SinkPtr s) { return s; };
  // An unset switch counts as on, so only two explicit false values skip the start.
  if (ping.has_value() && !*ping && metrics.has_value() && !*metrics) return unchanged;
  telemetry::StartOptions o;
  o.Setting = "on";
  o.Version = std::string(kVersion);
  o.Surface = "desktop";
  o.SkipPing = ping.has_value() && !*ping;
  o.Home = std::string(ascii::TrimSpace(config::storageRootDir("home")));
  o.DefaultOn = true;
  o.Proxy = cfg.NetworkProxySpec();
  o.Language = cfg.Language;
  o.Base = base;
  telemetry::ReporterPtr reporter = telemetry::Start(o);
  if (metrics.has_value() && !*metrics) {
    // The ping and the upload of earlier batches still run; the reporter lives with the decorator.
    return [reporter](event::SinkPtr s) { return s; };
  }
  // The captured pointer keeps the reporter alive for as long as a copy of the decorator exists.
  return [reporter](event::SinkPtr s) { return telemetry::Wrap(reporter, std::move(s)); };
}

}  // namespace qm::desktop
