#include "tavox/core/replication/messages.hpp"

#include "tavox/core/overload.hpp"


namespace tavox::core::replication::messages {

PageMap tombstone() { return PageMap{{std::string(deleted_page), Bytes{}}}; }

bool holds(const PageMap& pages, std::string_view name) { return pages.find(std::string(name)) != pages.end(); }

namespace {

using core::Overload;

bool at_top(const std::optional<Stamp>& s, std::uint64_t limit) { return s && at_top(*s, limit); }
bool at_top(const std::optional<Epoch>& e, std::uint64_t limit) { return e && at_top(*e, limit); }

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

bool at_top(const Epoch& epoch, std::uint64_t limit) { return epoch.round >= limit; }

bool at_top(const Stamp& stamp, std::uint64_t limit) { return at_top(stamp.epoch, limit) || stamp.version >= limit; }

bool at_top(const Request& request) {
    constexpr auto l = request_limit;
    return std::visit(Overload{
                          [](const Prepare& m) { return at_top(m.epoch, l); },
                          [](const Accept& m) { return at_top(m.stamp, l) || at_top(m.base, l); },
                          [](const FetchPages& m) { return at_top(m.epoch, l); },
                          [](const Bury& m) { return at_top(m.stamp, l); },
                      },
                      request);
}

bool at_top(const Copy& copy) {
    return at_top(copy.accepted, request_limit) || at_top(copy.promised, request_limit);
}

bool at_top(const Reply& reply) {
    constexpr auto l = reply_limit;
    return std::visit(Overload{
                          [](const Promise& m) { return at_top(m.epoch, l) || at_top(m.accepted, l); },
                          [](const Rejected& m) { return at_top(m.promised, l); },
                          [](const Pages& m) { return at_top(m.epoch, l) || at_top(m.accepted, l); },
                          [](const Accepted& m) { return at_top(m.stamp, l); },
                          [](const NeedFull& m) { return at_top(m.stamp, l); },
                          [](const Buried& m) { return at_top(m.stamp, l); },
                      },
                      reply);
}

}  // namespace tavox::core::replication::messages
