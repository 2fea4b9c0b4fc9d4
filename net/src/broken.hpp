// A broken invariant of the transport: nothing sensible can follow, so the
// process stops with the reason.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tavox::net::detail {

[[noreturn]] inline void broken(const char* why) {
    std::fprintf(stderr, "tavox: %s\n", why);
    std::abort();
}

}  // namespace tavox::net::detail
