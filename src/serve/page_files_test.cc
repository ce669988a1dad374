// The setup and login pages are files of page/ embedded at build time; what
// the routes serve is the document as it was written.
#include <gtest/gtest.h>

#include "hash/hash.h"
#include "serve/auth.h"
#include "serve/provider_setup.h"
#include "serve/recorder_test.h"

namespace qm::serve {
namespace {

TEST(PageFilesTest, SetupAndLoginServeTheirDocumentsUnchanged) {
  EXPECT_EQ(hash::Sha256Hex(providerSetupPage("en")),
            "3166c8797120bc3714319708d700d3a48528cacadfbd56e66063702d6864e630");
  EXPECT_EQ(hash::Sha256Hex(providerSetupPage("zh-CN")),
            "8285eeb8a46c41ea141d38ec3bcd76f266bd5322fe74e2bf2b3bf53d25c41117");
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
