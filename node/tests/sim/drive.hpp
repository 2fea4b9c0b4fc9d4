// The one course of the seeded scenarios with faults: a cluster forms, faults
// and clients start, and the run concludes (scenario.hpp). The scenarios
// differ in the nodes they start with, the driver of their faults and its
// times; what draws the run's chances, and in which order, is this alone, so
// that a seed's run is the same whichever scenario names it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "scenario.hpp"

namespace tavox::test::world {

// The times of a course, in seconds after the cluster formed.
struct Course {
    // The nodes started before the faults.
    std::size_t nodes = 4;
    // The faults stop making new faults then, and the clients stop starting new asks.
    double faults = 15, clients = 20;
    // Every link heals and the checks begin.
    double concluded = 16;
};

// `Faults` is made from the world and the instant its faults end, keeps the
// `log` of what it made, and starts with `start()`.
template <class Faults>
void drive(const Settings& settings, const Course& course, Figures& figures) {
    World w(settings);
    for (std::size_t n = 0; n < course.nodes; ++n) w.start();
    if (!w.settle(30)) {
        ADD_FAILURE() << "the cluster did not form" << w.unsettled();
        return;
    }
    const double start = w.clock.now();
    Faults faults{w, start + course.faults};
    auto keys = keys_of(settings, 3);
    w.clients(4, keys, start + course.clients);
    watch(w);
    faults.start();
    conclude(w, settings.seed, keys, start + course.concluded, faults.log, figures);
}

}  // namespace tavox::test::world
