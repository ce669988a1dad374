#include "semver/semver.h"

#include <gtest/gtest.h>

namespace {

using qm::semver::Compare;
using qm::semver::IsValid;

TEST(Semver, Validity) {
  struct Case {
    const char* v;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"v1", true},
           {"v1.2", true},
           {"v1.2.3", true},
           {"v0.0.0", true},
           {"v1.2.3-rc.1", true},
           {"v1.2.3-rc.1+build.5", true},
           {"v1.2.3+001", true},  // build identifiers may have leading zeros
           {"v1.2.3-0a", true},
           {"1.2.3", false},  // the "v" is part of the form
           {"v", false},
           {"v01.2.3", false},
           {"v1.02", false},
           {"v1.2-rc", false},  // a pre-release needs all three numbers
           {"v1+b", false},
           {"v1.2.3-01", false},  // numeric pre-release identifiers without leading zeros
           {"v1.2.3-", false},
           {"v1.2.3-a..b", false},
           {"v1.2.3+", false},
           {"v1.2.3.4", false},
           {"v1.2.3 ", false},
           {"v1.2.3-a_b", false},
       }) {
    EXPECT_EQ(IsValid(c.v), c.ok) << c.v;
  }
}

TEST(Semver, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"v1", "v1.0.0", 0},
           {"v1.2", "v1.2.0", 0},
           {"v1.2.3+a", "v1.2.3+b", 0},
           {"v1.2.3", "v1.10.0", -1},
           {"v2", "v10", -1},
           {"v1.0.0-rc.1", "v1.0.0", -1},
           {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
           {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
           {"v1.0.0-2", "v1.0.0-11", -1},
           {"v1.0.0-beta.11", "v1.0.0-rc.1", -1},
           {"bad", "v0.0.0", -1},
           {"bad", "worse", 0},
           {"v3.0.0", "bad", 1},
       }) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
