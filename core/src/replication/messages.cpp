#include "tavox/core/replication/messages.hpp"

#include <limits>

namespace tavox::core::replication::messages {

PageMap tombstone() { return PageMap{{std::string(deleted_page), Bytes{}}}; }

bool holds(const PageMap& pages, std::string_view name) { return pages.find(std::string(name)) != pages.end(); }

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

bool at_top(const std::optional<Stamp>& s) { return s && at_top(*s); }

}  // namespace

std::string_view kind_of(const Request& request) {
    static constexpr std::string_view names[] = {"Prepare", "Accept", "FetchPages", "Bury"};
    return names[request.index()];
}

std::string_view kind_of(const Reply& reply) {
    static constexpr std::string_view names[] = {"Promise", "Rejected", "Pages", "Accepted", "NeedFull", "Buried"};
    return names[reply.index()];
}

const NodeId& sender_of(const Request& request) {
    return std::visit(Overload{
                          [](const Prepare& m) -> const NodeId& { return m.epoch.node; },
                          [](const Accept& m) -> const NodeId& { return m.stamp.epoch.node; },
                          [](const FetchPages& m) -> const NodeId& { return m.epoch.node; },
                          [](const Bury& m) -> const NodeId& { return m.node; },
                      },
                      request);
}

bool at_top(const Epoch& epoch) { return epoch.round == top; }

bool at_top(const Stamp& stamp) { return at_top(stamp.epoch) || stamp.version == top; }

bool at_top(const Request& request) {
    return std::visit(Overload{
                          [](const Prepare& m) { return at_top(m.epoch); },
                          [](const Accept& m) { return at_top(m.stamp) || at_top(m.base); },
                          [](const FetchPages& m) { return at_top(m.epoch); },
                          [](const Bury& m) { return at_top(m.stamp); },
                      },
                      request);
}

bool at_top(const Reply& reply) {
    return std::visit(Overload{
                          [](const Promise& m) { return at_top(m.epoch) || at_top(m.accepted); },
                          [](const Rejected& m) { return at_top(m.promised); },
                          [](const Pages& m) { return at_top(m.epoch) || at_top(m.accepted); },
                          [](const Accepted& m) { return at_top(m.stamp); },
                          [](const NeedFull& m) { return at_top(m.stamp); },
                          [](const Buried& m) { return at_top(m.stamp); },
                      },
                      reply);
}

bool at_top(const Copy& copy) { return at_top(copy.accepted) || (copy.promised && at_top(*copy.promised)); }

}  // namespace tavox::core::replication::messages
