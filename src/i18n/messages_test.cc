#include "i18n/messages.h"

#include <cstring>
#include <map>
#include <regex>

#include <gtest/gtest.h>

namespace qm::i18n {
namespace {

// The texts of a catalog in field order: every field before the map is a
// string_view (the catalog is a plain record of them).
std::vector<std::string_view> texts(const Messages& m) {
  const size_t n = static_cast<size_t>(reinterpret_cast<const char*>(&m.ReceiptGapKinds) -
                                       reinterpret_cast<const char*>(&m)) /
                   sizeof(std::string_view);
  std::vector<std::string_view> out(n);
  std::memcpy(static_cast<void*>(out.data()), static_cast<const void*>(&m), n * sizeof(std::string_view));
  return out;
}

// The placeholders of a text in order: printf verbs and "{}".
std::vector<std::string> placeholders(std::string_view text) {
  static const std::regex re(R"(%[-+ #0]*[0-9]*(?:\.[0-9]+)?[sdqvxf]|\{\})");
  std::vector<std::string> out;
  std::string s(text);
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) out.push_back(it->str());
  return out;
}

TEST(Catalogs, EveryTextIsSetWithTheSamePlaceholdersInAllThree) {
  auto en = texts(English()), zh = texts(SimplifiedChinese()), tw = texts(TraditionalChinese());
  ASSERT_EQ(en.size(), zh.size());
  for (size_t i = 0; i < en.size(); ++i) {
    EXPECT_FALSE(en[i].empty()) << "field " << i;
    EXPECT_FALSE(zh[i].empty()) << "field " << i;
    EXPECT_FALSE(tw[i].empty()) << "field " << i;
    EXPECT_EQ(placeholders(en[i]), placeholders(zh[i])) << en[i] << " / " << zh[i];
    EXPECT_EQ(placeholders(en[i]), placeholders(tw[i])) << en[i] << " / " << tw[i];
  }
  for (const Messages* m : {&English(), &SimplifiedChinese(), &TraditionalChinese()}) {
    EXPECT_EQ(m->ReceiptGapKinds.size(), 9u);
  }
  EXPECT_EQ(SimplifiedChinese().ReceiptGapKinds.at("failed_verification"), "验证失败");
  EXPECT_EQ(TraditionalChinese().PickWorkspaceTitle, "選擇工作目錄 · 也可以在這裡新建一個");
}

TEST(Catalogs, TheLanguageIsTheFirstCandidateThatNamesOne) {
  struct Case {
    std::string configured;
    std::map<std::string, std::string> env;
    std::string want;  // the catalog's TrayQuit
  } cases[] = {
      {"zh", {{"LANG", "en_US.UTF-8"}}, "退出 Quillmot"},
      {"zh-TW", {{"LANG", "en_US.UTF-8"}}, "Quit Quillmot"},
      {"", {{"LANG", "zh_TW.UTF-8"}}, "離開 Quillmot"},
      {"", {{"LANG", "zh_Hant_HK"}}, "離開 Quillmot"},
      {"", {{"LANG", "zh-HK"}}, "退出 Quillmot"},
      {"", {{"LANG", "Chinese (Traditional)_Taiwan"}}, "退出 Quillmot"},
      {"", {{"LANG", "Chinese Traditional"}}, "離開 Quillmot"},
      {"", {{"QUILLMOT_LANG", "fr"}, {"LC_ALL", "C"}, {"LANG", "zh_CN"}}, "退出 Quillmot"},
      {"", {{"LC_MESSAGES", "ja_JP"}}, "Quit Quillmot"},
      {"", {}, "Quit Quillmot"},
  };
  for (const auto& c : cases) {
    auto env = [&c](std::string_view key) {
      auto it = c.env.find(std::string(key));
      return it == c.env.end() ? std::string() : it->second;
    };
    // The desktop passes its setting only when it is en or zh.
    std::string configured = c.configured == "en" || c.configured == "zh" ? c.configured : "";
    EXPECT_EQ(CatalogFor(configured, env).TrayQuit, c.want) << c.configured;
  }
  EXPECT_EQ(normalize(" ZH_tw "), "zh-TW");
  EXPECT_EQ(normalize("English"), "en");
  EXPECT_EQ(normalize("C"), "");
}

TEST(Catalogs, ProviderTextsByStatusAndHint) {
  const Messages& m = English();
  EXPECT_EQ(m.ProviderStatusMessage(403), m.ProviderErrAuth);
  EXPECT_EQ(m.ProviderStatusMessage(429), m.ProviderErrRateLimited);
  EXPECT_TRUE(m.ProviderStatusMessage(429).starts_with("Rate limit reached (HTTP 429)"));
  EXPECT_EQ(m.ProviderStatusMessage(404), "");
  EXPECT_EQ(m.ProviderHintMessage("dropped_tool_call_reasoning"), m.ProviderErrDroppedReasoning);
  EXPECT_EQ(m.ProviderHintMessage("other"), "");
  EXPECT_EQ(SimplifiedChinese().ProviderStatusMessage(503), SimplifiedChinese().ProviderErrServerBusy);
}

}  // namespace
}  // namespace qm::i18n
