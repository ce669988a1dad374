// Every key of the configuration record, set by a project file alone: the
// loader honours it, lets it only tighten, or ignores it (silently for the
// user-only keys, with a warning for the others); the project rendering keeps
// none of the user-only keys, and a save of the project file loses none of
// what it may hold.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/decode.h"
#include "config/edit_load.h"
#include "config/load.h"
#include "config/render/render.h"
#include "config/render/write.h"
#include "config/schema.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using schema::Field;
using schema::Kind;

// What the loader does with a key that only the project file sets; collect derives it from the
// schema flags.
enum class Rule { Honoured, Tightened, UserOnly, Ignored };

// The path runs from the root to an inline key, and field describes its last part.
struct Key {
  std::vector<std::string> path;
  const Field* field = nullptr;
  Rule rule = Rule::Honoured;
};

const char* ruleName(Rule r) {
  switch (r) {
    case Rule::Honoured: return "honoured";
    case Rule::Tightened: return "tightened";
    case Rule::UserOnly: return "user-only";
    case Rule::Ignored: return "ignored";
  }
  return "";
}

// Keys with rules of their own, covered by the loader's tests.
bool special(const std::string& dotted) {
  return dotted == "config_version" || dotted == "default_model" || dotted == "desktop.provider_access" ||
         dotted == "agent.system_prompt_file";
}

// The inline keys, walking the nested tables; a rule flag on a table holds
// for every key inside it.
void collect(const schema::Record& rec, std::vector<std::string> path, unsigned inherited, std::vector<Key>& out) {
  for (const Field& f : rec.fields) {
    std::vector<std::string> p = path;
    p.emplace_back(f.key);
    // Flags add up on the way down, so a user-only table makes a key inside it user-only even when
    // the key has no flag itself.
    const unsigned flags = inherited | f.flags;
    if (f.kind == Kind::Table) {
      collect(*f.sub(), p, flags, out);
      continue;
    }
    // memberAt steps through plain members only, and keys in optional tables, lists and maps have
    // no fixed place in a Config for it to reach.
    if (f.kind == Kind::OptTable || f.kind == Kind::TableList || f.kind == Kind::TableMap) continue;
    if (f.Has(schema::kRetired) || special(schema::JoinKeyPath(p))) continue;
    Rule rule = Rule::Honoured;
    // The strictest flag wins: a key that is both user-only and tightening counts as user-only.
    if (flags & schema::kUserOnly)
      rule = Rule::UserOnly;
    else if (flags & schema::kProjectIgnored)
      rule = Rule::Ignored;
    else if (flags & schema::kProjectTightens)
      rule = Rule::Tightened;
    out.push_back({p, &f, rule});
  }
}

// Walks the path through the schema and the object together, each field turning the address of its
// table into that of the member. The path must come from collect, as the result of Find is not
// checked.
const void* memberAt(const Config& c, const std::vector<std::string>& path) {
  const void* obj = &c;
  const schema::Record* rec = &schema::ConfigRecord();
  for (size_t i = 0; i < path.size(); ++i) {
    const Field* f = rec->Find(path[i]);
    obj = f->cmember(obj);
    // The last part is an inline field with no sub-record to enter.
    if (i + 1 < path.size()) rec = f->sub();
  }
  return obj;
}

// A value other than the default, as TOML.
std::string probeValue(const Key& k) {
  static const Config defaults = Default();
  const void* def = memberAt(defaults, k.path);
  switch (k.field->kind) {
    case Kind::String: return "\"qm-probe\"";
    case Kind::Int:
    case Kind::OptInt: return "7";
    case Kind::Float: return "0.25";
    // The opposite of the default, since a fixed value could equal it and prove nothing.
    case Kind::Bool: return *static_cast<const bool*>(def) ? "false" : "true";
    // Unset reads as false here, so the probe for it is true.
    case Kind::OptBool: return static_cast<const std::optional<bool>*>(def)->value_or(false) ? "false" : "true";
    case Kind::StringList:
    case Kind::OptStringList: return "[\"qm-probe\"]";
    case Kind::StringMap:
    case Kind::AnyMap: return "{ qm = \"qm-probe\" }";
    case Kind::IntMap: return "{ qm = 7 }";
    default: return "";
  }
}

std::string projectText(const std::vector<const Key*>& keys) {
  std::map<std::string, std::string> tables;  // table path -> its lines
  for (const Key* k : keys) {
    std::vector<std::string> table(k->path.begin(), k->path.end() - 1);
    tables[schema::JoinKeyPath(table)] += renderTOMLKeyPart(k->path.back()) + " = " + probeValue(*k) + "\n";
  }
  // Root keys come before the headers, or they would belong to the last table.
  std::string out = tables[""];
  for (const auto& [t, lines] : tables) {
    if (!t.empty()) out += "[" + t + "]\n" + lines;
  }
  return out;
}

class ProjectScopeTest : public testenv::ConfigEnvTest {
 protected:
  fs::path ws() const { return dir() / "ws"; }
  fs::path projectFile() const { return ws() / "quillmot.toml"; }
  void SetUp() override { fs::create_directories(ws()); }
  std::vector<Key> keys() const {
    std::vector<Key> out;
    collect(schema::ConfigRecord(), {}, 0, out);
    return out;
  }
};

// Sets one key at a time in the project file and compares the loaded value with two references:
// want, a plain decode of the same text onto the defaults, and base, a load made before the file
// is written.
TEST_F(ProjectScopeTest, LoaderAndProjectRenderingAgreeOnEveryKey) {
  auto base = loadForRoot(ws().string(), false);
  ASSERT_TRUE(base.has_value()) << base.error().Message();
  for (const Key& k : keys()) {
    const std::string dotted = schema::JoinKeyPath(k.path);
    SCOPED_TRACE(dotted + " (" + ruleName(k.rule) + ")");
    const std::string text = projectText({&k});
    // Overwrites the previous file, so no earlier key lingers.
    WriteFile(projectFile(), text);
    Config want = Default();
    ASSERT_TRUE(decodeTOMLBytes(text, want).has_value()) << text;
    auto loaded = loadForRoot(ws().string(), false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    const void* got = memberAt(*loaded, k.path);
    const bool honoured = schema::FieldEqual(*k.field, got, memberAt(want, k.path));
    const bool kept = schema::FieldEqual(*k.field, got, memberAt(*base, k.path));
    const auto& warnings = loaded->LoadWarnings();
    switch (k.rule) {
      case Rule::Honoured:
        EXPECT_TRUE(honoured);
        EXPECT_TRUE(warnings.empty()) << fmt::format("{}", fmt::join(warnings, "\n"));
        break;
      // The probe may be stricter or looser than the base value, so both taking it and refusing it
      // are accepted.
      case Rule::Tightened: EXPECT_TRUE(honoured || kept); break;
      case Rule::UserOnly:
        EXPECT_TRUE(kept);
        EXPECT_TRUE(warnings.empty()) << fmt::format("{}", fmt::join(warnings, "\n"));
        break;
      case Rule::Ignored:
        EXPECT_TRUE(kept);
        // ASSERT, because the next lines index warnings[0].
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(projectFile().string()), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("; ignored"), std::string::npos) << warnings[0];
        break;
    }
    // A project save of the file alone writes nothing a project may not set.
    Config edit = loadForEdit(projectFile().string(), false);
    Metadata md;
    Config back = Default();
    ASSERT_TRUE(decodeTOMLBytes(RenderTOMLProjectDelta(edit), back, &md).has_value());
    if (k.rule == Rule::UserOnly) {
      // Asks whether the text names the key at all, which a comparison of values would miss for
      // one written at its default.
      EXPECT_FALSE(md.IsDefined(k.path));
    }
  }
}

// Sets all permitted keys at once, saves the file over itself and checks that a second load gives
// the same values as the first.
TEST_F(ProjectScopeTest, SavingAProjectFileKeepsEveryKeyItMayHold) {
  std::vector<Key> all = keys();
  std::vector<const Key*> mayHold;
  // By reference, since mayHold keeps pointers into all.
  for (const Key& k : all) {
    if (k.rule == Rule::Honoured || k.rule == Rule::Tightened) mayHold.push_back(&k);
  }
  WriteFile(projectFile(), projectText(mayHold));
  auto first = loadForEditStrict(projectFile().string(), false);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(SaveTo(*first, projectFile().string()).has_value());
  auto second = loadForEditStrict(projectFile().string(), false);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  for (const Key* k : mayHold) {
    EXPECT_TRUE(schema::FieldEqual(*k->field, memberAt(*second, k->path), memberAt(*first, k->path)))
        << schema::JoinKeyPath(k->path);
  }
  // The full render also catches changes outside the probed keys.
  EXPECT_EQ(RenderTOMLForScope(*second, "full"), RenderTOMLForScope(*first, "full"));
  // After a save, a tightened approval mode is still the project's.
  WriteFile(projectFile(), "[desktop]\ndefault_tool_approval_mode = \"ask\"\ntheme = \"dark\"\n");
  Config edit = loadForEdit(projectFile().string(), false);
  ASSERT_TRUE(SaveTo(edit, projectFile().string()).has_value());
  // Read back with loadForRoot, the load that the first test holds to the project rules.
  auto loaded = loadForRoot(ws().string(), false);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Desktop.DefaultToolApprovalMode, "ask");
  EXPECT_EQ(loaded->Desktop.Theme, "dark");
}

}  // namespace
}  // namespace qm::config
