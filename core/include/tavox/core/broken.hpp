// A broken invariant: nothing sensible can follow, so the task stops with the
// invariant it met. Checked in every build, unlike `assert`.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tavox::core::broken {

[[noreturn]] inline void invariant(const char* what) {
    std::fprintf(stderr, "tavox: broken invariant: %s\n", what);
    std::abort();
}

}  // namespace tavox::core::broken
