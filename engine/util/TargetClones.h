#pragma once

// Marks a function to be built for AVX2 and the baseline, one of them picked
// at load time, on x86-64 ELF targets. The _FMA form builds for AVX2 with
// FMA and the other x86-64-v3 instructions instead: there the compiler fuses
// a * b + c, so that build rounds differently from the baseline; only for
// code whose results may differ by rounding. Sanitiser builds go without: the
// picking resolver runs during relocation, before the sanitiser runtime
// exists, and crashes there. Elsewhere the mark is empty.
// Clang before 20 names its sanitisers only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIK_SANITISED_BUILD 1
#endif
#endif
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute) && ! defined(__SANITIZE_THREAD__) \
    && ! defined(__SANITIZE_ADDRESS__) && ! defined(ORVIK_SANITISED_BUILD)
#if __has_attribute(target_clones)
#define ORVIK_CLONE_FOR_AVX2 __attribute__ ((target_clones ("avx2", "default")))
#define ORVIK_CLONE_FOR_AVX2_FMA __attribute__ ((target_clones ("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef ORVIK_CLONE_FOR_AVX2
#define ORVIK_CLONE_FOR_AVX2
#endif
#ifndef ORVIK_CLONE_FOR_AVX2_FMA
#define ORVIK_CLONE_FOR_AVX2_FMA
#endif
