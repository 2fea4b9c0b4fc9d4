// A broken invariant: nothing sensible can follow, so the task stops with the
// invariant it met. Checked in every build, unlike `assert`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavox::core::broken {

[[noreturn]] inline void invariant(std::string_view what) {
    std::fprintf(stderr, "tavox: broken invariant: %.*s\n", int(what.size()), what.data());
    std::abort();
}

}  // namespace tavox::core::broken
