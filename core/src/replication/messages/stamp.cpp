#include "tavox/core/replication/messages/stamp.hpp"

namespace tavox::core::replication::messages {

bool Stamp::before(const Stamp& a, const Stamp& b) {
    if (a.epoch.round != b.epoch.round) return a.epoch.round < b.epoch.round;
    if (a.epoch.node.incarnation < b.epoch.node.incarnation) return true;
    if (a.epoch.node != b.epoch.node) return false;
    return a.version < b.version;
}

void write_stamp(wire::Writer& w, const Stamp& stamp) {
    w.tagged("Stamp", 2);
    w.str("epoch");
    w.map(2);
    w.str("round");
    w.uint(stamp.epoch.round);
    w.str("node");
    w.node(stamp.epoch.node);
    w.str("version");
    w.uint(stamp.version);
}

wire::Result<Stamp> read_stamp(wire::Reading& r) {
    auto head = r.tagged();
    if (!head) return std::unexpected(head.error());
    if (head->first != "Stamp") return std::unexpected(wire::Malformed::marker(0));
    Stamp stamp;
    bool have_epoch = false, have_version = false;
    for (std::uint32_t i = 0; i < head->second; ++i) {
        auto key = r.read_str();
        if (!key) return std::unexpected(key.error());
        if (*key == "epoch") {
            auto n = r.read_map_len();
            if (!n) return std::unexpected(n.error());
            bool have_round = false, have_node = false;
            for (std::uint32_t j = 0; j < *n; ++j) {
                auto k = r.read_str();
                if (!k) return std::unexpected(k.error());
                if (*k == "round") {
                    auto v = r.unsigned_();
                    if (!v) return std::unexpected(v.error());
                    stamp.epoch.round = *v;
                    have_round = true;
                } else if (*k == "node") {
                    auto v = r.node();
                    if (!v) return std::unexpected(v.error());
                    stamp.epoch.node = std::move(*v);
                    have_node = true;
                } else if (auto s = r.skip(); !s) {
                    return std::unexpected(s.error());
                }
            }
            if (!have_round || !have_node) return std::unexpected(wire::Malformed::end());
            have_epoch = true;
        } else if (*key == "version") {
            auto v = r.unsigned_();
            if (!v) return std::unexpected(v.error());
            stamp.version = *v;
            have_version = true;
        } else if (auto s = r.skip(); !s) {
            return std::unexpected(s.error());
        }
    }
    if (!have_epoch || !have_version) return std::unexpected(wire::Malformed::end());
    return stamp;
}

}  // namespace tavox::core::replication::messages
