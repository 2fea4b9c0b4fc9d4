// Test helper: the largest single allocation made while a scope is open, seen
// through the sanitizers' allocation hook (the tests run with AddressSanitizer
// or ThreadSanitizer). Without a sanitizer nothing is seen: `seen()` is false
// and a test skips what it would check.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; gcc ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
#define TAVOX_ALLOCATION_HOOK 1
#endif

namespace tavox::test {

namespace detail {
inline std::atomic<bool> recording{false};
inline std::atomic<std::size_t> largest{0};
#ifdef TAVOX_ALLOCATION_HOOK
inline void on_malloc(const volatile void*, std::size_t size) {
    if (!recording.load(std::memory_order_relaxed)) return;
    auto was = largest.load(std::memory_order_relaxed);
    while (size > was && !largest.compare_exchange_weak(was, size, std::memory_order_relaxed)) {
    }
}
inline void on_free(const volatile void*) {}
#endif
}  // namespace detail

// One at a time. Allocations of every thread count while it is open.
class Largest {
public:
    Largest() {
#ifdef TAVOX_ALLOCATION_HOOK
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(detail::on_malloc, detail::on_free) != 0;
        seen_ = installed;
#endif
        detail::largest = 0;
        detail::recording = true;
    }
    ~Largest() { detail::recording = false; }
    Largest(const Largest&) = delete;
    Largest& operator=(const Largest&) = delete;

    // Whether allocations are seen at all in this build.
    bool seen() const { return seen_; }
    std::size_t bytes() const { return detail::largest.load(); }

private:
    bool seen_ = false;
};

}  // namespace tavox::test
