#include "history.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <optional>

#include <fmt/format.h>

namespace tavox::test::world {

std::string show(const Value& value) {
    if (!value) return "missing";
    std::string out = "{";
    for (const auto& [name, bytes] : *value) {
        if (out.size() > 1) out += ", ";
        out += name;
        // Values the simulation writes are printable tags.
        std::string text(bytes.begin(), bytes.end());
        bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c < 127; });
        out += printable && text.size() < 40 ? "=" + text : fmt::format("[{}]", bytes.size());
    }
    return out + "}";
}

std::size_t History::call(Entity key, bool write, Value value, std::string who) {
    Op op;
    op.key = std::move(key);
    op.write = write;
    op.value = std::move(value);
    op.call = tick();
    op.call_time = now_;
    op.who = std::move(who);
    ops_.push_back(std::move(op));
    return ops_.size() - 1;
}

void History::done(std::size_t index, Value observed) {
    Op& op = ops_.at(index);
    if (!op.open) return;
    op.open = false;
    op.ret = tick();
    op.ret_time = now_;
    if (!op.write) op.value = std::move(observed);
}

void History::read(Entity key, std::uint64_t call, double call_time, Value value, std::string who) {
    Op op;
    op.key = std::move(key);
    op.value = std::move(value);
    op.call = call;
    op.call_time = call_time;
    op.ret = tick();
    op.ret_time = now_;
    op.who = std::move(who);
    op.open = false;
    ops_.push_back(std::move(op));
}

void History::failed(std::size_t index) {
    Op& op = ops_.at(index);
    if (!op.open) return;
    op.open = false;
    op.failed = true;
    op.ret = forever;
    op.ret_time = now_;
}

std::size_t History::reads() const {
    return std::count_if(ops_.begin(), ops_.end(), [](const Op& o) { return !o.write && !o.failed && !o.open; });
}

std::size_t History::writes() const {
    return std::count_if(ops_.begin(), ops_.end(), [](const Op& o) { return o.write && !o.failed && !o.open; });
}

Verdict History::check() const {
    std::map<Entity, std::vector<Op>> by_key;
    for (const auto& op : ops_) by_key[op.key].push_back(op);
    Verdict out;
    for (auto& [key, ops] : by_key) {
        out.stale += stale(ops);
        for (auto& v : linearizable(key, std::move(ops))) out.violations.push_back(std::move(v));
    }
    return out;
}

namespace {

bool confirmed(const Op& op) { return op.write && !op.open && !op.failed; }

}  // namespace

// A state (other than none, which many writes make) names its write. It is
// overtaken from the first return of a confirmed write of another state
// made after it was confirmed: every order puts that write after it.
std::size_t History::stale(const std::vector<Op>& ops) const {
    std::map<Value, const Op*> writer;
    std::vector<const Op*> writes;
    for (const auto& op : ops) {
        if (!op.write) continue;
        if (op.value) writer.emplace(op.value, &op);
        if (confirmed(op)) writes.push_back(&op);
    }
    // Confirmed writes by call, with the earliest return among each and
    // those made after it.
    std::sort(writes.begin(), writes.end(), [](const Op* a, const Op* b) { return a->call < b->call; });
    std::vector<std::uint64_t> earliest(writes.size() + 1, forever);
    for (std::size_t i = writes.size(); i-- > 0;) earliest[i] = std::min(earliest[i + 1], writes[i]->ret);
    std::size_t out = 0;
    for (const auto& op : ops) {
        if (op.write || op.open || op.failed || !op.value) continue;
        auto w = writer.find(op.value);
        if (w == writer.end() || !confirmed(*w->second)) continue;
        // The first confirmed write made after this state was confirmed.
        auto later = std::upper_bound(writes.begin(), writes.end(), w->second->ret,
                                      [](std::uint64_t at, const Op* o) { return at < o->call; });
        if (earliest[std::size_t(later - writes.begin())] < op.call) ++out;
    }
    return out;
}

std::optional<std::string> History::behind(const Entity& key, const Value& value) const {
    const Op* last = nullptr;
    for (const auto& op : ops_)
        if (op.key == key && confirmed(op) && (!last || op.ret > last->ret)) last = &op;
    if (!last || value == last->value) return std::nullopt;
    // Some write of this state must not have returned before the last
    // confirmed write was made: it may have taken effect after it.
    bool later = false;
    for (const auto& op : ops_) {
        if (op.key != key || !op.write || op.value != value) continue;
        later = later || op.ret == forever || op.open || op.ret > last->call;
    }
    if (later) return std::nullopt;
    return fmt::format("{}/{}: a replica holds {}, though {} {} was confirmed at {:.3f} s after it", key.actor,
                       key.key, show(value), last->who, show(last->value), last->ret_time);
}

// Wing and Gong's search with Lowe's cache: ops are taken in an order that
// respects real time, a read only where the register holds its value. A
// write whose outcome is unknown may take effect any time after its call, or
// never; one whose value nobody read is left out, as it cannot matter.
//
// Such a write is only ever taken together with a read of its state, just
// before it. Any order that explains the history can be made so: the write
// can move later, up to the first read that sees its state (no write comes
// between them), and one that no read sees can be dropped. Unknown writes of
// one state that may both take effect by then are alike, so the first is
// taken. Without this, the many deletions a faulty run leaves unanswered
// (all of the one state "missing") could each go anywhere, and the search
// would try them all.
std::vector<std::string> History::linearizable(const Entity& key, std::vector<Op> all) const {
    std::vector<Op> ops;
    std::set<Value> seen;
    for (const auto& op : all)
        if (!op.write && !op.open && !op.failed) seen.insert(op.value);
    for (auto& op : all) {
        if (op.open) op.ret = forever;
        if (!op.write && op.ret == forever) continue;
        if (op.write && op.ret == forever && op.value && !seen.contains(op.value)) continue;
        ops.push_back(std::move(op));
    }
    // Reads of a value no write wrote cannot be placed at all.
    std::set<Value> written{Value{}};
    for (const auto& op : ops)
        if (op.write) written.insert(op.value);
    for (const auto& op : ops) {
        if (!op.write && !written.contains(op.value))
            return {fmt::format("{}/{}: {} read {} at {:.3f} s, a state no write made", key.actor, key.key, op.who,
                                show(op.value), op.call_time)};
    }
    std::map<Value, int> ids;
    ids.emplace(Value{}, 0);
    for (const auto& op : ops) ids.emplace(op.value, int(ids.size()));

    const std::size_t n = ops.size();
    struct Entry {
        int op;
        bool call;
        std::uint64_t at;
        int prev = -1, next = -1, match = -1;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < n; ++i) {
        entries.push_back(Entry{int(i), true, ops[i].call});
        entries.push_back(Entry{int(i), false, ops[i].ret});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.at != b.at) return a.at < b.at;
        return a.call && !b.call;
    });
    std::vector<int> call_of(n), ret_of(n);
    for (int i = 0; i < int(entries.size()); ++i) (entries[i].call ? call_of : ret_of)[entries[i].op] = i;
    // A list with a head at index `size`.
    const int head = int(entries.size());
    entries.push_back(Entry{-1, false, 0});
    for (int i = 0; i < head; ++i) {
        entries[i].prev = i == 0 ? head : i - 1;
        entries[i].next = i + 1 < head ? i + 1 : -1;
        entries[i].match = entries[i].call ? ret_of[entries[i].op] : call_of[entries[i].op];
    }
    entries[head].next = head > 0 ? 0 : -1;
    auto unlink = [&](int i) {
        entries[entries[i].prev].next = entries[i].next;
        if (entries[i].next >= 0) entries[entries[i].next].prev = entries[i].prev;
    };
    auto relink = [&](int i) {
        entries[entries[i].prev].next = i;
        if (entries[i].next >= 0) entries[entries[i].next].prev = i;
    };

    const std::size_t words = (n + 63) / 64;
    std::vector<std::uint64_t> done(words, 0);
    struct Hash {
        std::size_t operator()(const std::pair<std::vector<std::uint64_t>, int>& k) const {
            std::size_t h = std::hash<int>{}(k.second);
            for (auto w : k.first) h = h * 1000003 ^ std::hash<std::uint64_t>{}(w);
            return h;
        }
    };
    std::unordered_set<std::pair<std::vector<std::uint64_t>, int>, Hash> cache;
    std::vector<int> state_of(n);
    for (std::size_t i = 0; i < n; ++i) state_of[i] = ids.at(ops[i].value);
    auto unknown = [&](std::size_t i) { return ops[i].write && ops[i].ret == forever; };
    // The call entry of an unknown write of `value` that may take effect now
    // (called before every return still ahead), or -1.
    auto unknown_writer = [&](int value) {
        for (int i = entries[head].next; i >= 0 && entries[i].call; i = entries[i].next)
            if (unknown(entries[i].op) && state_of[entries[i].op] == value) return i;
        return -1;
    };
    auto mark = [](std::vector<std::uint64_t>& bits, int op, bool on) {
        const std::uint64_t bit = std::uint64_t(1) << (op % 64);
        bits[op / 64] = on ? bits[op / 64] | bit : bits[op / 64] & ~bit;
    };
    struct Step {
        int call, with, before;  // the op's call entry, an unknown write's taken with it (or -1), the state before
    };
    std::vector<Step> stack;
    std::size_t taken = 0;
    int state = 0;
    int at = entries[head].next;
    std::uint64_t steps = 0;
    std::size_t deepest = 0;
    while (entries[head].next >= 0) {
        if (++steps > 50'000'000)
            return {fmt::format("{}/{}: the history of {} operations is too tangled to check", key.actor, key.key, n)};
        const Entry& e = entries[at];
        if (e.call) {
            const Op& op = ops[e.op];
            const int value = state_of[e.op];
            if (unknown(e.op)) {
                at = e.next;
                continue;
            }
            const int with = !op.write && value != state ? unknown_writer(value) : -1;
            if (op.write || value == state || with >= 0) {
                auto next = done;
                mark(next, e.op, true);
                if (with >= 0) mark(next, entries[with].op, true);
                // A write or an unknown write taken before the read leaves its state; a read the state it saw.
                if (cache.emplace(next, value).second) {
                    stack.push_back(Step{at, with, state});
                    taken += with >= 0 ? 2 : 1;
                    deepest = std::max(deepest, taken);
                    state = value;
                    done = std::move(next);
                    unlink(at);
                    unlink(e.match);
                    if (with >= 0) {
                        unlink(with);
                        unlink(entries[with].match);
                    }
                    at = entries[head].next;
                    continue;
                }
            }
            at = e.next;
        } else if (e.at == forever) {
            // Only ops whose outcome is unknown remain: they need not take effect.
            return {};
        } else {
            if (stack.empty()) break;
            const Step step = stack.back();
            stack.pop_back();
            state = step.before;
            mark(done, entries[step.call].op, false);
            if (step.with >= 0) {
                mark(done, entries[step.with].op, false);
                relink(entries[step.with].match);
                relink(step.with);
                taken -= 1;
            }
            taken -= 1;
            relink(entries[step.call].match);
            relink(step.call);
            at = entries[step.call].next;
        }
    }
    if (entries[head].next < 0) return {};
    // Name the first operation the search could never get past.
    const Op* stuck = nullptr;
    std::vector<const Op*> order;
    for (const auto& op : ops) order.push_back(&op);
    std::sort(order.begin(), order.end(), [](const Op* a, const Op* b) { return a->ret < b->ret; });
    if (deepest < order.size()) stuck = order[std::min(deepest, order.size() - 1)];
    std::string around;
    if (stuck) {
        for (const auto& op : ops) {
            if (op.ret != forever && op.ret + 0 < stuck->call) continue;
            if (op.call > stuck->ret) continue;
            around += fmt::format("\n    {} {} {} [{:.3f}, {}]", op.who, op.write ? "wrote" : "read", show(op.value),
                                  op.call_time, op.ret == forever ? std::string("?") : fmt::format("{:.3f}", op.ret_time));
        }
    }
    return {fmt::format("{}/{}: the history of {} operations is not linearizable; around {} {} {} at {:.3f} s:{}",
                        key.actor, key.key, n, stuck ? stuck->who : "?", stuck && stuck->write ? "writing" : "reading",
                        stuck ? show(stuck->value) : "", stuck ? stuck->call_time : 0.0, around)};
}

}  // namespace tavox::test::world
