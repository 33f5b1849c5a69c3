// The one function every fuzz entry point defines. It is called once per
// input, many times in one process, by the corpus replayer in the test trees
// or by the AFL++ driver, and keeps nothing an input could change from one
// call to the next. A costly setup no input alters (a server) may be made on
// the first call and kept; it is made before anything reads the input, as
// the AFL++ driver's warm-up calls, an empty input and then the seeds, are
// there to make it. A fault it can see but the sanitizers cannot (a broken
// invariant) ends the process through FUZZ_CHECK, so both drivers report it
// as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int FuzzOne(const uint8_t* data, size_t size);

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
