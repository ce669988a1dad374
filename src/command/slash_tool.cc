/*
 * Turns a list of entries into a tool that either lists them or expands one into prompt text. The
 * constructor normalises the names into a sorted map, and Execute puts the requested name through
 * the same function before its lookup, so both sides agree on the key. The description, the
 * listing and the unknown-name error share one name list, which is not changed after construction.
 */
#include "command/slash_tool.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::command {
namespace {

constexpr std::string_view kNoCommands = "No slash commands are configured in this project.";

// Blanks go first, then a single slash: " /review " gives "review", while "//x" keeps one slash
// and gives "/x".
std::string entryName(std::string_view raw) {
  std::string_view name = text::TrimSpace(raw);
  if (name.starts_with("/")) name.remove_prefix(1);
  return std::string(name);
}

class slashCommandTool : public tool::Tool {
 public:
  explicit slashCommandTool(const std::vector<SlashEntry>& entries) {
    for (const auto& e : entries) {
      std::string name = entryName(e.Name);
      if (name.empty()) continue;
      SlashEntry copy = e;
      copy.Name = name;
      // Assigning through the key lets a later duplicate replace the earlier entry. The name list
      // is filled only after this loop, so such a name appears in it once.
      entries_[name] = std::move(copy);
    }
    // std::map keeps byte order.
    for (const auto& [name, e] : entries_) names_.push_back(name);
  }

  std::string Name() const override { return std::string(kSlashCommandToolName); }
  bool ReadOnly() const override { return true; }

  std::string Description() const override {
    std::string d =
        "Invoke a project slash command (a reusable prompt template or skill) by name. Returns the command's "
        "expanded prompt text for you to act on in this turn — it does not run on its own. Call with an empty "
        "command (or \"list\") to see what's available. ";
    if (names_.empty()) return d + std::string(kNoCommands);
    return d + "Available: " + text::Join(names_, ", ") + ".";
  }

  std::string Schema() const override {
    nlohmann::ordered_json s = {
        {"type", "object"},
        {"properties",
         {{"command",
           {{"type", "string"},
            {"description",
             "Slash command name (with or without a leading slash). Empty or \"list\" returns the available "
             "commands."}}},
          {"arguments",
           {{"type", "string"},
            {"description",
             "Arguments passed to the command, as you'd type them after the name (space-separated)."}}}}}};
    return s.dump();
  }

  // Blank arguments skip the decoding and leave both strings empty, which ends in the listing just
  // as an empty JSON object does.
  Result<std::string> Execute(const Context& /*ctx*/, std::string_view args) override {
    std::string command, arguments;
    if (!text::TrimSpace(args).empty()) {
      auto decoded = json::Decode(args);
      if (!decoded) return Fail(text::GoErrorf("invalid args: %w", decoded.error()));
      if (!decoded->is_object()) {
        return Fail(
            text::GoErrorf("invalid args: %w", json::ValueTypeError(json::KindName(*decoded), "command.slashArgs")));
      }
      json::Record r(&*decoded, "slashArgs");
      // Both reads run while this list is built, before the first check. If both fail, the error
      // for "command" is the one returned.
      for (const Result<>& read : {r.String("command", command), r.String("arguments", arguments)}) {
        if (!read) return Fail(text::GoErrorf("invalid args: %w", read.error()));
      }
    }
    const std::string name = entryName(command);
    // This comes before the lookup, so "list" in any letter case gives the listing even if an
    // entry has that name. The lookup itself is case-sensitive.
    if (name.empty() || text::EqualFold(name, "list")) return list();
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return Fail(text::GoErrorf("no slash command %q; available: %s", name, text::Join(names_, ", ")));
    }
    std::vector<std::string> words;
    for (std::string_view w : text::Fields(arguments)) words.emplace_back(w);
    // Calling an empty std::function would throw, so an entry without a render function expands to
    // empty text.
    const std::string rendered = it->second.Render ? it->second.Render(words) : "";
    return text::Sprintf("Expanded /%s — follow these instructions now:\n\n%s", name, rendered);
  }

 private:
  std::string list() const {
    if (names_.empty()) return std::string(kNoCommands);
    std::string out = "Available slash commands:";
    for (const auto& name : names_) {
      // The lookup cannot fail, because the names were taken from the keys of this map.
      const auto& e = entries_.at(name);
      out += "\n- /" + name;
      if (!e.ArgHint.empty()) out += " " + e.ArgHint;
      if (!e.Description.empty()) out += " — " + e.Description;
    }
    return out;
  }

  std::map<std::string, SlashEntry> entries_;
  std::vector<std::string> names_;
};

}  // namespace

tool::ToolPtr NewSlashCommandTool(const std::vector<SlashEntry>& entries) {
  return std::make_shared<slashCommandTool>(entries);
}

// The lambda holds its own copy of the body, so the entry stays usable after the command is gone.
SlashEntry EntryForCommand(const Command& c) {
  return SlashEntry{c.Name, c.Description, c.ArgHint,
                    [body = c.Body](const std::vector<std::string>& args) { return RenderBody(body, args); }};
}

}  // namespace qm::command
