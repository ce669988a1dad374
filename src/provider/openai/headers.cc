/*
 * Prepares what configuration adds to a request: custom headers, the API key header and extra body
 * fields. Both clean functions trim names, drop blank and adapter-owned ones, and return nullopt
 * instead of an empty map. applyCustomHeaders cleans its input itself, so callers may hand it the
 * raw map.
 */
#include "provider/errors.h"
#include "provider/openai/openai.h"
#include "text/strings.h"

namespace qm::provider::openai {

std::optional<std::map<std::string, std::string>> cleanCustomHeaders(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string name(text::TrimSpace(k));
    std::string value(text::TrimSpace(v));
    if (name.empty() || value.empty()) continue;
    std::string lower = text::ToLowerASCII(name);
    // The adapter owns these: the key, the framing and the stream format.
    if (lower == "host" || lower == "accept" || lower == "content-type" || lower == "authorization") continue;
    // Keys that differ only in outer blanks meet here and the later in map order wins: " X-A"
    // sorts before "X-A", so the value of "X-A" stays.
    out[std::move(name)] = std::move(value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void applyCustomHeaders(netclient::Header& h, const std::map<std::string, std::string>& headers) {
  auto clean = cleanCustomHeaders(headers);
  if (!clean) return;
  for (const auto& [k, v] : *clean) h.Set(k, v);
}

void applyAPIKeyHeader(netclient::Header& h, std::string_view key, std::string_view base_url) {
  std::string_view k = text::TrimSpace(key);
  if (k.empty()) return;
  // One header or the other is set, never both.
  if (IsMiMoEndpoint(base_url)) {
    h.Set("api-key", std::string(k));
  } else {
    h.Set("Authorization", "Bearer " + std::string(k));
  }
}

bool reservedExtraBodyField(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"model",
                                                   "tools",
                                                   "stream",
                                                   "messages",
                                                   "thinking",
                                                   "max_tokens",
                                                   "temperature",
                                                   "stream_options",
                                                   "reasoning_effort",
                                                   "max_output_tokens",
                                                   "max_completion_tokens"};
  // Folds case but does not trim, so a padded name such as " model" matches only after
  // cleanExtraBody has trimmed it.
  std::string lower = text::ToLowerASCII(name);
  for (std::string_view r : kReserved) {
    if (lower == r) return true;
  }
  return false;
}

std::optional<std::map<std::string, std::any>> cleanExtraBody(const std::map<std::string, std::any>& in) {
  std::map<std::string, std::any> out;
  for (const auto& [k, v] : in) {
    std::string name(text::TrimSpace(k));
    if (name.empty() || reservedExtraBodyField(name)) continue;
    // The value is copied as it is. An empty std::any survives too and becomes JSON null in the
    // request body.
    out[std::move(name)] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qm::provider::openai
