/*
 * Checks the libcurl loader against the installed library, and its error texts against one library
 * that does not exist and one that is not libcurl.
 */
#include "netclient/curl_api.h"

#include <gtest/gtest.h>

namespace qm::netclient {
namespace {

TEST(CurlApiTest, LoadsEveryFunction) {
  auto api = SharedCurlApi();
  ASSERT_TRUE(api.has_value()) << api.error().Message();
  EXPECT_NE((*api)->multi_poll, nullptr);
  EXPECT_STREQ((*api)->easy_strerror(CURLE_OK), "No error");
  // Loaded once: the same table every time.
  EXPECT_EQ(*SharedCurlApi(), *api);
}

TEST(CurlApiTest, UnloadableLibrariesSayWhatToInstall) {
  struct Case {
    std::string_view library, starts, ends;
  };
  // The second row relies on curl_global_init being the first function LoadCurlApi binds, since
  // the error names the first one missing. The two endings differ because only a library that
  // opened can be too old.
  const Case cases[] = {
      // Not there at all.
      {"libcurl-missing.so.4", "cannot load libcurl-missing.so.4: ", "; install the libcurl4 package"},
      // There, but without libcurl's functions.
      {"libc.so.6", "cannot find curl_global_init in libc.so.6: ",
       "; install the libcurl4 package, version 7.85 or later"},
  };
  for (const auto& c : cases) {
    auto api = LoadCurlApi(c.library);
    ASSERT_FALSE(api.has_value()) << c.library;
    const std::string& m = api.error().Message();
    EXPECT_TRUE(m.starts_with(c.starts)) << m;
    EXPECT_TRUE(m.ends_with(c.ends)) << m;
  }
}

}  // namespace
}  // namespace qm::netclient
