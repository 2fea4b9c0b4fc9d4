// What the handoff reports: the actor types entering and leaving a handoff
// in each direction, and the keys still owed when a leave stops waiting.
#include "tavox/node/handoff/service/handoff.hpp"

namespace tavox::node::handoff::service {

// Reports only differences: with {a, b} reported and {b, c} current, c starts, a ends and b stays
// silent.
void Handoff::reconcile(std::set<std::string>& reported, const std::set<std::string>& current,
                        events::Direction direction, std::vector<events::Event>& out) {
    for (const auto& actor : current)
        if (!reported.contains(actor)) out.push_back(events::HandoffStarted{actor, direction});
    for (const auto& actor : reported)
        if (!current.contains(actor)) out.push_back(events::HandoffEnded{actor, direction});
    // Replaced last, since both loops compare against the old set; the next call then does not
    // repeat these events.
    reported = current;
}

std::vector<events::Event> Handoff::observed() {
    // Reading the flag also clears it, so the sets are rebuilt only after something has set it
    // again.
    if (!std::exchange(touched_, false)) return {};
    std::set<std::string> in, out;
    for (const auto& h : holds_) in.insert(h.step.actor);
    // A handing whose untaken nodes are all not live does not count, so its type can end while the
    // entry remains.
    for (const auto& [key, h] : handing_)
        if (h.owing(live_)) out.insert(key.actor);
    std::vector<events::Event> events;
    reconcile(reported_in_, in, events::Direction::in, events);
    reconcile(reported_out_, out, events::Direction::out, events);
    return events;
}

// Lists a key once, however many live nodes still lack it.
std::vector<Entity> Handoff::owed() const {
    std::vector<Entity> out;
    for (const auto& [key, h] : handing_)
        if (h.owing(live_)) out.push_back(key);
    return out;
}

bool Handoff::owing() const {
    for (const auto& [_, h] : handing_)
        if (h.owing(live_)) return true;
    return false;
}

}  // namespace tavox::node::handoff::service
