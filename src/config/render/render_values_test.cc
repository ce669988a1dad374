// The text forms of single values and the value renderers, each case read
// back with the TOML reader where it is a value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
// Both macros must stand before the toml++ include, because the header configures itself from
// them: here it declares a separately built shared library instead of compiling its implementation
// into this file.
#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include "config/render/render_internal.h"

namespace qm::config {
namespace {

// The string a TOML document "v = <rendered>" holds, or the parse error.
std::string readBackString(const std::string& rendered) {
  // A parse failure arrives as an exception, so it is turned into marker text. The caller's
  // comparison then fails with the parser's reason, and the remaining cases still run.
  try {
    toml::table t = toml::parse("v = " + rendered + "\n");
    // The optional is empty when v parsed as another type, which gives a marker instead of an
    // exception.
    return t["v"].value<std::string>().value_or("<not a string>");
  } catch (const toml::parse_error& e) {
    return std::string("<parse error: ") + std::string(e.description()) + ">";
  }
}

TEST(RenderValues, QuotedTextEscapesWhatIsNotGraphicAndReadsBack) {
  struct Case {
    // back is separate from want because the round trip need not return in: the two invalid bytes
    // \xff\xfe come out as a single U+FFFD, and that is what reads back.
    std::string in, want, back;
  };
  // The cases holding a NUL pass an explicit length, since building a string from a bare literal
  // would stop at the NUL and test only "a".
  const Case cases[] = {
      {"\t", "\"\\t\"", "\t"},
      {"\n", "\"\\n\"", "\n"},
      {"\a", "\"\\u0007\"", "\a"},
      {"\x7f", "\"\\u007f\"", "\x7f"},
      {std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\b\f\r", "\"\\b\\f\\r\"", "\b\f\r"},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\"", "say \"hi\" \\ there"},
      {"\u3000", "\"\\u3000\"", "\u3000"},              // ideographic space
      {"\u00a0", "\"\\u00a0\"", "\u00a0"},              // no-break space
      {"\u200b", "\"\\u200b\"", "\u200b"},              // format character
      {"\u2028", "\"\\u2028\"", "\u2028"},              // line separator
      {"\ue000", "\"\\ue000\"", "\ue000"},              // private use
      {"\U0010fffd", "\"\\U0010fffd\"", "\U0010fffd"},  // private use above U+FFFF
      {"\U000e0001", "\"\\U000e0001\"", "\U000e0001"},  // a format tag above U+FFFF
      {"中文 提示", "\"中文 提示\"", "中文 提示"},
      {"\U0001f600 é", "\"\U0001f600 é\"", "\U0001f600 é"},  // a symbol and a letter stay
      {"bad \xff\xfe utf-8", "\"bad \uFFFD utf-8\"", "bad \uFFFD utf-8"},
      {"", "\"\"", ""},
  };
  for (const Case& c : cases) {
    const std::string got = tomlQuote(c.in);
    EXPECT_EQ(got, c.want) << c.want;
    EXPECT_EQ(readBackString(got), c.back) << got;
  }
}

// ASCII letters, digits, "-" and "_" stay bare. A dot has to be quoted or it would split the key
// in two, and an empty key exists in TOML only in quotes.
TEST(RenderValues, KeyPartsAndTablePaths) {
  EXPECT_EQ(renderTOMLKeyPart("node-18_x"), "node-18_x");
  EXPECT_EQ(renderTOMLKeyPart("a.b"), "\"a.b\"");
  EXPECT_EQ(renderTOMLKeyPart("my key"), "\"my key\"");
  EXPECT_EQ(renderTOMLKeyPart("é"), "\"é\"");
  EXPECT_EQ(renderTOMLKeyPart(""), "\"\"");
  // Each part is quoted on its own, so the joining dots stay separators.
  EXPECT_EQ(renderTOMLTablePath({"lsp", "servers", "my server"}), "lsp.servers.\"my server\"");
}

// The plain form never uses an exponent, even for 1e21, and keeps ".0" on whole numbers. The
// general form drops the ".0" and changes to an exponent between 0.0001 and 0.00001 and between
// 123456 and 1234567. Negative zero keeps its ".0" in both, as "-0" would be a TOML integer and
// lose the sign.
TEST(RenderValues, FloatForms) {
  struct Case {
    double in;
    const char* plain;
    const char* general;
  };
  const Case cases[] = {
      {1, "1.0", "1"},
      {0.85, "0.85", "0.85"},
      {100, "100.0", "100"},
      {2.5, "2.5", "2.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {123456, "123456.0", "123456"},
      {1234567, "1234567.0", "1.234567e+06"},
      {1e21, "1000000000000000000000.0", "1e+21"},
      {-0.0, "-0.0", "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatFloat(c.in), c.plain);
    EXPECT_EQ(generalFloat(c.in), c.general);
    // Both forms read back as the same number.
    for (const std::string& text : {formatFloat(c.in), generalFloat(c.in)}) {
      toml::table t = toml::parse("v = " + text + "\n");
      // The general form of 1 is "1", a TOML integer; value<double>() converts it, so such texts
      // pass here too.
      const double back = t["v"].value<double>().value();
      // NaN compares unequal even to itself, so it needs a check of its own.
      if (std::isnan(c.in)) {
        EXPECT_TRUE(std::isnan(back)) << text;
      } else {
        EXPECT_EQ(back, c.in) << text;
        // 0.0 == -0.0 holds, so the comparison above would not notice a lost sign.
        EXPECT_EQ(std::signbit(back), std::signbit(c.in)) << text;
      }
    }
  }
}

TEST(RenderValues, InlineTablesInByteOrderWithTheirEmptyForms) {
  EXPECT_EQ(renderStringArray({}), "[]");
  EXPECT_EQ(renderStringArray({"say \"x\"", "C:\\dir"}), "[\"say \\\"x\\\"\", \"C:\\\\dir\"]");
  // Byte order puts "a" before "a b" before "b", whatever order the entries came in. Only the key
  // with a space is quoted here, while the integer, pricing and override maps quote plain keys as
  // well.
  EXPECT_EQ(renderStringMap({{"b", "3"}, {"a", "1"}, {"a b", "2"}}), "{ a = \"1\", \"a b\" = \"2\", b = \"3\" }");
  EXPECT_EQ(renderStringMap({}), "{  }");
  // Zero, negative and blank-named entries are left out, so one of the four remains.
  EXPECT_EQ(renderIntMap({{"read", 30}, {"zero", 0}, {"neg", -1}, {"  ", 9}}), "{ \"read\" = 30 }");
  EXPECT_EQ(renderIntMap({{"zero", 0}, {" ", 5}}), "{  }");
  // A blank model name drops the entry, and the empty form here is "{}", not the "{  }" of the
  // string and integer maps.
  EXPECT_EQ(renderPricingMap({{" ", Pricing{}}}), "{}");
  EXPECT_EQ(renderPricingMap({{"m", Pricing{0.5, 1, 2, "CNY"}}}),
            "{ \"m\" = { cache_hit = 0.5, input = 1, output = 2, currency = \"CNY\" } }");
  EXPECT_EQ(renderPricingInline(nullptr), "{}");
  const Pricing usd{0.2, 2, 8, "USD"};
  EXPECT_EQ(renderPricingInline(&usd), "{ cache_hit = 0.2, input = 2, output = 8, currency = \"USD\" }");
}

// A price's currency is written as configured: a sign in its place would
// read back as another value.
TEST(RenderValues, PriceCurrencyIsWrittenAsConfigured) {
  // An empty currency becomes "¥" and surrounding blanks are trimmed. Everything else keeps its
  // spelling and case, so "rmb" does not turn into "CNY".
  const std::pair<const char*, const char*> cases[] = {
      {"", "¥"},           {"CNY", "CNY"},        {"rmb", "rmb"}, {"yuan", "yuan"},  {"USD", "USD"},
      {"dollars", "dollars"}, {"$", "$"},         {"eur", "eur"}, {"GBP", "GBP"},    {"sterling", "sterling"},
      {"credits", "credits"}, {"USDT", "USDT"}, {" CHF ", "CHF"}, {"jpy", "jpy"},    {"yen", "yen"},
      {"₩", "₩"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(renderedPriceCurrency(in), want) << "[" << in << "]";
}

TEST(RenderValues, ModelOverridesKeepOnlyWhatTheyHold) {
  ProviderModelOverride out;
  out.MaxOutputTokens = -1;
  ProviderModelOverride window;
  window.ContextWindow = -5;
  ProviderModelOverride full;
  full.ReasoningProtocol = "openai";
  full.SupportedEfforts = std::vector<std::string>{"low", "high"};
  full.DefaultEffort = "high";
  // An explicit false is written, whereas the override that never sets Vision renders no vision
  // key: unset and false are different states.
  full.Vision = false;
  full.ContextWindow = 128000;
  full.MaxOutputTokens = 8192;
  // The two limits treat negatives differently: -1 output tokens is kept, but a context window of
  // -5 is dropped. That leaves "b" with nothing to say, so its whole entry goes.
  EXPECT_EQ(renderModelOverrides({{"a", out}, {"b", window}}), "{ \"a\" = { max_output_tokens = -1 } }");
  // An empty model name drops even a fully set override.
  EXPECT_EQ(renderModelOverrides({{"b", window}, {"", full}}), "{  }");
  EXPECT_EQ(renderModelOverride(full),
            "{ reasoning_protocol = \"openai\", supported_efforts = [\"low\", \"high\"], default_effort = \"high\", "
            "vision = false, context_window = 128000, max_output_tokens = 8192 }");
}

TEST(RenderValues, AnyValuesByKind) {
  using nlohmann::json;
  EXPECT_EQ(renderAnyValue(json::array({"a", 1, 2.5, true})).value_or("-"), "[\"a\", 1, 2.5, true]");
  // TOML has no null, so one null element leaves the whole array without a value.
  EXPECT_FALSE(renderAnyValue(json::array({"a", nullptr})).has_value());
  EXPECT_FALSE(renderAnyValue(json()).has_value());
  EXPECT_EQ(renderAnyValue(json(3.0)).value_or("-"), "3.0");
  // The largest uint64_t, 18446744073709551615, exceeds TOML's signed 64-bit integers and is
  // written as a float: the shortest digits that identify the double, padded with zeros.
  EXPECT_EQ(renderAnyValue(json(std::numeric_limits<uint64_t>::max())).value_or("-"), "18446744073709552000.0");
  const std::map<std::string, json> body = {
      {"drop", json::array({nullptr})},
      {"  ", json(1)},
      {"reasoning", json{{"effort", "high"}}},
      {"mixed", json{{"n", 2}, {"ok", true}}},
  };
  // "drop" goes because its value cannot be rendered, and the blank key goes too. The reasoning
  // table writes its inner key bare, while the other nested table quotes its keys.
  EXPECT_EQ(renderAnyMap(body),
            "{ \"mixed\" = { \"n\" = 2, \"ok\" = true }, \"reasoning\" = { effort = \"high\" } }");
}

TEST(RenderValues, BotRecords) {
  // A record with nothing set gives empty text. Once one field is set, all three flags are
  // written, even when false, but the lists appear only when they have members.
  EXPECT_EQ(renderBotAccess({}), "");
  BotAccessConfig all;
  all.AllowAll = true;
  EXPECT_EQ(renderBotAccess(all), "{ enabled = false, allow_all = true, pairing_enabled = false }");
  all.Users = {"u1"};
  all.Admins = {"a1"};
  EXPECT_EQ(renderBotAccess(all),
            "{ enabled = false, allow_all = true, pairing_enabled = false, users = [\"u1\"], admins = [\"a1\"] }");
  EXPECT_EQ(renderBotCredential({}), "");
  EXPECT_EQ(renderBotCredential({"app", "SECRET_ENV", "acct", ""}),
            "{ account_id = \"acct\", app_id = \"app\", app_secret_env = \"SECRET_ENV\" }");
  EXPECT_EQ(renderBotSessionMappings({}), "[]");
  BotConnectionSessionMapping full{"r", "s", "src", "group", "u", "t", "chat", "/ws", "2026-01-01"};
  // Even an empty mapping writes remote_id and session_id. The other keys appear only when filled,
  // in alphabetical order rather than field order.
  EXPECT_EQ(renderBotSessionMappings({BotConnectionSessionMapping{}, full}),
            "[{ remote_id = \"\", session_id = \"\" }, { chat_type = \"group\", remote_id = \"r\", scope = \"chat\", "
            "session_id = \"s\", session_source = \"src\", thread_id = \"t\", updated_at = \"2026-01-01\", user_id = "
            "\"u\", workspace_root = \"/ws\" }]");
  std::string route;
  // Values are trimmed first, so " qq " becomes "qq" and the blank third field counts as empty and
  // gets no line.
  renderBotRoute(route, {"", " qq ", "  ", "c1", "", "", "m", "", ""});
  EXPECT_EQ(route, "platform = \"qq\"\nchat_id = \"c1\"\nmodel = \"m\"\n");
}

TEST(RenderValues, EnvironmentLSPAndStorageTables) {
  std::string env;
  // An unset enabled flag is written as true, and without tools the table appears only as a
  // commented sample.
  renderEnvironmentConfig(env, std::nullopt, false, {});
  EXPECT_EQ(env,
            "[environment]\n"
            "enabled = true   # inject a stable startup environment summary into the model prompt\n"
            "offline = false   # declare that outbound network access is unavailable; prevents futile retries\n"
            "# [environment.tools]\n"
            "# go = \"/opt/homebrew/bin/go\"   # trusted executable path; workspace-local paths are not auto-executed\n"
            "\n");
  env.clear();
  renderEnvironmentConfig(env, false, true, {{"node 18", "/opt/node"}});
  EXPECT_NE(env.find("enabled = false"), std::string::npos);
  EXPECT_NE(env.find("\n\n[environment.tools]\n\"node 18\" = \"/opt/node\"\n\n"), std::string::npos) << env;

  std::string lsp;
  // The server's empty fields get no line, leaving three of its six.
  renderLSPConfig(lsp, true, {{"go", LSPServer{"gopls", {}, {}, "go", {".go"}, ""}}});
  EXPECT_EQ(lsp,
            "[lsp]\nenabled = true   # language server tools; servers launch lazily when used\n\n"
            "[lsp.servers.go]\ncommand = \"gopls\"\nlanguage_id = \"go\"\nextensions = [\".go\"]\n\n");

  Config c = Default();
  // None of these three names yields a line, yet the header is still written.
  c.Storage = {{"home", "/h"}, {"locks", "/l"}, {"nowhere", "/x"}};
  std::string storage;
  renderStorage(storage, c, "user");
  EXPECT_EQ(storage, "[storage]   # where data lives; user/global only, ./quillmot.toml cannot override\n\n");
  // The lines come out with state before cache, not in the alphabetical order of the names, and "
  // /c " is trimmed. Project scope writes nothing at all, not even the header.
  c.Storage = {{"cache", " /c "}, {"state", "/s"}};
  storage.clear();
  renderStorage(storage, c, "project");
  EXPECT_EQ(storage, "");
  renderStorage(storage, c, "full");
  EXPECT_EQ(storage,
            "[storage]   # where data lives; user/global only, ./quillmot.toml cannot override\n"
            "state = \"/s\"\ncache = \"/c\"\n\n");
}

TEST(RenderValues, RuleListsAndMultilinePrompts) {
  // An empty list becomes a commented-out line showing the sample passed in; a filled list ignores
  // the sample.
  EXPECT_EQ(renderRuleList("deny", {}, "[\"x\"]   # why"), "# deny = [\"x\"]   # why\n");
  EXPECT_EQ(renderRuleList("ask", {"Edit(src/**)", "Bash(\"q\")"}, "-"), "ask = [\"Edit(src/**)\", \"Bash(\\\"q\\\")\"]\n");
  // Every awkward byte of a prompt reads back unchanged from the triple quotes.
  const std::string prompt = std::string("C:\\dir \"\"\" end\"\r\nbell\a nul") + '\0' + "\ttab\n\"";
  // TOML drops the line break right after the opening quotes, so it does not become part of the
  // prompt. The prompt's own last quote stands directly before the closing three, where an
  // unescaped one could be misread.
  toml::table t = toml::parse("p = \"\"\"\n" + tomlMultilineBody(prompt) + "\"\"\"\n");
  EXPECT_EQ(t["p"].value<std::string>().value_or("-"), prompt);
}

}  // namespace
}  // namespace qm::config
