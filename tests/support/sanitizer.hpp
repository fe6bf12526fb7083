#pragma once
// Whether this test program was built with a sanitizer, which makes every
// start and every write several times slower. Crash loops that wait on the
// clock use it to place their kills by work done instead, so that the work
// each kill interrupts no longer depends on the machine's load.

namespace qv {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif

}  // namespace qv
