// The argument lists of slash commands: fixed subcommand tables and the
// names of the snapshot the controller gathers per completion request.
#include <set>

#include "config/catalog/catalog_effort.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "control/commands/slash.h"
#include "i18n/messages.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Takes the hint last although SlashItem stores it before the descend flag, so the two are swapped
// here. The views are copied into strings, which lets an item outlive the text it was built from.
// The kind stays empty for argument rows.
SlashItem arg(std::string_view label, std::string_view insert, bool descend, std::string_view hint) {
  return SlashItem{std::string(label), std::string(insert), std::string(hint), descend, ""};
}
// Label and insert text equal, no descent.
SlashItem plain(std::string_view label, std::string_view hint = "") { return arg(label, label, false, hint); }

// Keeps the order and any duplicates of names; a caller that needs unique names must merge them
// first, as allMCPArgNames does.
std::vector<SlashItem> plainList(const std::vector<std::string>& names, std::string_view hint = "") {
  std::vector<SlashItem> out;
  for (const auto& n : names) out.push_back(plain(n, hint));
  return out;
}

std::vector<SlashItem> goalArgItems() {
  return {plain("status", "show active goal and budget runtime"),
          plain("pause", "pause the running goal (keeps all state)"),
          plain("resume", "resume a paused goal (adds one turn slice)"), plain("clear", "stop goal mode")};
}

// A row that descends ends its insert text in a blank. Accepting "restore " leaves a line whose
// next argument is empty, so the following request reaches memoryArgItems with two words and gets
// the second level. Rows such as "recall" have no blank because nothing follows them.
std::vector<SlashItem> memoryTable() {
  return {arg("recall", "recall", false, "show the latest automatic recall decision"),
          arg("revisions", "revisions ", true, "show revision history"),
          arg("restore", "restore ", true, "restore an older revision"),
          arg("archived", "archived", false, "show archived facts"),
          arg("recover", "recover ", true, "recover an archived fact"),
          arg("instructions", "instructions", false, "show precedence, imports, and diagnostics")};
}

// "new " ends in a blank but does not descend: its argument is free text, and skillArgItems has no
// list to offer for it.
std::vector<SlashItem> skillsTable() {
  const auto& m = i18n::Active();
  return {arg("show", "show ", true, m.ArgSkillShow), arg("enable", "enable ", true, "enable a disabled skill"),
          arg("disable", "disable ", true, "disable an enabled skill"), arg("new", "new ", false, m.ArgSkillNew),
          arg("paths", "paths", false, m.ArgSkillPaths)};
}

std::vector<SlashItem> mcpTable() {
  const auto& m = i18n::Active();
  return {arg("add", "add ", true, m.ArgMcpAdd),
          arg("connect", "connect ", true, "connect a configured MCP server"),
          arg("show", "show ", true, "show MCP server details"),
          arg("tools", "tools ", true, "show MCP server tools"),
          arg("remove", "remove ", true, m.ArgMcpRemove),
          arg("import", "import", false, "import MCP servers from cc-switch")};
}

// The trailing blank leaves the line ready for the value. None of these rows descends, since the
// value is typed freely.
std::vector<SlashItem> mcpAddOptions() {
  return {arg("--http", "--http ", false, "Streamable HTTP URL"), arg("--sse", "--sse ", false, "legacy SSE URL"),
          arg("--env", "--env ", false, "KEY=VALUE (stdio)"),
          arg("--header", "--header ", false, "KEY=VALUE (remote)")};
}

std::vector<SlashItem> themeArgItems(const std::vector<std::string_view>& words) {
  // words holds the command and the finished arguments, not the one being typed. A size of one
  // therefore means the first argument, the only one this command completes.
  if (words.size() != 1) return {};
  std::vector<SlashItem> out = {plain("auto", "mode · detect system or terminal background"),
                                plain("light", "mode · force light shell"), plain("dark", "mode · force dark shell")};
  struct Theme {
    std::string_view name, mode, description;
  };
  // The views point at string literals, so the table can be static and costs nothing per request;
  // plain copies what it needs.
  static constexpr Theme themes[] = {
      {"graphite", "dark", "warm clay accent"},
      {"ember", "dark", "hot orange accent"},
      {"aurora", "dark", "cool teal accent"},
      {"midnight", "dark", "quiet violet accent"},
      {"sandstone", "light", "default warm light accent"},
      {"porcelain", "light", "soft violet light accent"},
      {"linen", "light", "muted coral light accent"},
      {"glacier", "light", "cool blue accent"},
  };
  // The mode leads the hint, as in "dark · warm clay accent", because the name alone does not tell
  // light from dark.
  for (const auto& t : themes) out.push_back(plain(t.name, std::string(t.mode) + " · " + std::string(t.description)));
  return out;
}

// A level without a text here gets an empty hint, and effortArgItems still lists it. New levels
// thus appear without a change to this function, only without an explanation.
std::string effortHint(std::string_view level) {
  const auto& m = i18n::Active();
  if (level == "auto") return std::string(m.ArgEffortAuto);
  if (level == "low") return std::string(m.ArgEffortLow);
  if (level == "medium") return std::string(m.ArgEffortMedium);
  if (level == "high") return std::string(m.ArgEffortHigh);
  if (level == "xhigh") return std::string(m.ArgEffortXHigh);
  if (level == "max") return std::string(m.ArgEffortMax);
  return "";
}

// Finds the provider entry behind the current model. The result is empty when no model is set,
// when the configuration cannot be loaded, or when the model does not resolve; effortArgItems
// treats these cases alike.
std::optional<config::ProviderEntry> currentEffortEntry(const ArgData& data) {
  if (text::TrimSpace(data.CurrentModel).empty()) return std::nullopt;
  // An empty root means the working directory.
  auto cfg = config::loadForRoot(data.ConfigRoot.empty() ? "." : data.ConfigRoot, true);
  if (!cfg) return std::nullopt;
  return config::ResolveModel(*cfg, data.CurrentModel);
}

std::vector<SlashItem> effortArgItems(const std::vector<std::string_view>& words, const ArgData& data) {
  if (words.size() != 1) return {};
  auto entry = currentEffortEntry(data);
  // The capability lookup takes a pointer, with null for an unknown entry, so the levels on offer
  // are its decision in both cases. The pointer refers into the local optional, which must stay
  // alive during the call.
  auto capability = config::EffortCapabilityForEntry(entry ? &*entry : nullptr);
  std::vector<SlashItem> out;
  for (const auto& level : capability.Levels) out.push_back(plain(level, effortHint(level)));
  return out;
}

// The first argument comes from the fixed table, the second from the snapshot. Subcommands are
// compared exactly, so only lower-case spellings reach a second level.
std::vector<SlashItem> memoryArgItems(const std::vector<std::string_view>& words, const ArgData& data) {
  if (words.size() == 1) return memoryTable();
  if (words.size() != 2) return {};
  if (words[1] == "revisions" || words[1] == "restore") return plainList(data.MemoryRefs);
  if (words[1] == "recover") {
    std::vector<SlashItem> out;
    // The insert text is quoted while the label is not: for notes.md the label is notes.md and the
    // inserted text is "notes.md" with the quotes. filterSlash compares the label, so the user
    // types the bare name to narrow the list.
    for (const auto& p : data.MemoryArchives) out.push_back(arg(p, "\"" + p + "\"", false, ""));
    return out;
  }
  return {};
}

std::vector<SlashItem> skillArgItems(const std::vector<std::string_view>& words, const ArgData& data) {
  if (words.size() == 1) return skillsTable();
  if (words.size() != 2) return {};
  // Stays null for subcommands that take no known name, such as "new" and "paths", which tells
  // them apart from a list that is merely empty.
  const std::vector<skill::Skill>* list = nullptr;
  // "cat" is accepted here as another word for "show", although skillsTable does not list it.
  if (words[1] == "show" || words[1] == "cat" || words[1] == "disable") list = &data.Skills;
  // Enabling draws on the disabled skills, while the other subcommands draw on the enabled ones.
  if (words[1] == "enable") list = &data.DisabledSkills;
  if (!list) return {};
  std::vector<SlashItem> out;
  for (const auto& s : *list) out.push_back(plain(s.Name, s.Scope));
  return out;
}

std::vector<SlashItem> mcpArgItems(const std::vector<std::string_view>& words, std::string_view current,
                                   const ArgData& data) {
  if (words.size() == 1) return mcpTable();
  std::string_view sub = words[1];
  // Tested before the two-word limit because options may come at any depth. For "/mcp add files
  // --h" the words are "/mcp", "add" and "files" and the current text is "--h"; filterSlash then
  // leaves --http and --header. Without a leading dash the user is typing a free name or command,
  // so nothing is offered.
  if (sub == "add") return current.starts_with("-") ? mcpAddOptions() : std::vector<SlashItem>{};
  if (words.size() != 2) return {};
  // Details and tools can be asked of any server the snapshot knows, so the three name lists are
  // merged. Removal and connecting below each use a single list.
  if (sub == "show" || sub == "tools") return plainList(allMCPArgNames(data));
  if (sub == "remove" || sub == "rm") return plainList(data.ServerNames, i18n::Active().ArgMcpConnected);
  if (sub == "connect") return plainList(data.DisconnectedMCP, "configured");
  return {};
}

// argItemsFor calls this only for the commands it names itself, so a command added here must be
// added to that condition as well or its list is not reached.
std::vector<SlashItem> fixedFirstArg(std::string_view command) {
  const auto& m = i18n::Active();
  if (command == "/hooks") return {plain("list", m.ArgHooksList)};
  if (command == "/language")
    return {plain("auto", m.ArgLanguageAuto), plain("en", m.ArgLanguageEn), plain("zh", m.ArgLanguageZh)};
  if (command == "/currency")
    return {plain("auto", "follow the resolved CLI locale"), plain("CNY", "Chinese yuan pricing"),
            plain("USD", "US dollar pricing")};
  if (command == "/reasoning-language")
    return {plain("auto", "follow conversation language"), plain("zh", "prefer Chinese visible reasoning"),
            plain("en", "prefer English visible reasoning")};
  return {};
}

// Chooses the list by the exact command name, slash included, and hands back unfiltered rows. An
// unknown command or an argument too deep gives an empty list, which the callers take as no
// completion.
std::vector<SlashItem> argItemsFor(std::string_view command, const std::vector<std::string_view>& words,
                                   std::string_view current, const ArgData& data) {
  bool first = words.size() == 1;
  if (command == "/model") {
    if (!first) return {};
    std::vector<SlashItem> out;
    // The hint marks the active entry by exact comparison of the whole reference; the others get
    // no hint.
    for (const auto& ref : data.ModelRefs)
      out.push_back(plain(ref, ref == data.CurrentModel ? i18n::Active().ArgModelCurrent : ""));
    return out;
  }
  if (command == "/provider") {
    if (!first) return {};
    std::vector<SlashItem> out;
    for (const auto& name : data.ProviderNames)
      out.push_back(plain(name, name == data.CurrentProvider ? i18n::Active().ArgModelCurrent : ""));
    return out;
  }
  if (command == "/effort") return effortArgItems(words, data);
  if (command == "/goal") return first ? goalArgItems() : std::vector<SlashItem>{};
  if (command == "/memory") return memoryArgItems(words, data);
  if (command == "/skills" || command == "/skill") return skillArgItems(words, data);
  if (command == "/plugins" || command == "/plugin") {
    if (first) return {arg("show", "show ", true, "show plugin capabilities and usage")};
    if (words.size() == 2 && (words[1] == "show" || words[1] == "cat")) return plainList(data.PluginNames);
    return {};
  }
  if (command == "/mcp") return mcpArgItems(words, current, data);
  if (command == "/theme") return themeArgItems(words);
  if (command == "/hooks" || command == "/language" || command == "/currency" || command == "/reasoning-language")
    return first ? fixedFirstArg(command) : std::vector<SlashItem>{};
  return {};
}

}  // namespace

// Merges the lists in a fixed order, each name at its first place: {a, b}, {b, c} and {c} give a,
// b, c. Trimming serves only to skip blank names; the name itself is kept as it is, so two names
// that differ in outer blanks both stay.
std::vector<std::string> allMCPArgNames(const ArgData& data) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&data.ServerNames, &data.ConfiguredMCP, &data.DisconnectedMCP})
    for (const auto& n : *list)
      if (!text::TrimSpace(n).empty() && seen.insert(n).second) out.push_back(n);
  return out;
}

// Narrows the rows to those whose label begins with the typed text, ignoring case. An empty
// current text keeps them all. start must not exceed the input length, or substr throws.
std::vector<SlashItem> filterSlash(const std::vector<SlashItem>& items, std::string_view input, size_t start,
                                   std::string_view current) {
  std::string want = text::ToLower(current);
  std::string_view before = input.substr(0, start);
  std::vector<SlashItem> out;
  for (const auto& item : items) {
    if (!text::ToLower(item.Label).starts_with(want)) continue;
    // Drops a row that would change nothing. For "/theme dark" start is 7, and 7 plus the 4 bytes
    // of "dark" is the full length of 11, so "dark" goes. After "/memory restore" the row stays,
    // because its insert text still adds a blank.
    if (before.size() + item.Insert.size() == input.size() && input.substr(start) == item.Insert) continue;
    out.push_back(item);
  }
  return out;
}

// Splits the line into the command, the finished words and the argument being typed. "/memory
// restore ab" gives start 16, current "ab" and the words "/memory" and "restore", so
// memoryArgItems offers the revision references and filterSlash keeps those beginning with "ab".
// The returned offset is where the chosen insert text goes.
std::pair<std::vector<SlashItem>, size_t> SlashArgItems(std::string_view input, const ArgData& data) {
  size_t firstBlank = input.find_first_of(" \t");
  if (firstBlank == std::string_view::npos) return {{}, 0};
  std::string_view command = input.substr(0, firstBlank);
  // A blank is known to exist here, so the search cannot fail and the addition cannot wrap. When
  // the line ends in a blank, start equals its length, current is empty and the whole list is
  // shown.
  size_t start = input.find_last_of(" \t") + 1;
  std::string_view current = input.substr(start);
  std::vector<std::string_view> words = text::Fields(input.substr(0, start));
  auto items = argItemsFor(command, words, current, data);
  return {filterSlash(items, input, start, current), start};
}

}  // namespace qm::control
