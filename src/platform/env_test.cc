/*
 * Exercises the environment functions on single variables, on invalid keys and under threads, and
 * checks that ScopedEnv puts back what it changed. The tests share the one real process
 * environment, so each uses variable names of its own and clears or restores them before it ends.
 */
#include "platform/env.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(Env, SetLookupUnset) {
  // The Unset below makes guard remember the variable's earlier state, so guard restores it even
  // though the later changes bypass guard and call Setenv directly.
  ScopedEnv guard;
  guard.Unset("QM_ENV_BASIC");
  EXPECT_EQ(LookupEnv("QM_ENV_BASIC"), std::nullopt);
  EXPECT_EQ(Getenv("QM_ENV_BASIC"), "");

  ASSERT_TRUE(Setenv("QM_ENV_BASIC", ""));
  EXPECT_EQ(LookupEnv("QM_ENV_BASIC"), std::optional<std::string>(""));  // set but empty is not unset

  ASSERT_TRUE(Setenv("QM_ENV_BASIC", "a b=c"));
  EXPECT_EQ(Getenv("QM_ENV_BASIC"), "a b=c");
  auto env = Environ();
  // A count of exactly one shows that the second Setenv replaced the empty entry and did not add
  // another beside it.
  EXPECT_EQ(std::count(env.begin(), env.end(), "QM_ENV_BASIC=a b=c"), 1);

  ASSERT_TRUE(Unsetenv("QM_ENV_BASIC"));
  EXPECT_EQ(LookupEnv("QM_ENV_BASIC"), std::nullopt);
  env = Environ();
  EXPECT_TRUE(
      std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("QM_ENV_BASIC="); }));
}

TEST(Env, InvalidKeysFail) {
  // The length 3 is needed for the last key: built from the literal alone, the string would stop
  // at the NUL and be the valid key "A".
  for (std::string key : {std::string(""), std::string("A=B"), std::string("A\0B", 3)}) {
    auto r = Setenv(key, "v");
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().Message(), "setenv: invalid argument");
    EXPECT_FALSE(Unsetenv(key));
    EXPECT_EQ(LookupEnv(key), std::nullopt);
  }
  EXPECT_FALSE(Setenv("QM_ENV_NUL", std::string("a\0b", 3)));
}

TEST(ScopedEnv, RestoresEveryTouchedVariable) {
  ASSERT_TRUE(Setenv("QM_SCOPED_KEEP", "original"));
  ASSERT_TRUE(Setenv("QM_SCOPED_GONE", "was here"));
  ASSERT_TRUE(Unsetenv("QM_SCOPED_NEW"));
  {
    ScopedEnv env{{"QM_SCOPED_KEEP", "first"}, {"QM_SCOPED_GONE", std::nullopt}};
    // QM_SCOPED_KEEP is now touched twice by the same guard, with "first" and then "second", which
    // is what the check after the block relies on.
    env.Set("QM_SCOPED_NEW", "x").Set("QM_SCOPED_KEEP", "second");
    {
      ScopedEnv inner;
      inner.Set("QM_SCOPED_KEEP", "inner").Set("QM_SCOPED_GONE", "back");
      EXPECT_EQ(Getenv("QM_SCOPED_KEEP"), "inner");
    }
    // The inner guard restores what it found, "second", and not the value from before the outer
    // guard.
    EXPECT_EQ(Getenv("QM_SCOPED_KEEP"), "second");
    EXPECT_EQ(LookupEnv("QM_SCOPED_GONE"), std::nullopt);
    EXPECT_EQ(Getenv("QM_SCOPED_NEW"), "x");
    EXPECT_THROW(env.Set("BAD=KEY", "v"), std::invalid_argument);
  }
  EXPECT_EQ(Getenv("QM_SCOPED_KEEP"), "original");  // not "first": the first value seen is kept
  EXPECT_EQ(Getenv("QM_SCOPED_GONE"), "was here");
  EXPECT_EQ(LookupEnv("QM_SCOPED_NEW"), std::nullopt);
  (void)Unsetenv("QM_SCOPED_KEEP");
  (void)Unsetenv("QM_SCOPED_GONE");
}

// Writers grow and shrink the environment (glibc reallocates it) while readers
// read single values and whole snapshots; every value read must be one that
// was written whole.
TEST(Env, ConcurrentReadersAndWriters) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto key = [](int i) { return "QM_ENV_RACE_" + std::to_string(i); };
  // An empty string passes too, and has to: Getenv gives "" whenever a writer has just unset the
  // key.
  auto uniform = [](const std::string& v, char c) {
    return std::all_of(v.begin(), v.end(), [c](char x) { return x == c; });
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Lengths run from 1 to 200 and start over, so round 199 writes 200 letters and round 200
      // writes one. A mix of two writes would often still look uniform in its letter, but letters
      // from another writer's value would show.
      for (int round = 0; round < kRounds; ++round) {
        (void)Setenv(key(w), std::string(static_cast<size_t>(1 + round % 200), static_cast<char>('a' + w)));
        (void)Setenv(key(w) + "_" + std::to_string(round % 17), "x");
        if (round % 3 == 0) (void)Unsetenv(key(w));
        if (round % 5 == 0) (void)Unsetenv(key(w) + "_" + std::to_string(round % 17));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (int w = 0; w < kWriters; ++w) {
          if (!uniform(Getenv(key(w)), static_cast<char>('a' + w))) ++bad;
        }
        std::set<std::string> keys;
        for (const auto& entry : Environ()) {
          auto eq = entry.find('=');
          // An entry without '=', with an empty key, or with a key already seen in the same
          // snapshot counts as a broken snapshot.
          if (eq == std::string::npos || eq == 0 || !keys.insert(entry.substr(0, eq)).second) ++bad;
          for (int w = 0; w < kWriters; ++w) {
            std::string prefix = key(w) + "=";
            if (entry.starts_with(prefix) && !uniform(entry.substr(prefix.size()), static_cast<char>('a' + w))) ++bad;
          }
        }
      }
    });
  }
  // Writers end by themselves, but readers loop until stop is set, so stop must come between the
  // two joins; joining a reader earlier would hang.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);

  for (int w = 0; w < kWriters; ++w) {
    (void)Unsetenv(key(w));
    // The 17 matches the round % 17 in the writers, so every side key is removed.
    for (int i = 0; i < 17; ++i) (void)Unsetenv(key(w) + "_" + std::to_string(i));
  }
}

}  // namespace
}  // namespace qm::platform
