/*
 * Appends a bash epilogue that reports the exit status of each stage of a command's last pipeline,
 * then takes that report out of the captured text again. The factory switches a probe on by giving
 * it a random token. wrap prints the statuses behind a marker built from that token; harvest has
 * read strip the marker lines and stores the statuses in the record. Wrapping and harvesting need
 * the same token, or the marker is not found.
 */
#include "shellrun/probe.h"

#include <array>

#include "evidence/shell_contract.h"
#include "platform/random.h"
#include "text/strconv.h"
#include "text/strings.h"

namespace qm::shellrun {

pipeStatusProbe newPipeStatusProbe(sandbox::ShellKind kind, std::string_view, std::string_view command,
                                   bool background) {
  if (background || kind != sandbox::ShellKind::Bash) return {};
  if (!evidence::PipeStatusCanDecideVerification(command)) return {};
  std::array<uint8_t, 8> bytes{};
  // Without random bytes the probe stays off rather than use a token that could be predicted.
  if (!platform::CryptoRandom(std::span<uint8_t>(bytes.data(), bytes.size()))) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return pipeStatusProbe(std::move(token));
}

std::string pipeStatusProbe::wrap(std::string_view command) const {
  if (!active()) return std::string(command);
  // "$?" is captured beside PIPESTATUS because under pipefail it differs from
  // the last stage's status; the shell then exits with it unchanged.
  std::string out(command);
  // The leading line feed keeps a trailing comment in the command from swallowing the epilogue.
  // For "false | true" under pipefail the array is (1 0 1): the marker line shows "1 0" and the
  // shell exits with 1.
  out += "\n__qm_ps=(\"${PIPESTATUS[@]}\" \"$?\"); printf '%s %s\\n' '";
  out += marker();
  out += "' \"${__qm_ps[*]:0:${#__qm_ps[@]}-1}\" >&2; exit \"${__qm_ps[${#__qm_ps[@]}-1]:-0}\"\n";
  return out;
}

std::optional<std::vector<int64_t>> parsePipeStatus(std::string_view text) {
  auto fields = text::Fields(text);
  if (fields.empty()) return std::nullopt;
  std::vector<int64_t> out;
  for (auto f : fields) {
    auto v = text::ParseInt(f, 10, 64);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::pair<std::string, std::optional<std::vector<int64_t>>> pipeStatusProbe::read(std::string_view text) const {
  const std::string m = marker();
  if (!active() || text.find(m) == std::string_view::npos) return {std::string(text), std::nullopt};
  std::optional<std::vector<int64_t>> statuses;
  std::string out;
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Output without a final line feed puts the marker at the end of its last line.
    size_t at = piece.find(m);
    if (at != std::string_view::npos) {
      // A later marker line replaces earlier statuses, even with none when its fields do not
      // parse.
      statuses = parsePipeStatus(piece.substr(at + m.size()));
      std::string_view before = piece.substr(0, at);
      if (!text::TrimSpace(before).empty()) {
        if (!first) out += '\n';
        out.append(before);
        first = false;
      }
    } else {
      if (!first) out += '\n';
      out.append(piece);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, statuses};
}

std::string pipeStatusProbe::harvest(std::string_view output, tool::ShellExecution* record) const {
  if (!active() || !record) return std::string(output);
  auto [clean, statuses] = read(output);
  // A missing or unreadable marker line empties the record's list, so no earlier statuses linger.
  record->PipeStatus = statuses.value_or(std::vector<int64_t>{});
  record->OutputTail = read(record->OutputTail).first;
  return clean;
}

}  // namespace qm::shellrun
