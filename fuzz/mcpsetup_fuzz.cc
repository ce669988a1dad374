// Pasted MCP setups: any text parses or fails with a message, never crashes;
// every draft has a name, the notes name drafts that exist, a command-line
// draft is a command or an address but not both, and parsing is a pure function.
#include <set>
#include <string>

#include "fuzz.h"
#include "mcpsetup/mcpsetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  auto p = qm::mcpsetup::Parse(text);
  auto again = qm::mcpsetup::Parse(text);
  QM_FUZZ_CHECK(p.has_value() == again.has_value());
  if (!p) {
    QM_FUZZ_CHECK(!p.error().Message().empty());
    QM_FUZZ_CHECK(again.error().Message() == p.error().Message());
    return 0;
  }
  QM_FUZZ_CHECK(!p->Entries.empty());
  QM_FUZZ_CHECK(p->Risks == again->Risks);
  std::set<std::string> names;
  for (const auto& e : p->Entries) {
    QM_FUZZ_CHECK(e.Name.find_first_not_of(" \t\r\n") != std::string::npos);
    names.insert(e.Name);
  }
  for (const auto& r : p->Risks) {
    QM_FUZZ_CHECK(names.contains(r.Server));
    QM_FUZZ_CHECK(r.Kind == "shell" || r.Kind == "unknown-host" || r.Kind == "secret");
    QM_FUZZ_CHECK(!r.Detail.empty());
  }
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first != std::string_view::npos && text[first] != '{') {
    QM_FUZZ_CHECK(p->Entries.size() == 1);
    QM_FUZZ_CHECK(p->Entries[0].Command.empty() || p->Entries[0].URL.empty());
  }
  for (const auto& e : p->Entries) (void)qm::mcpsetup::RedactURL(e.URL);
  (void)qm::mcpsetup::Tokenize(text.substr(0, 4096));
  return 0;
}
