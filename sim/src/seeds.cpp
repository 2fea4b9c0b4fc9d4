/*
 * Turns environment settings into the list of seeds for a test. A single seed wins over a range, a
 * range over the caller's defaults, and an unusable setting ends the process with status 2.
 */
#include "tavox/sim/seeds.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tavox::sim::seeds {
namespace {

std::optional<std::uint64_t> number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // `strtoull` reports overflow through `errno`, stops at the first non-digit ("12x") and
    // accepts a minus by wrapping the value, so each needs its own check.
    if (errno != 0 || *end != '\0' || *text == '-') {
        std::fprintf(stderr, "tavox: %s=%s is not a seed (a decimal number)\n", name, text);
        std::exit(2);
    }
    return value;
}

}  // namespace

std::vector<std::uint64_t> chosen(std::uint64_t first, std::uint64_t last) {
    if (auto one = number("TAVOX_SEED")) return {*one};
    auto from = number("TAVOX_SEED_FIRST");
    auto to = number("TAVOX_SEED_LAST");
    if (from || to) {
        // One bound alone gives one seed: with only TAVOX_SEED_LAST=7 both ends become 7.
        first = from.value_or(to.value_or(first));
        last = to.value_or(first);
    }
    if (last < first) {
        std::fprintf(stderr, "tavox: the seed range %llu..%llu is empty\n", static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(last));
        std::exit(2);
    }
    std::vector<std::uint64_t> out;
    out.reserve(last - first + 1);
    // Tested after the push: `s <= last` would never turn false for the largest 64-bit seed.
    for (std::uint64_t s = first;; ++s) {
        out.push_back(s);
        if (s == last) break;
    }
    return out;
}

}  // namespace tavox::sim::seeds
