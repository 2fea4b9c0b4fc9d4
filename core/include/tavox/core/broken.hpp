// A broken invariant: nothing sensible can follow, so the task stops with the
// invariant it met.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tavox::core {

[[noreturn]] inline void broken(const char* invariant) {
    std::fprintf(stderr, "tavox: broken invariant: %s\n", invariant);
    std::abort();
}

}  // namespace tavox::core
