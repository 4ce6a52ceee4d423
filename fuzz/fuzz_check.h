#pragma once

// A broken property is a crash to libFuzzer: it keeps the input and stops.

#include <cstdio>
#include <cstdlib>

#define VORN_FUZZ_CHECK(condition, what)                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "property broken: %s (%s at %s:%d)\n", what, #condition, \
                         __FILE__, __LINE__);                                             \
            std::abort();                                                                 \
        }                                                                                 \
    } while (false)
