// SPDX-License-Identifier: MIT
// Which sanitizer a test is built under, for GCC (which defines __SANITIZE_*) and Clang
// (which answers __has_feature): KORVANE_TEST_THREAD_SANITIZER, and KORVANE_TEST_SANITIZED
// under either AddressSanitizer or ThreadSanitizer. Tests use them to shorten their loops
// and to skip what the sanitizers' own allocators change.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KORVANE_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_TEST_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(KORVANE_TEST_THREAD_SANITIZER) || defined(KORVANE_TEST_ADDRESS_SANITIZER)
#define KORVANE_TEST_SANITIZED 1
#endif
