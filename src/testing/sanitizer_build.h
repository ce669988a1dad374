// Whether this program was built with a sanitizer runtime, for the tests whose
// limits such a build cannot live with: ASan and TSan reserve terabytes of
// address space for their shadow, so an address-space limit stops the program
// before main, and every step runs several times slower.
#pragma once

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

}  // namespace qm::testing
