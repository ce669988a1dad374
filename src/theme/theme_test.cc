/*
 * Checks the theme packs from outside, through decode, Load, List, Asset and ToJSON. Tests of the
 * manifest rules build their JSON in memory and decode it under the id "x", which has no images.
 * The others write packs below Dir() and look at how these mix with the nine compiled-in ones.
 * Many expectations compare whole error texts or JSON dumps, so a changed wording or key order
 * fails here.
 */
#include "theme/theme.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::theme {
namespace {

namespace fs = std::filesystem;

// A manifest whose light mode is fine and whose dark mode holds the tokens given.
std::string manifest(const nlohmann::json& dark, const nlohmann::json& extra = nlohmann::json::object()) {
  // update replaces whole top-level keys, so an extra {"schemaVersion", 2} overrides the 1 set
  // here. The spaces around the name let tests see that it is trimmed.
  nlohmann::json m = {{"schemaVersion", 1}, {"name", " Pack "}, {"tokens", {{"light", {{"bg", "#fff"}}}, {"dark", dark}}}};
  m.update(extra);
  return m.dump();
}

class ThemeTest : public config::testenv::ConfigEnvTest {
 protected:
  // Returns the pack folder so that a test can put images beside the manifest. A second call with
  // the same id overwrites the manifest.
  fs::path userPack(const std::string& id, const std::string& body) {
    const fs::path dir = fs::path(Dir()) / id;
    testing::WriteFile(dir / "theme.json", body);
    return dir;
  }
};

TEST_F(ThemeTest, TokenValuesAreCheckedByKind) {
  struct Case {
    std::string token, value;
    bool ok;
  };
  // The lengths sit on both sides of the limit of 64 pixels: 4rem is 4 * 16 = 64 and is kept,
  // 4.5rem is 72 and is dropped. "123456789px" fails for its nine digits, and the run of 201
  // letters is one byte over the font limit.
  const Case cases[] = {
      {"radiusMd", "0", true},        {"radiusMd", "64px", true},    {"radiusMd", "4rem", true},
      {"radiusMd", " 2.5px ", true},  {"radiusMd", "65px", false},   {"radiusMd", "-1px", false},
      {"radiusMd", "1.2.3px", false}, {"radiusSm", "4.5rem", false}, {"radiusXs", ".px", false},
      {"radiusXs", "123456789px", false},
      {"accent", "#abc", true},       {"accent", "#A0B1C2", true},   {"accent", "#a0b1c2ff", true},
      {"accent", "red", false},       {"accent", "#abcd", false},    {"accent", "#ggg", false},
      {"fontUi", "\"Inter\", 'Segoe UI', sans-serif", true},         {"fontUi", "思源黑体, sans-serif", true},
      {"fontUi", "Inter; color: red", false},                        {"fontUi", std::string(201, 'a'), false},
      {"fontUi", "a（b", false},
  };
  for (const auto& c : cases) {
    // The valid "bg" keeps the dark mode from ending up empty. Without it a refused token would
    // fail the whole decode instead of leaving a warning.
    auto p = decode(manifest({{"bg", "#000"}, {c.token, c.value}}), "x");
    ASSERT_TRUE(p) << p.error().Message();
    const bool kept = p->Tokens["dark"].contains(c.token);
    EXPECT_EQ(kept, c.ok) << c.token << "=" << c.value;
    EXPECT_EQ(p->Warnings.empty(), c.ok) << c.token << "=" << c.value;
  }
  auto p = decode(manifest({{"bg", "#000"}, {"radiusMd", "65px"}, {"glow", "1"}}), "x");
  ASSERT_TRUE(p);
  // Both texts begin with the mode and a quote, so "6" sorts before "g" whatever order the tokens
  // came in.
  EXPECT_EQ(p->Warnings, (std::vector<std::string>{R"(dark: "65px" is not a valid length value for "radiusMd")",
                                                   R"(dark: "glow" is not a theme token)"}));
  EXPECT_EQ(p->Name, "Pack");
  EXPECT_EQ(p->Tokens["dark"].at("bg"), "#000");
}

TEST_F(ThemeTest, UnusableManifestsAreRefusedWithTheirReason) {
  struct Case {
    std::string body, error;
  };
  // Each body has one fault that decides the message. The second lacks a version and a dark mode,
  // and is refused for the version because that is tested first.
  const Case cases[] = {
      {manifest({{"bg", "#000"}}, {{"schemaVersion", 2}}), "theme x: unsupported schemaVersion 2"},
      {R"({"tokens":{"light":{"bg":"#fff"}}})", "theme x: unsupported schemaVersion 0"},
      {R"({"schemaVersion":1,"tokens":{"light":{"bg":"#fff"}}})", "theme x: no dark tokens"},
      {R"({"schemaVersion":1,"tokens":{"light":{"bg":"#fff"},"dark":null}})", "theme x: no dark tokens"},
      {manifest({{"bg", "blue"}}), "theme x: no usable dark tokens"},
      {R"({"schemaVersion":1,"tokens":{"dark":{"bg":"#fff"}}})", "theme x: no light tokens"},
  };
  for (const auto& c : cases) {
    auto p = decode(c.body, "x");
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error().Message(), c.error);
  }
  auto broken = decode("{\"schemaVersion\":", "x");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, as the rest of the text comes from the JSON decoder.
  EXPECT_TRUE(broken.error().Message().starts_with("theme x: ")) << broken.error().Message();
}

TEST_F(ThemeTest, BackgroundAndSkyNumbersAreClampedAndOddValuesDropped) {
  // Each value breaks its rule in another way: 1.5, -0.2 and 2 lie outside 0 to 1, "Left" has the
  // wrong case and the rgba form is no hex colour. Fields not named here must keep their defaults.
  auto p = decode(manifest({{"bg", "#000"}},
                           {{"background", {{"homeOpacity", 1.5}, {"focusX", -0.2}, {"safeArea", "Left"}}},
                            {"sky", {{"ray", "rgba(1,2,3,0.5)"}, {"cloud", " #fff "}, {"rayAlpha", 2}}}}),
                  "x");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->Background);
  EXPECT_EQ(p->Background->HomeOpacity, 1);
  EXPECT_EQ(p->Background->FocusX, 0);
  EXPECT_EQ(p->Background->FocusY, 0.5);
  EXPECT_EQ(p->Background->TaskOpacity, 0.2);
  EXPECT_EQ(p->Background->SafeArea, "");
  EXPECT_FALSE(p->Background->Image);
  ASSERT_TRUE(p->Sky);
  EXPECT_EQ(p->Sky->Ray, "");
  EXPECT_EQ(p->Sky->Cloud, "#fff");
  EXPECT_EQ(p->Sky->RayAlpha, 1);
  EXPECT_EQ(p->Sky->CloudAlpha, 0.4);

  // Without either object, and with no image under the id "x", both records stay empty.
  auto plain = decode(manifest({{"bg", "#000"}}), "x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Background);
  EXPECT_FALSE(plain->Sky);
}

TEST_F(ThemeTest, TheNineBuiltInPacksLoadWithTheirImages) {
  auto packs = List();
  std::vector<std::string> ids;
  for (const auto& p : packs) ids.push_back(p.ID);
  // The list is in id order because List gathers the packs in a sorted map.
  EXPECT_EQ(ids, (std::vector<std::string>{"official-cloudsea-gilt", "official-crimson-horizon", "official-cyan-stage",
                                           "official-fortune-forge", "official-noir-gold", "official-rose-dawn",
                                           "official-sage-breeze", "official-spark-notebook",
                                           "official-violet-starlight"}));
  for (const auto& p : packs) {
    EXPECT_TRUE(p.Warnings.empty()) << p.ID;
    // This pack has a sky but no images, and with no background object either its Background is
    // absent. The image checks below do not apply to it.
    if (p.ID == "official-cloudsea-gilt") {
      EXPECT_TRUE(p.Sky);
      EXPECT_FALSE(p.Background);
      EXPECT_FALSE(p.HasPreview);
      continue;
    }
    ASSERT_TRUE(p.Background) << p.ID;
    EXPECT_TRUE(p.Background->Image) << p.ID;
    EXPECT_TRUE(p.HasPreview) << p.ID;
    for (const char* kind : {"background", "preview"}) {
      auto img = Asset(p.ID, kind);
      ASSERT_TRUE(img) << p.ID << " " << kind;
      EXPECT_EQ(img->ContentType, "image/webp");
      // A WebP file is a RIFF container: four bytes "RIFF", four of size, then "WEBP" at offset 8.
      EXPECT_EQ(img->Bytes.substr(8, 4), "WEBP");
    }
  }
  auto none = Asset("official-cloudsea-gilt", "preview");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "theme official-cloudsea-gilt: no preview image");
}

TEST_F(ThemeTest, AUserPackReplacesTheBuiltInOfItsIdUnlessBroken) {
  userPack("official-noir-gold", manifest({{"bg", "#111"}}, {{"name", "Mine"}}));
  userPack("mine", manifest({{"bg", "#222"}}));
  userPack("broken", "{");
  // A file directly in the themes folder is no pack, since List looks at directories only.
  testing::WriteFile(fs::path(Dir()) / "stray.json", "{}");
  auto packs = List();
  // Nine built-in packs, one of them replaced in place, plus "mine" make ten. "broken" and the
  // stray file add nothing.
  ASSERT_EQ(packs.size(), 10u);
  std::map<std::string, Pack> byID;
  for (auto& p : packs) byID[p.ID] = p;
  EXPECT_EQ(byID["official-noir-gold"].Name, "Mine");
  // The user's folder has no images, but the built-in ones of that id still count.
  EXPECT_TRUE(byID["official-noir-gold"].HasPreview);
  EXPECT_TRUE(byID.contains("mine"));
  EXPECT_FALSE(byID.contains("broken"));

  // Now the user's copy no longer parses, so Load has to return the built-in pack under its own
  // name.
  userPack("official-noir-gold", "{ not json");
  auto loaded = Load("official-noir-gold");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Name, "Noir Gold");
  auto broken = Load("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), R"(theme: no pack "broken")");
}

TEST_F(ThemeTest, AssetsAreOnlyTheNamedImagesOfAValidPack) {
  const fs::path dir = userPack("official-rose-dawn", manifest({{"bg", "#111"}}));
  // One byte over the limit. The built-in pack of this id has a background of its own, so the
  // error also shows that Asset does not fall back to it.
  testing::WriteFile(dir / "background.png", std::string(kMaxImageBytes + 1, 'x'));
  auto big = Asset("official-rose-dawn", "background");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "theme official-rose-dawn: background is 8388609 bytes");
  testing::WriteFile(dir / "preview.png", "png bytes");
  // Id and kind are both trimmed, and the user's .png is served although a built-in .webp exists.
  auto preview = Asset(" official-rose-dawn ", " preview ");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Bytes, "png bytes");
  EXPECT_EQ(preview->ContentType, "image/png");

  struct Case {
    std::string id, kind, error;
  };
  // An unknown kind is refused before the id is looked at. "mine" is a valid id without any files
  // here, so it passes the checks and fails only at the end of the search.
  const Case cases[] = {
      {"official-rose-dawn", "icon", R"(theme: unknown asset "icon")"},
      {"", "preview", "theme: empty id"},
      {"..", "preview", R"(theme: ".." is not a pack id)"},
      {".", "preview", R"(theme: "." is not a pack id)"},
      {"a/b", "preview", R"(theme: "a/b" is not a pack id)"},
      {"a\\b", "preview", R"(theme: "a\\b" is not a pack id)"},
      {"C:pack", "preview", R"(theme: "C:pack" is not a pack id)"},
      {"mine", "preview", "theme mine: no preview image"},
  };
  for (const auto& c : cases) {
    auto img = Asset(c.id, c.kind);
    ASSERT_FALSE(img) << c.id;
    EXPECT_EQ(img.error().Message(), c.error);
  }
  // Load applies the same id rule, so a path out of the themes folder is refused before any file
  // is read.
  auto load = Load("../x");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Message(), R"(theme: "../x" is not a pack id)");
}

TEST_F(ThemeTest, TheJSONFormLeavesOutWhatIsEmpty) {
  auto p = decode(manifest({{"bg", "#000"}}, {{"author", " me "}}), "x");
  ASSERT_TRUE(p);
  auto j = ToJSON(*p, true);
  // "dark" stands before "light" although the manifest helper names light first, because the modes
  // are kept in a sorted map. Description, background, sky, preview and warnings are empty and
  // must not appear.
  EXPECT_EQ(j.dump(), R"({"id":"x","name":"Pack","author":"me","active":true,"tokens":{"dark":{"bg":"#000"},)"
                      R"("light":{"bg":"#fff"}}})");
}

// What the page is given of a background and a sky reads back as the same
// record: the reader and the writer agree on every key.
TEST_F(ThemeTest, BackgroundAndSkyReadBackFromTheirJSONForm) {
  // The fractions are sums of powers of two and thus exact in binary, so the dumps can be compared
  // as text without rounding.
  const nlohmann::json background = {{"focusX", 0.25}, {"focusY", 0.75}, {"safeArea", "right"},
                                     {"homeOpacity", 0.5}, {"taskOpacity", 0.125}, {"overlayStrength", 0.375}};
  const nlohmann::json sky = {{"ray", "#123456"}, {"cloud", "#abcdef"}, {"cloudLit", "#fedcba"},
                              {"rayAlpha", 0.5}, {"cloudAlpha", 0.25}};
  auto p = decode(manifest({{"bg", "#000"}}, {{"background", background}, {"sky", sky}}), "x");
  ASSERT_TRUE(p) << p.error().Message();
  auto j = ToJSON(*p);
  // "image" appears although the manifest did not give it: the writer always puts it out, and it
  // is false because "x" has no image.
  EXPECT_EQ(j["background"].dump(),
            R"({"image":false,"focusX":0.25,"focusY":0.75,"safeArea":"right","homeOpacity":0.5,"taskOpacity":0.125,)"
            R"("overlayStrength":0.375})");
  EXPECT_EQ(j["sky"].dump(),
            R"({"ray":"#123456","cloud":"#abcdef","cloudLit":"#fedcba","rayAlpha":0.5,"cloudAlpha":0.25})");
  // The dump is parsed again to turn ordered_json into the plain json that the helper takes. The
  // "image" key now goes in as well, and the reader ignores it.
  auto again = decode(manifest({{"bg", "#000"}}, {{"background", nlohmann::json::parse(j["background"].dump())},
                                                  {"sky", nlohmann::json::parse(j["sky"].dump())}}),
                      "x");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ToJSON(*again).dump(), j.dump());
}

}  // namespace
}  // namespace qm::theme
