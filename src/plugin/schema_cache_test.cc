/*
 * Pins three contracts of the schema cache: the exact bytes hashed into a key, the comparable form
 * of a server URL, and which texts parse as an entry.
 */
#include "plugin/schema_cache.h"

#include <gtest/gtest.h>

#include "hash/hash.h"

namespace qm::plugin {
namespace {

TEST(SchemaCacheTest, TheKeyHashesNamesNotValues) {
  Spec s;
  s.Name = "fs";
  s.Command = "npx";
  s.Args = {"-y", "pkg"};
  s.Env = {{"LOG_LEVEL", "debug"}};
  using namespace std::string_literals;
  // Each field is its name, a NUL, its value and \1; an empty url or dir still contributes. The s
  // suffix keeps the embedded NULs, where a plain literal would end at the first.
  const std::string stream = "name\0fs\1type\0\1command\0npx\1url\0\1dir\0\1arg\0-y\1arg\0pkg\1"
                             "env.LOG_LEVEL\0present\1headers\0\1"s;
  EXPECT_EQ(SchemaCacheKey(s), hash::Sha256Hex(stream));
}

TEST(SchemaCacheTest, IdentityURLs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" HTTPS://Example.COM:443/mcp#frag ", "https://example.com/mcp"},
      {"http://h:80/x", "http://h/x"},
      {"http://h:8080/x", "http://h:8080/x"},
      {"https://user:pw@h/x", "https://__redacted__:__redacted__@h/x"},
      {"https://user@h/x", "https://__redacted__@h/x"},
      {"https://h/x?b=2&api_key=s3&a=9&a=1&X-Token=t", "https://h/x?X-Token=__redacted__&a=1&a=9&api_key=__redacted__&b=2"},
      {"https://[::1]:9000/x", "https://[::1]:9000/x"},
      {"not a url", "not a url"},
  };
  // Sorting is by byte, so "X-Token" comes before "a", and the repeated key a is ordered by value,
  // 1 before 9.
  for (const Case& c : cases) EXPECT_EQ(normalizeIdentityURL(c.in), c.want) << c.in;
  Spec a, b;
  a.URL = "https://h/x?b=1&a=2";
  b.URL = "https://h/x?a=2&b=1";
  EXPECT_EQ(SchemaCacheKey(a), SchemaCacheKey(b));
}

TEST(SchemaCacheTest, OnlyAVersionTwoObjectIsAnEntry) {
  EXPECT_FALSE(parseCachedSchema(R"({"version":1,"tools":[]})"));
  EXPECT_FALSE(parseCachedSchema("[]"));
  EXPECT_FALSE(parseCachedSchema("{"));
  // Of three tools only "a" survives: the schema of "b" is not of type object and 7 is no tool.
  // Bad tools do not spoil the entry.
  auto e = parseCachedSchema(
      R"({"version":2,"spec_hash":"k","capabilities":{"tools":true},"tools":[{"name":"a","schema":{"type":"object"}},{"name":"b","schema":{"type":"array"}},7]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->CacheKey, "k");
  ASSERT_EQ(e->Tools.size(), 1u);
  EXPECT_EQ(e->Tools[0].Name, "a");
}

}  // namespace
}  // namespace qm::plugin
