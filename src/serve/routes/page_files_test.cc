// The setup and login pages are files of page/ embedded at build time; what
// the routes serve is the document as it was written.
#include <gtest/gtest.h>

#include "hash/hash.h"
#include "serve/http/auth.h"
#include "serve/http/recorder_test.h"
#include "serve/routes/provider_setup.h"

namespace qm::serve {
namespace {

TEST(PageFilesTest, SetupAndLoginServeTheirDocumentsUnchanged) {
  EXPECT_EQ(hash::Sha256Hex(providerSetupPage("en")),
            "23a2c953d7cb79f669f78a838290c6120064a6ab82a7a8071f562d764ef400a9");
  EXPECT_EQ(hash::Sha256Hex(providerSetupPage("zh-CN")),
            "9096afcf1cd586ed49914411d4a494c72caef9e5b91ba01b5cf8d613b9c9a772");
  const std::string setup = providerSetupPage("en");
  EXPECT_TRUE(setup.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_TRUE(setup.ends_with("</html>\n"));
  EXPECT_EQ(setup.find('\0'), std::string::npos);

  Recorder w;
  loginPage(w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(hash::Sha256Hex(w.body), "0dc97114ff3047e045ec53e6f6619789d196d16ed151d14caf247bde7ecdfc12");
}

}  // namespace
}  // namespace qm::serve
