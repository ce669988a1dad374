// Differential test: our tokens against parse5's tokenizer (Debian's
// node-parse5) on the HTML pages of Debian's git-doc package.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "htmltoken/htmltoken.h"
#include "testing/temp_dir.h"
#include "text/utf8.h"

namespace qm::htmltoken {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCorpus = "/usr/share/doc/git-doc";
constexpr const char* kParse5 = "/usr/share/nodejs/parse5/package.json";

json OurTokens(std::string_view html) {
  json out = json::array();
  Tokenizer z(html);
  for (const Token* t = &z.Next(); t->type != TokenType::kError; t = &z.Next()) {
    switch (t->type) {
      case TokenType::kText: out.push_back({"text", t->data}); break;
      case TokenType::kStartTag:
      case TokenType::kSelfClosingTag: {
        json attrs = json::array();
        for (const Attribute& a : t->attr) attrs.push_back({a.key, a.val});
        out.push_back({t->type == TokenType::kStartTag ? "start" : "selfclosing", t->data, attrs});
        break;
      }
      case TokenType::kEndTag: out.push_back({"end", t->data}); break;
      case TokenType::kComment: out.push_back({"comment", t->data}); break;
      case TokenType::kDoctype: out.push_back({"doctype", t->data}); break;
      case TokenType::kError: break;
    }
  }
  return out;
}

// Differences we accept, by file, each with its reason. Empty: on these
// pages the two agree token for token. Both read outside foreign content
// only (a CDATA section is a bogus comment, svg's style is raw text).
struct Accepted {
  std::string_view file;
  std::string_view reason;
};
constexpr std::array<Accepted, 0> kAccepted{};

bool IsAccepted(const std::string& file) {
  for (const Accepted& a : kAccepted) {
    if (file.ends_with(a.file)) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream page(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
}

TEST(Parse5, AgreesOnGitDocPages) {
  if (!fs::exists(kCorpus) || !fs::exists(kParse5) || std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs git-doc, node-parse5 and node (scripts/deps-test)";
  }
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
    if (e.is_regular_file() && e.path().extension() == ".html") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 50u);
  // The fuzz seeds hold the corner cases; node reads text as UTF-8, so only valid seeds compare.
  for (const auto& e : fs::directory_iterator(QM_HTMLTOKEN_SEEDS)) {
    if (text::ValidUTF8(ReadFile(e.path().string()))) files.push_back(e.path().string());
  }

  qm::testing::TempDir tmp;
  const fs::path list = tmp.Path() / "files";
  const fs::path out = tmp.Path() / "tokens.jsonl";
  {
    std::ofstream f(list);
    for (const auto& p : files) f << p << '\n';
  }
  const std::string cmd = "xargs -d '\\n' env NODE_PATH=/usr/share/nodejs node " QM_HTMLTOKEN_TESTDATA
                          "/parse5_tokens.js < '" +
                          list.string() + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream in(out);
  std::string line;
  size_t compared = 0;
  while (std::getline(in, line)) {
    const json want = json::parse(line);
    const std::string file = want["file"];
    const json got = OurTokens(ReadFile(file));
    ++compared;
    if (IsAccepted(file)) continue;
    const json& tokens = want["tokens"];
    if (got == tokens) continue;
    size_t i = 0;
    while (i < got.size() && i < tokens.size() && got[i] == tokens[i]) ++i;
    ADD_FAILURE() << file << ": token " << i << " differs: ours " << (i < got.size() ? got[i].dump() : "(end)")
                  << ", parse5 " << (i < tokens.size() ? tokens[i].dump() : "(end)");
  }
  EXPECT_EQ(compared, files.size());
}

}  // namespace
}  // namespace qm::htmltoken
