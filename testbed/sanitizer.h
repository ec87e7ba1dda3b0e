// Whether this build runs under a sanitizer: tests that bound time or memory
// relax what a sanitizer's slowdown, quarantine and shadow pages would break.
#pragma once

// At global scope: the testbed's libraries live in two namespaces, and
// either may be the one a test means by testbed::.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSALINE_TESTBED_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSALINE_TESTBED_SANITIZED 1
#endif

#ifdef TESSALINE_TESTBED_SANITIZED
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
