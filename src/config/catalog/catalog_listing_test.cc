#include <gtest/gtest.h>

#include "config/catalog/catalog_probe.h"

namespace qm::config {
namespace {

// Settings alone send nothing: until start-up installs a listing, a listing
// of a complete entry fails with a message, and a probe reports it as the
// reason it could not reach the endpoint.
TEST(ModelListing, WithoutAnInstalledListerNothingIsSent) {
  ProviderEntry e;
  e.Name = "local";
  e.Kind = "openai";
  e.BaseURL = "http://127.0.0.1:9/v1";
  e.resolvedAPIKey = "k";
  auto listed = FetchModelListingVia(e, Background(), nullptr);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "fetch models: no model listing is installed");

  auto probed = ProbeEndpoint(Background(), "http://127.0.0.1:9/v1", "k", nullptr, nullptr);
  ASSERT_FALSE(probed);
  const auto* pe = As<ProbeError>(probed.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Reason, kProbeUnreachable);
}

}  // namespace
}  // namespace qm::config
