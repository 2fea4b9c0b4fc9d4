// Runs a seeded test body once per seed: the seeds TAVOX_SEED or
// TAVOX_SEED_FIRST/TAVOX_SEED_LAST name, else the test's own range. Every
// failure is traced with its seed, a fatal one ends only its own seed, and
// each failing seed is reported on a line of its own,
//
//   tavox: failing seed 34 of Suite.Name (TAVOX_SEED=34 repeats it)
//
// which scripts/soak.sh collects. A seed that runs longer than
// TAVOX_SEED_SECONDS of wall time (300 by default) fails the same way, with
// what it was doing (`seeded::doing`), and ends the process: nothing else
// can stop a run that never returns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tavox/sim/seeds.hpp"

namespace tavox::test {

namespace seeded {
// The first test part result of the seed that runs now.
inline int first_part = 0;

// What the seed that runs now is doing, for a seed that never ends: set by
// the simulation at every turn of a node (plain values, read from the
// watchdog's thread).
struct Doing {
    std::atomic<const char*> what{nullptr};
    std::atomic<long> node{-1};
    std::atomic<double> at{0};
};
inline Doing doing;

// Ends the process once a seed has run `limit` of wall time.
class Watchdog {
public:
    Watchdog(std::string test, std::chrono::seconds limit)
        : test_(std::move(test)), limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void seed(std::uint64_t seed) {
        std::lock_guard lock(mutex_);
        seed_ = seed;
        since_ = std::chrono::steady_clock::now();
        doing.what = nullptr;
        doing.node = -1;
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            auto until = since_ + limit_;
            if (std::chrono::steady_clock::now() >= until && seed_) {
                const char* what = doing.what.load();
                std::printf("tavox: failing seed %llu of %s (TAVOX_SEED=%llu repeats it): it ran past %lld s of wall "
                            "time, at %.3f s of its own, node %ld taking %s\n",
                            static_cast<unsigned long long>(*seed_), test_.c_str(),
                            static_cast<unsigned long long>(*seed_), static_cast<long long>(limit_.count()),
                            doing.at.load(), doing.node.load(), what ? what : "nothing");
                std::fflush(stdout);
                std::_Exit(3);
            }
            wake_.wait_until(lock, seed_ ? until : std::chrono::steady_clock::now() + limit_);
        }
    }

    std::string test_;
    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::optional<std::uint64_t> seed_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

inline std::chrono::seconds limit() {
    const char* text = std::getenv("TAVOX_SEED_SECONDS");
    long seconds = text ? std::atol(text) : 300;
    return std::chrono::seconds(seconds > 0 ? seconds : 300);
}

inline bool failed_since(int first, bool fatal_only) {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = first; i < result->total_part_count(); ++i) {
        const auto& part = result->GetTestPartResult(i);
        if (fatal_only ? part.fatally_failed() : part.failed()) return true;
    }
    return false;
}
}  // namespace seeded

// Whether the seed that runs now met a fatal failure (HasFatalFailure() counts
// every seed of the test): a helper that ASSERTs returns, and its caller
// checks this before going on.
inline bool seed_fatal() { return seeded::failed_since(seeded::first_part, true); }

// `body(seed)` for every chosen seed; the number of seeds that failed.
template <class Body>
std::size_t each_seed(std::uint64_t first, std::uint64_t last, Body&& body) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::size_t failed = 0;
    seeded::Watchdog watchdog(std::string(info->test_suite_name()) + "." + info->name(), seeded::limit());
    for (std::uint64_t seed : sim::seeds::chosen(first, last)) {
        watchdog.seed(seed);
        seeded::first_part = info->result()->total_part_count();
        {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " (TAVOX_SEED=" << seed << " repeats it)");
            body(seed);
        }
        if (seeded::failed_since(seeded::first_part, false)) {
            ++failed;
            std::printf("tavox: failing seed %llu of %s.%s (TAVOX_SEED=%llu repeats it)\n",
                        static_cast<unsigned long long>(seed), info->test_suite_name(), info->name(),
                        static_cast<unsigned long long>(seed));
            std::fflush(stdout);
        }
    }
    return failed;
}

}  // namespace tavox::test
