// The user file through a save of each setting the settings pages change: a
// file that sets every key of every table to a value other than its default
// loads, saves and loads back to the same record, and the text changes only
// on the lines of the setting saved.
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "config/edit/edit_shell.h"
#include "config/edit/mutate.h"
#include "config/edit_load.h"
#include "config/load.h"
#include "config/render/write.h"
#include "config/schema.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;

// Nothing checks the cast: T must be the type that the field's kind stands for.
template <class T>
const T* as(const void* p) {
  return static_cast<const T*>(p);
}

// A value of each kind that differs from the default (d, null inside list
// entries) and that the loader keeps.
std::string stringFor(std::string_view key, const std::string* d) {
  static const std::map<std::string_view, std::string> known = {
      {"default_model", "gw/m1"},  {"name", "gw"},         {"kind", "openai"},
      {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m1"}, {"default", "m1"},
      {"proxy_mode", "off"},       {"type", "http"},       {"close_behavior", "quit"},
      {"billing_mode", "payg"},    {"currency", "CNY"},    {"theme", "dark"},
      {"mode", "allow"},           {"bash", "off"},        {"credentials_store", "file"},
      {"prefer", "bash"},          {"default_tool_approval_mode", "ask"},
  };
  // The table's value is used only when it differs from the default, otherwise the key itself
  // makes one. With no default, "kind" gives "openai"; a key missing from the table, such as
  // "language", gives "v-language".
  if (auto it = known.find(key); it != known.end() && (!d || *d != it->second)) return it->second;
  return "v-" + std::string(key);
}

// d points at the field's default value, or is null when there is none to differ from. The text
// returned is the right side of a TOML assignment.
std::string emitValue(const schema::Field& f, const void* d) {
  const std::string key(f.key);
  switch (f.kind) {
    case schema::Kind::String: return "'" + stringFor(f.key, as<std::string>(d)) + "'";
    // 7 serves for every integer whose default isn't 7, and 8 for one whose default is.
    case schema::Kind::Int: return d && *as<int64_t>(d) == 7 ? "8" : "7";
    case schema::Kind::Float:
      if (key == "task_time_budget_minutes") return "-1.5";
      return d && *as<double>(d) == 0.75 ? "0.6" : "0.75";
    case schema::Kind::Bool: return d && *as<bool>(d) ? "false" : "true";
    // An unset default counts as false here, so the file says true and the key becomes set.
    case schema::Kind::OptBool: return d && as<std::optional<bool>>(d)->value_or(false) ? "false" : "true";
    case schema::Kind::OptInt: return "5";
    // One basic and one literal string, so both quoting styles pass through the load and save.
    case schema::Kind::StringList:
    case schema::Kind::OptStringList: return "[\"a1\", 'b1']";
    case schema::Kind::StringMap: return "{ k1 = \"v1\", 'k 2' = 'v2' }";
    case schema::Kind::IntMap: return "{ k1 = 3 }";
    case schema::Kind::AnyMap: return "{ k1 = \"v1\", k2 = 2 }";
    // Table kinds end up here only by mistake, since emitRecord writes them itself.
    default: return "";
  }
}

// Every key of rec below header, keys before the tables they hold; a user's
// layout: comments, aligned keys, inline and literal forms.
void emitRecord(const schema::Record& rec, const void* d, const std::string& header, bool array, std::string& out) {
  // Collected apart because in TOML a key that follows a table header belongs to that table. A
  // plain key declared after a subtable in the schema would otherwise land in the wrong table.
  std::string keys, tables;
  for (const schema::Field& f : rec.fields) {
    if (f.Has(schema::kRetired)) continue;
    // Without a default record there is no default for the field either, and emitValue then picks
    // its first choice.
    const void* dv = d ? f.cmember(d) : nullptr;
    const std::string path = header.empty() ? std::string(f.key) : header + "." + std::string(f.key);
    switch (f.kind) {
      case schema::Kind::Table: emitRecord(*f.sub(), dv, path, false, tables); break;
      case schema::Kind::OptTable: emitRecord(*f.sub(), dv ? f.ops->get(dv) : nullptr, path, false, tables); break;
      // A list starts with no entries to take defaults from, so its single entry is written with
      // null. The same holds for the map entry below, which gets the name e1: a map at a.b becomes
      // [a.b.e1].
      case schema::Kind::TableList: emitRecord(*f.sub(), nullptr, path, true, tables); break;
      case schema::Kind::TableMap: emitRecord(*f.sub(), nullptr, path + ".e1", false, tables); break;
      // The trailing comment makes each line carry something the loader ignores, so a save that
      // rewrites a line without its comment shows up as a changed line.
      default: keys += std::string(f.key) + " = " + emitValue(f, dv) + "   # mine: " + std::string(f.key) + "\n";
    }
  }
  // The top-level record has an empty header and so gets no table line; its keys must come first
  // in the file.
  if (!header.empty()) out += "\n# the " + header + " table\n" + (array ? "[[" + header + "]]" : "[" + header + "]") + "\n";
  out += keys + tables;
}

// The names of the fields (a.b.c) whose values differ.
void differing(const schema::Record& rec, const void* a, const void* b, const std::string& at, std::string& out) {
  for (const schema::Field& f : rec.fields) {
    const std::string path = at + std::string(f.key);
    // Plain tables are entered, so a difference is reported by the key that differs and not by its
    // table.
    if (f.kind == schema::Kind::Table) {
      differing(*f.sub(), f.cmember(a), f.cmember(b), path + ".", out);
    } else if (f.kind == schema::Kind::TableList && f.ops->size(f.cmember(a)) == f.ops->size(f.cmember(b))) {
      // Only lists of equal length are compared entry by entry, giving paths such as a[0].b. With
      // unequal lengths the indexes need not match up, so the list is compared whole and reported
      // under its own path.
      for (size_t i = 0; i < f.ops->size(f.cmember(a)); ++i) {
        differing(*f.sub(), f.ops->cat(f.cmember(a), i), f.ops->cat(f.cmember(b), i),
                  path + "[" + std::to_string(i) + "].", out);
      }
    } else if (!schema::FieldEqual(f, f.cmember(a), f.cmember(b))) {
      // Maps and optional tables are compared whole as well, so their path ends at the field.
      out += path + " ";
    }
  }
}

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    const size_t nl = s.find('\n', start);
    // The newline stays with its line, so "a\nb" gives "a\n" and "b", and a final newline lost in
    // a save counts as a change. Empty text gives no lines.
    const size_t end = nl == std::string::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

// The lines only one side has (a longest common subsequence apart).
std::vector<std::string> changedLines(const std::string& before, const std::string& after) {
  const auto a = linesOf(before), b = linesOf(after);
  // l[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
  // extra row and column stay 0 for an exhausted side.
  std::vector<std::vector<int>> l(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // Filled from the end because each cell needs its neighbours at i + 1 and j + 1. Testing before
  // the decrement keeps the unsigned index from wrapping inside the body.
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    }
  }
  std::vector<std::string> out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || l[i][j + 1] >= l[i + 1][j])) {
      // A tie takes the added line first: "x=1" replaced by "x=2" has l[0][1] and l[1][0] both 0,
      // and comes out as "+x=2" and then "-x=1".
      out.push_back("+" + b[j++]);
    } else {
      out.push_back("-" + a[i++]);
    }
  }
  return out;
}

class UserFileRoundTrip : public ConfigEnvTest {};

struct saveCase {
  const char* name;
  // Runs twice per case, on the configuration that is saved and on the expected one, so it must
  // depend on nothing but its argument.
  std::function<void(Config&)> change;
  std::vector<std::string> keys;  // each changed line names one of these
};

TEST_F(UserFileRoundTrip, EachSettingsSaveKeepsEveryOtherKeyAndLine) {
  std::string file = "# my own settings\n";
  const Config defaults = Default();
  emitRecord(schema::ConfigRecord(), &defaults, "", false, file);
  const fs::path path = quillmotHome() / "config.toml";
  fs::create_directories(path.parent_path());
  testing::WriteFile(path, file);
  // The strict load makes a generated file that can't be read fail here, where loadForEdit would
  // quietly go on with recovered settings.
  auto first = loadForEditStrict(path.string(), false);
  ASSERT_TRUE(first.has_value()) << first.error().Message() << "\n" << file;

  const saveCase cases[] = {
      {"default model", [](Config& c) { c.DefaultModel = "gw/m2"; }, {"default_model"}},
      {"approval mode", [](Config& c) { ASSERT_TRUE(SetDesktopDefaultToolApprovalMode(c, "yolo")); },
       {"default_tool_approval_mode"}},
      {"close behaviour", [](Config& c) { ASSERT_TRUE(SetDesktopCloseBehavior(c, "background")); }, {"close_behavior"}},
      {"network", [](Config& c) {
         // Two fields change in one save, so a changed line may name either key.
         c.Network.ProxyMode = "env";
         c.Network.Proxy.Port = 8081;
       }, {"proxy_mode", "port"}},
      {"desktop theme", [](Config& c) { c.Desktop.Theme = "light"; }, {"theme"}},
      {"permission rules", [](Config& c) { c.Permissions.Allow.push_back("Bash(ls)"); }, {"allow"}},
      {"permission deny rules", [](Config& c) { c.Permissions.Deny.push_back("Bash(rm*)"); }, {"deny"}},
      {"permission mode", [](Config& c) { c.Permissions.Mode = "deny"; }, {"mode"}},
      {"sandbox writes", [](Config& c) { c.Sandbox.AllowWrite.push_back("/tmp/w"); }, {"allow_write"}},
      {"shell path", [](Config& c) { c.Tools.Shell.Path = "/bin/sh"; }, {"path"}},
      {"appearance zoom", [](Config& c) { c.Desktop.Appearance.Zoom = 1.2; }, {"zoom"}},
      {"desktop language", [](Config& c) { c.Desktop.Language = "zh"; }, {"language"}},
      {"theme pack", [](Config& c) { c.Desktop.ThemePack = "mine"; }, {"theme_pack"}},
      {"surface placement", [](Config& c) { c.Desktop.SurfaceSlots["s9"] = "left"; }, {"surface_slots"}},
      {"planner model", [](Config& c) { c.Agent.PlannerModel = "gw/m2"; }, {"planner_model"}},
      {"guardian model", [](Config& c) { c.Agent.GuardianModel = "gw/m2"; }, {"guardian_model"}},
      {"vision model", [](Config& c) { c.Agent.VisionModel = "gw/m2"; }, {"vision_model"}},
      {"provider web search", [](Config& c) { c.Providers.at(0).WebSearch = !c.Providers.at(0).WebSearch.value_or(false); },
       {"web_search"}},
      {"provider thinking", [](Config& c) { c.Providers.at(0).Thinking = "disabled"; }, {"thinking"}},
      {"sandbox network", [](Config& c) { c.Sandbox.Network = !c.Sandbox.Network; }, {"network"}},
      {"shell", [](Config& c) { c.Tools.Shell.Prefer = "pwsh"; }, {"prefer"}},
      {"role model", [](Config& c) { c.Agent.SubagentModel = "gw/m2"; }, {"subagent_model"}},
      {"provider effort", [](Config& c) { c.Providers.at(0).Effort = "max"; }, {"effort"}},
      {"skill switched off", [](Config& c) { c.Skills.DisabledSkills.push_back("review"); }, {"disabled_skills"}},
      {"welcome", [](Config& c) { c.Desktop.Welcomed = !c.Desktop.Welcomed; }, {"welcomed"}},
      {"provider added", [](Config& c) {
         ProviderEntry p;
         // The name differs from the "gw" that the generated file uses, so this is a new entry and
         // not an update of the existing one.
         p.Name = "extra";
         p.Kind = "openai";
         p.BaseURL = "http://127.0.0.1:10/v1";
         p.Models = {"x1"};
         p.APIKeyEnv = "EXTRA_API_KEY";
         ASSERT_TRUE(UpsertProvider(c, p));
       }, {"*"}},
  };
  for (const saveCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    // Each case starts from the same text, so one case's save can't show up in the next one's
    // changed lines.
    testing::WriteFile(path, file);
    Config edit = loadForEdit(path.string(), false);
    sc.change(edit);
    auto saved = SaveTo(edit, path.string());
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    const std::string after = testing::ReadFile(path);
    auto back = loadForEditStrict(path.string(), false);
    // Read strictly again, so a save that wrote an unreadable file is not hidden by recovery.
    ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << after;
    // The first load with the same change; a new entry is read with the
    // default billing mode.
    Config want = *first;
    // The expectation starts from the first load and not from edit, so it never passes through
    // SaveTo.
    sc.change(want);
    if (sc.keys == std::vector<std::string>{"*"}) want.Providers.back().BillingMode = "payg";
    std::string diff;
    differing(schema::ConfigRecord(), &want, &*back, "", diff);
    EXPECT_EQ(diff, "") << after;
    const std::vector<std::string> changed = changedLines(file, after);
    // The loop below would pass with no lines at all, so a save that wrote nothing has to fail
    // here.
    EXPECT_FALSE(changed.empty());
    for (const std::string& line : changed) {
      const bool named = std::any_of(sc.keys.begin(), sc.keys.end(), [&](const std::string& k) {
        // "*" accepts whatever lines were added but no removed one. Other keys are searched for in
        // the whole line, its trailing comment included.
        return k == "*" ? line.starts_with("+") : line.find(k) != std::string::npos;
      });
      EXPECT_TRUE(named) << line;
    }
  }
}

}  // namespace
}  // namespace qm::config
