// Whether this program was built with a sanitizer runtime, for the tests whose
// limits such a build cannot live with: ASan and TSan reserve terabytes of
// address space for their shadow, so an address-space limit stops the program
// before main, and every step runs several times slower.
#pragma once

#include <chrono>
#include <cstdint>

namespace qm::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// How many times longer a step takes in a sanitizer build than in the
// optimised one, loaded as a shared machine is.
inline constexpr int kSanitizerSlowdown = kSanitizerBuild ? 5 : 1;

// A bound on how long something takes, stretched in a sanitizer build: the
// one place such bounds are scaled, so none is loosened for the others.
template <class Rep, class Period>
constexpr auto SanitizerScaled(std::chrono::duration<Rep, Period> d) {
  return d * kSanitizerSlowdown;
}

// The resident bytes a sanitizer build adds to what a program holds: ASan
// keeps up to 256 MiB of freed blocks in its quarantine, and both keep
// shadow memory for every page the program touches.
inline constexpr int64_t kSanitizerResidentSlack = kSanitizerBuild ? int64_t{384} << 20 : 0;

}  // namespace qm::testing
