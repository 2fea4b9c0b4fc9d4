// What a start that has not joined yet tells its user while it keeps trying:
// its seeds and why a dial to each failed last. The pool reports each failed
// dial from its own tasks; the start reads the record at its warnings.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavox::node::node::unjoined {

// The pause before the first warning, and the longest one between two: each
// is twice the one before.
inline constexpr std::chrono::seconds first_warning{5};
inline constexpr std::chrono::seconds longest_pause{60};

class Tried {
public:
    explicit Tried(std::vector<std::string> seeds);

    // A dial to `address` failed; only a seed's failure is kept (at most one
    // text a seed).
    void failed(const std::string& address, const std::string& reason);

    // "this node has not joined its cluster after 5 s and keeps trying its
    // seeds: a:1 (refused), b:1 (no dial failed)"; a client's says so.
    std::string text(bool member, std::chrono::seconds waited) const;

    // The pause before the warning after one of `pause`.
    static std::chrono::seconds next(std::chrono::seconds pause);

private:
    std::vector<std::string> seeds_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> last_;
};

}  // namespace tavox::node::node::unjoined
