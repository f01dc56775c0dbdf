#pragma once

// <immintrin.h> for the files with AVX-512 code. GCC 12's AVX-512 headers
// trip its own uninitialized-value warning (_mm512_undefined_epi32 reads
// itself); it is silenced for the header alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
