/*
 * Checks the paste reader through its public functions, mostly with tables of inputs and exact
 * expected results. The Parse tests run the whole path from text to entries and notes, and the
 * later ones address naming, word splitting, the argument grammar and redaction more directly.
 * Error messages and notes are compared word for word, so a change of wording or of note order
 * fails here.
 */
#include "mcpsetup/mcpsetup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::mcpsetup {
namespace {

using Words = std::vector<std::string>;
using Map = config::StringMap;

// The three pastes differ only in prompt and surrounding blanks and must give the same draft.
// Comparing the whole Risks vector also catches an extra note.
TEST(MCPSetupParse, ALauncherLineGivesOneStdioDraftAndAShellNote) {
  for (std::string_view pasted : {"npx -y @scope/server-fs", "  $ npx -y @scope/server-fs\n", "> npx -y @scope/server-fs"}) {
    auto p = Parse(pasted);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(p->Entries.size(), 1u) << pasted;
    const auto& e = p->Entries[0];
    EXPECT_EQ(e.Name, "server-fs");
    EXPECT_EQ(e.Command, "npx");
    EXPECT_EQ(e.Args, (Words{"-y", "@scope/server-fs"}));
    EXPECT_EQ(e.Type, "");
    EXPECT_EQ(p->Risks, (std::vector<Risk>{{"server-fs", "shell", "command", "npx -y @scope/server-fs"}}));
  }
  // Only one prompt goes: the second is the command.
  auto twice = Parse("$ $ npx x");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Entries[0].Command, "$");
}

TEST(MCPSetupParse, FailuresSayWhatToPaste) {
  struct Case {
    std::string_view text, error;
  };
  // The lone "--" is passed on without a second one being added. In "--env= x" the value is the
  // empty text after "=", so "x" is not consumed and the message shows "". The blank JSON key gets
  // through the reader and is refused by the name check in Parse.
  const Case cases[] = {
      {"", "粘贴一段 JSON、一行命令，或者一个 https 地址"},
      {" \n\t ", "粘贴一段 JSON、一行命令，或者一个 https 地址"},
      {"--", "mcp add: -- requires a command argv"},
      {R"({"mcpServers": {" ": {"command": "x"}}})", "这段配置里没有服务名，也推不出一个来"},
      {R"({"mcpServers": {}})", "no MCP server found in this JSON"},
      {"https://h/mcp --header Authorization:Bearer", "mcp add: --header expects KEY=VALUE, got \"Authorization:Bearer\""},
      {"https://h/mcp --header A=1 run", "mcp add: specify a command OR a --http/--sse URL, not both"},
      {"https://h/mcp --header", "mcp add: --header needs a value"},
      {"https://h/mcp --verbose", "mcp add: unknown flag \"--verbose\""},
      {"https://h/mcp --env= x", "mcp add: --env expects KEY=VALUE, got \"\""},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.text);
    // Parse must fail before error() is read, so this has to stop the test and not merely record a
    // failure.
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().Message(), c.error) << c.text;
  }
  // Malformed JSON gives the JSON reader's message unchanged.
  auto bad = Parse("{\"mcpServers\": ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unexpected end of JSON input");
}

TEST(MCPSetupParse, BoundsRefuseHugeOrDeepPastesWithoutParsingThem) {
  // One byte over the limit, with content that would otherwise be a valid one-word command.
  EXPECT_FALSE(Parse(std::string(kMaxInputBytes + 1, 'a')));
  std::string words;
  // The loop runs to kMaxWords inclusive, giving 4097 words in 8194 bytes, so the word limit is
  // met long before the byte limit.
  for (size_t i = 0; i <= kMaxWords; ++i) words += "w ";
  EXPECT_FALSE(Parse(words));
  std::string deep = R"({"mcpServers":{"a":{"command":"x","env":)";
  // Three objects are open already, so 32 brackets more reach depth 35, past the limit of 32.
  for (size_t i = 0; i < kMaxJSONDepth; ++i) deep += "[";
  EXPECT_FALSE(Parse(deep));
  // A paste at the bounds still reads.
  EXPECT_TRUE(Parse(R"({"a": {"command": "x"}})"));
}

TEST(MCPSetupParse, JSONDraftsKeepWhatTheConfigurationReaderFills) {
  // "b" is pasted first and has no command, so it shows that the result order differs from the
  // paste and that an address gets its own kind of note.
  auto p = Parse(R"({"mcpServers": {"b": {"url": "https://b.example/mcp?key=abc&x=1"},
                                    "a": {"command": "uvx", "args": ["srv"], "env": {"GITHUB_TOKEN": "ghp_1", "HOME": "/h", "API_KEY": "${API_KEY}"}}}})");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Entries.size(), 2u);
  EXPECT_EQ(p->Entries[0].Name, "a");
  // HOME is not a sensitive name and API_KEY holds a reference, so neither has a note. The address
  // in the note has its "key" value hidden in escaped form.
  EXPECT_EQ(p->Risks,
            (std::vector<Risk>{{"a", "shell", "command", "uvx srv"},
                               {"a", "secret", "env.GITHUB_TOKEN", "明文写进配置文件；改成 ${GITHUB_TOKEN} 可以只留在环境变量里"},
                               {"b", "unknown-host", "url", "https://b.example/mcp?key=%3Credacted%3E&x=1"}}));
}

TEST(MCPSetupParse, AddressesAndTheirFlags) {
  struct Case {
    std::string_view text;
    std::string name, type, url, command;
    Words args;
    Map headers, env;
  };
  const Case cases[] = {
      {"https://www.Example.com:8443/mcp", "example", "http", "https://www.Example.com:8443/mcp", "", {}, {}, {}},
      {"https:///nohost", "remote-mcp", "http", "https:///nohost", "", {}, {}, {}},
      {"https://api.x.io/mcp --header 'Authorization=Bearer abc'", "api", "http", "https://api.x.io/mcp", "", {},
       {{"Authorization", "Bearer abc"}}, {}},
      {"https://a.io/1 --sse=https://a.io/2 --env K=1 --env K=2", "a", "sse", "https://a.io/2", "", {}, {}, {{"K", "2"}}},
      // Not the address form: the address names the server and the word is its command.
      {"https://a.io/mcp serve --x", "https://a.io/mcp", "", "", "serve", {"--x"}, {}, {}},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    const auto& e = p->Entries.at(0);
    EXPECT_EQ(e.Name, c.name) << c.text;
    EXPECT_EQ(e.Type, c.type) << c.text;
    EXPECT_EQ(e.URL, c.url) << c.text;
    EXPECT_EQ(e.Command, c.command) << c.text;
    EXPECT_EQ(e.Args, c.args) << c.text;
    EXPECT_EQ(e.Headers, c.headers) << c.text;
    EXPECT_EQ(e.Env, c.env) << c.text;
  }
}

TEST(MCPSetupParse, SecretNotesSuggestAVariableAndSkipReferences) {
  auto p = Parse(R"({"srv": {"command": "run", "env": {"my.token": "abc", "REF": "${REF}", "PLAIN": "x", "n": "Bearer x"},
                              "headers": {"Authorization": "xyz"}}})");
  ASSERT_TRUE(p) << p.error().Message();
  // "my.token" is caught by its name and "n" by its value; PLAIN matches neither test and REF is a
  // reference. Notes on env come before those on headers.
  EXPECT_EQ(p->Risks, (std::vector<Risk>{
                          {"srv", "shell", "command", "run"},
                          {"srv", "secret", "env.my.token", "明文写进配置文件；改成 ${MY_TOKEN} 可以只留在环境变量里"},
                          {"srv", "secret", "env.n", "明文写进配置文件；改成 ${N} 可以只留在环境变量里"},
                          {"srv", "secret", "headers.Authorization",
                           "明文写进配置文件；改成 ${AUTHORIZATION} 可以只留在环境变量里"},
                      }));
  struct Case {
    std::string_view json, field, detail;
  };
  // Each row also shows how the variable name is made: outer underscores go, "__" falls back to
  // SECRET, and the two bytes of "ö" become one underscore.
  const Case cases[] = {
      {R"({"s": {"command": "c", "env": {"TOKEN": "literal"}}})", "env.TOKEN",
       "明文写进配置文件；改成 ${TOKEN} 可以只留在环境变量里"},
      // A value that looks like a token is a secret whatever its name.
      {R"({"s": {"command": "c", "env": {"X": "access_token=1"}}})", "env.X",
       "明文写进配置文件；改成 ${X} 可以只留在环境变量里"},
      {R"({"s": {"command": "c", "env": {"._auth": "y"}}})", "env.._auth",
       "明文写进配置文件；改成 ${AUTH} 可以只留在环境变量里"},
      {R"({"s": {"command": "c", "env": {"__": "my_api_key_1"}}})", "env.__",
       "明文写进配置文件；改成 ${SECRET} 可以只留在环境变量里"},
      {R"({"s": {"command": "c", "env": {"tök": "refresh_token=x"}}})", "env.tök",
       "明文写进配置文件；改成 ${T_K} 可以只留在环境变量里"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().Message();
    // Every case has a command, so the first note is the shell one and the secret is at index 1.
    ASSERT_EQ(v->Risks.size(), 2u) << c.json;
    EXPECT_EQ(v->Risks[1].Field, c.field);
    EXPECT_EQ(v->Risks[1].Detail, c.detail);
  }
  // A reference is never a risk, nor an empty value.
  auto refs = Parse(R"({"s": {"command": "c", "env": {"TOKEN": " ${T}", "SECRET": "  "}}})");
  ASSERT_TRUE(refs);
  // The one note left is for the command. The blank before "${T}" shows that the value is trimmed
  // before the "$" test.
  EXPECT_EQ(refs->Risks.size(), 1u);
}

TEST(MCPSetupNames, FromLauncherLines) {
  struct Case {
    std::string_view line, name;
  };
  // "server.py" keeps its ending as "-py" because only ".js", ".exe", ".cmd" and ".bat" are cut,
  // and "Server.EXE" keeps its own because the match is case-sensitive. "uv tool run y" is not the
  // "uv run" form, so it counts as a bare launcher. "-p" takes "pkg" as its value, which leaves
  // "-weird@2" after "--".
  const Case cases[] = {
      {"python -m my_server", "my-server"},
      {"python3 -m", "mcp-server"},
      {"py server.py", "server-py"},
      {"node build/index.js", "index"},
      {"uvx pkg@latest", "pkg"},
      {"uv run --with x y.py", "x"},
      {"uv tool run y", "mcp-server"},
      {"npx", "mcp-server"},
      {"npx -p pkg -- -weird@2", "weird"},
      {"docker run -i --rm image", "docker"},
      {"C:\\tools\\Server.EXE", "server-exe"},
      {"C:\\tools\\srv.exe", "srv"},
      {"/usr/bin/NPX.cmd x", "x"},
      {"/usr/bin/NPX.cmd", "mcp-server"},
      {"bunx @org/@weird", "weird"},
      {"node ''", "mcp-server"},
      {"'my tool' a", "mytool"},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.line);
    ASSERT_TRUE(p) << c.line << ": " << p.error().Message();
    EXPECT_EQ(p->Entries[0].Name, c.name) << c.line;
  }
  // The "é" vanishes, the two dots and the two dashes each become one dash, and the outer
  // underscores are dropped.
  EXPECT_EQ(SanitizeName("  __Ké..lvin--Sign__ "), "k-lvin-sign");
  // This is the Kelvin sign, whose lower case is a plain "k". It survives because lower-casing
  // comes before the ASCII filter.
  EXPECT_EQ(SanitizeName("\u212Aelvin"), "kelvin");
  EXPECT_EQ(SanitizeName("!!"), "");
}

TEST(MCPSetupTokenize, QuotesGroupAndNothingEscapes) {
  struct Case {
    std::string_view text;
    Words words;
  };
  // A backslash is an ordinary character, so the blank after it still splits. A newline does not
  // split, quoted and unquoted parts that touch form one word, and an open quote runs to the end.
  const Case cases[] = {
      {"a 'b c' \"d'e\"", {"a", "b c", "d'e"}},
      {"x '' y", {"x", "", "y"}},
      {"a\\ b", {"a\\", "b"}},
      {"a\nb c", {"a\nb", "c"}},
      {"pre'fix'\"ed\" 'open ended", {"prefixed", "open ended"}},
      {"\t a \t", {"a"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokenize(c.text), c.words) << c.text;
}

TEST(MCPSetupParseArgs, TheGrammarOfTheWordList) {
  struct Case {
    Words argv;
    std::string error;  // empty: it parses
    std::string name, command, url;
  };
  // After "--" a command may begin with a dash, as "--flaglike" does, and the name " n " is
  // trimmed. An "--env" after "cmd" is not parsed, so its value "x" without "=" raises no error.
  const Case cases[] = {
      {{}, "mcp add: missing server name, command, or URL", "", "", ""},
      {{" ", "x"}, "mcp add: first argument must be the server name, got \" \"", "", "", ""},
      {{"-x", "y"}, "mcp add: first argument must be the server name, got \"-x\"", "", "", ""},
      {{"n", "--"}, "mcp add: -- requires a command argv", "", "", ""},
      {{"n"}, "mcp add: need a command (stdio) or a --http/--sse URL", "", "", ""},
      {{"n", "--http", "https://a", "cmd"}, "mcp add: specify a command OR a --http/--sse URL, not both", "", "", ""},
      {{" n ", "--", "--flaglike", "a"}, "", "n", "--flaglike", ""},
      {{"n", "--env", "A=1", "cmd", "--env", "x"}, "", "n", "cmd", ""},
      {{"n", "--streamable-http", "https://s"}, "", "n", "", "https://s"},
  };
  for (const Case& c : cases) {
    auto e = ParseArgs(c.argv);
    if (!c.error.empty()) {
      ASSERT_FALSE(e) << c.error;
      EXPECT_EQ(e.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->Name, c.name);
    EXPECT_EQ(e->Command, c.command);
    EXPECT_EQ(e->URL, c.url);
  }
  // Words after the command are its arguments, not flags.
  auto e = ParseArgs({"n", "--env", "A=1", "cmd", "--env", "x"});
  ASSERT_TRUE(e);
  // The second "--env" stays with the command, while the first one filled Env.
  EXPECT_EQ(e->Args, (Words{"--env", "x"}));
  EXPECT_EQ(e->Env, (Map{{"A", "1"}}));
}

TEST(MCPSetupSecrets, TestsAndRedaction) {
  EXPECT_TRUE(SensitiveKey(" X-Api-Key "));
  EXPECT_TRUE(SensitiveKey("COOKIE"));
  // Alone, "key" is sensitive only as a query parameter, which the next two checks pin down.
  EXPECT_FALSE(SensitiveKey("key"));
  EXPECT_TRUE(SensitiveQueryKey(" KEY "));
  EXPECT_FALSE(SensitiveQueryKey("keys"));
  EXPECT_TRUE(SensitiveValue("Bearer abc"));
  EXPECT_FALSE(SensitiveValue("bearer"));
  struct Case {
    std::string_view in, out;
  };
  // "Key" and "key" are separate parameters, and the repeated "key" shrinks to one. Encoding sorts
  // the names but the fragment stays. With nothing to hide, "page=2&b=1" keeps its order. The last
  // two rows do not parse: one is returned as it is, the other holds "bearer " and is hidden
  // whole.
  const Case cases[] = {
      {"https://h/x?api_key=abc", "https://h/x?api_key=%3Credacted%3E"},
      {"https://h/x?b=2&Key=1&key=2&key=3#f", "https://h/x?Key=%3Credacted%3E&b=2&key=%3Credacted%3E#f"},
      {"https://h/x?page=2&b=1", "https://h/x?page=2&b=1"},
      {"   ", "   "},
      {"http://[::1", "http://[::1"},
      {"::bearer x", "<redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm::mcpsetup
