#include "history.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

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

void History::done(std::size_t index, Value observed, std::optional<Stamp> as_of) {
    Op& op = ops_.at(index);
    if (!op.open) return;
    op.open = false;
    op.ret = tick();
    op.ret_time = now_;
    if (!op.write) {
        op.value = std::move(observed);
        op.as_of = std::move(as_of);
    }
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

void History::confirmed(const Entity& key, const Stamp& stamp, std::uint64_t call, bool deletion) {
    confirmed_[key].push_back(Confirmation{stamp, call, tick(), deletion});
}

std::size_t History::reads() const {
    return std::count_if(ops_.begin(), ops_.end(), [](const Op& o) { return !o.write && !o.failed && !o.open; });
}

std::size_t History::writes() const {
    return std::count_if(ops_.begin(), ops_.end(), [](const Op& o) { return o.write && !o.failed && !o.open; });
}

Verdict History::check() const {
    std::map<Entity, std::vector<Op>> by_key;
    Verdict out;
    for (const auto& op : ops_) {
        if (!op.write && !op.open && !op.failed && op.as_of && stale(op)) {
            ++out.stale;
            continue;
        }
        by_key[op.key].push_back(op);
    }
    for (auto& [key, ops] : by_key) {
        for (auto& v : linearizable(key, std::move(ops))) out.violations.push_back(std::move(v));
    }
    for (const auto& [key, confirmed] : confirmed_) {
        for (auto& v : fenced(key, confirmed)) out.violations.push_back(std::move(v));
    }
    return out;
}

// A write of a later stamp than the state the read was answered from had
// been confirmed before the read was made, and after that state was. (When
// the state's own confirmation is not known, no burial of the key may come
// in between: its rounds start over after one.)
bool History::stale(const Op& read) const {
    auto c = confirmed_.find(read.key);
    if (c == confirmed_.end()) return false;
    std::optional<std::uint64_t> held;
    for (const auto& confirmation : c->second)
        if (confirmation.stamp == *read.as_of) {
            held = confirmation.ret;
            break;
        }
    static const std::vector<std::uint64_t> none;
    auto b = buried_.find(read.key);
    const auto& burials = b == buried_.end() ? none : b->second;
    for (const auto& confirmation : c->second) {
        if (confirmation.ret >= read.call || !Stamp::before(*read.as_of, confirmation.stamp)) continue;
        if (held) {
            if (*held < confirmation.ret) return true;
            continue;
        }
        auto first = std::upper_bound(burials.begin(), burials.end(), confirmation.ret);
        if (first != burials.end() && *first < read.call) continue;
        return true;
    }
    return false;
}

// A later owner's confirmed write fences every earlier epoch: a write called
// after it was confirmed must carry a later stamp, unless the key's deletion
// was buried in between (the replicas forgot the key, and its rounds begin
// anew).
std::vector<std::string> History::fenced(const Entity& key, const std::vector<Confirmation>& confirmed) const {
    std::vector<std::string> out;
    static const std::vector<std::uint64_t> none;
    auto b = buried_.find(key);
    const auto& burials = b == buried_.end() ? none : b->second;
    for (const auto& later : confirmed) {
        for (const auto& earlier : confirmed) {
            if (earlier.ret >= later.call) continue;
            auto first = std::upper_bound(burials.begin(), burials.end(), earlier.ret);
            if (first != burials.end() && *first < later.call) continue;
            if (Stamp::before(earlier.stamp, later.stamp)) continue;
            if (earlier.stamp == later.stamp) continue;
            out.push_back(fmt::format(
                "{}/{}: a write of round {} by {} was confirmed at point {}, though it was made at point {}, after "
                "a write of round {} by {} was confirmed at point {}",
                key.actor, key.key, later.stamp.epoch.round, later.stamp.epoch.node.text(), later.ret, later.call,
                earlier.stamp.epoch.round, earlier.stamp.epoch.node.text(), earlier.ret));
            return out;
        }
    }
    return out;
}

// Wing and Gong's search with Lowe's cache: ops are taken in an order that
// respects real time, a read only where the register holds its value. A
// write whose outcome is unknown may take effect any time after its call, or
// never; one whose value nobody read is left out, as it cannot matter.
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
    std::vector<std::pair<int, int>> stack;  // (call entry, state before)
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
            const int value = ids.at(op.value);
            bool ok = op.write || value == state;
            if (ok) {
                auto next = done;
                next[e.op / 64] |= std::uint64_t(1) << (e.op % 64);
                const int after = op.write ? value : state;
                if (cache.emplace(next, after).second) {
                    stack.emplace_back(at, state);
                    deepest = std::max(deepest, stack.size());
                    state = after;
                    done = std::move(next);
                    unlink(at);
                    unlink(e.match);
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
            auto [call, before] = stack.back();
            stack.pop_back();
            state = before;
            done[entries[call].op / 64] &= ~(std::uint64_t(1) << (entries[call].op % 64));
            relink(entries[call].match);
            relink(call);
            at = entries[call].next;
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
