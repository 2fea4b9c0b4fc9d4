// The intake of a node that runs its keys itself: commands handed to the
// node, taken into the mailbox of their key's activation, the map of the
// activations that run here, and when their idle runs end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/mailbox.hpp>

#include "node/locked.hpp"
#include "node/timers.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::intake {

namespace nb = nanobind;
using core::mailbox::Command;

using Key = std::pair<std::string, std::string>;
// A key looked up without copying its texts.
using KeyView = std::pair<std::string_view, std::string_view>;
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView(k.first, k.second)); }
    std::size_t operator()(const KeyView& k) const noexcept;
};
struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return std::string_view(a.first) == std::string_view(b.first) &&
               std::string_view(a.second) == std::string_view(b.second);
    }
};
using Activations = std::unordered_map<Key, nb::object, KeyHash, KeyEqual>;

// An idle deadline of an activation: of its run, or of its native body's rest (no run).
struct Idle {
    nb::object activation;
    std::optional<std::uint64_t> run;
};

class Intake {
public:
    explicit Intake(Node& node) : node_(node) {}
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    locked::Locked<Activations> activations;
    // When idle activations end.
    timers::Timers<Idle> idles;

    // A command for a key: routed by the node task of a joined node, else taken here.
    void hand(Command&& command);
    void take(Command&& command);
    nb::object attach(const std::string& actor, const std::string& key);  // None: the type is not here
    nb::object activation(const std::string& actor, const std::string& key);
    void vacate(nb::handle activation);
    std::vector<nb::object> census();
    // The node shuts down: every activation ends after what it handles now.
    void wind();
    // Every activation is let go (an abort, or the exit that waits no longer
    // for what a release did not end: `now`, its body let be). The first
    // failure is raised once every activation had its turn, when `raise`.
    void let_go(bool now, bool raise);
    // The cluster removed the node: every activation is let go and forgotten at once.
    void removed();
    // The node task let go of the key: it ends as a released key does, or,
    // while the node shuts down, winds down.
    void released(const std::string& actor, const std::string& key);
    void dropped(const std::string& actor, const std::string& key, std::string reason);
    // Sets when an idle run of an activation (or its resting native body) ends.
    void idle(nb::handle activation, std::optional<std::uint64_t> run, double at);

private:
    Node& node_;
};

}  // namespace tavox::py::node::intake
