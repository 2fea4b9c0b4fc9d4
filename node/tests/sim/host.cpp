/*
 * Runs the activations of one simulated node and stands between that node's task and the world.
 * Asks and replies travel as MessagePack arrays, packed and read by the first functions. Messages,
 * attaches, releases and cancels from the node task are posted and run in batches after a random
 * loop delay; what the host asks of the node task is answered through one-shot channels that poll
 * checks. An activation first takes its key, then serves its mailbox one message at a time, and
 * ends with a last commit or by letting the key go. Callbacks of takes and writes find their
 * activation again by key and serial.
 */
#include "host.hpp"

#include <fmt/format.h>

#include "tavox/core/overload.hpp"
#include "tavox/core/schema/msgpack.hpp"
#include "world.hpp"

namespace tavox::test::world {

namespace mp = core::schema::msgpack;
namespace ask = node::node::ask;
using core::outcome::Outcome;
using node::replication::service::Done;
using node::replication::service::Taken;

// ---------------------------------------------------------------- messages

namespace {

// Nil stands for a missing or deleted key and a map of length 0 for a state without pages, so the
// two stay apart in the message.
void write_pages(Bytes& out, const Value& pages) {
    if (!pages) return mp::write_nil(out);
    mp::write_map(out, pages->size());
    for (const auto& [name, bytes] : *pages) {
        (void)mp::write_str(out, name);
        (void)mp::write_bin(out, bytes);
    }
}

// An empty outer optional means the bytes could not be read; an outer one holding an empty Value
// means a nil was read. Callers test the outer one before they use the inner one.
std::optional<Value> read_pages(mp::Reader& r) {
    auto kind = r.kind();
    if (!kind) return std::nullopt;
    if (*kind == mp::ValueKind::Nil) {
        (void)r.read_nil();
        return Value{};
    }
    auto n = r.read_map_len();
    if (!n) return std::nullopt;
    PageMap pages;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto name = r.read_str();
        // When the name failed, bytes takes over its error and read_bin is not run, so the test
        // below covers both. The decltype gives the two arms one type.
        auto bytes = name ? r.read_bin() : decltype(r.read_bin())(std::unexpected(name.error()));
        if (!name || !bytes) return std::nullopt;
        pages.emplace(std::string(*name), Bytes(bytes->begin(), bytes->end()));
    }
    return Value{std::move(pages)};
}

// A number the reader does not hold as Unsigned gives nullopt, just as a failed read does.
std::optional<std::uint64_t> read_uint(mp::Reader& r) {
    auto v = r.read_int();
    if (!v) return std::nullopt;
    auto* u = std::get_if<mp::Unsigned>(&*v);
    if (!u) return std::nullopt;
    return u->value;
}

}  // namespace

Bytes encode(const Ask& a) {
    Bytes out;
    // decode relies on this count and this order of fields. The key is not among them: decode gets
    // it from its caller, which has it from the delivery.
    mp::write_array(out, 5);
    mp::write_uint(out, std::uint64_t(a.kind));
    write_pages(out, a.pages);
    mp::write_bool(out, a.twice);
    write_pages(out, a.second);
    mp::write_bool(out, a.pipelined);
    return out;
}

std::optional<Ask> decode(const Entity& key, core::bytes::ByteView bytes) {
    mp::Reader r(bytes);
    auto n = r.read_array_len();
    if (!n || *n != 5) return std::nullopt;
    auto kind = read_uint(r);
    auto pages = read_pages(r);
    // The range test has to precede the cast to Ask::Kind below; a kind numbered above Ask::end is
    // refused here.
    if (!kind || *kind > Ask::end || !pages) return std::nullopt;
    // The flag is one raw byte, and anything but the true byte counts as false. The peek and the
    // end test come first, so that take has a byte to consume.
    bool twice = !r.at_end() && r.peek() == mp::true_byte;
    if (r.at_end()) return std::nullopt;
    r.take(1);
    auto second = read_pages(r);
    if (!second || r.at_end()) return std::nullopt;
    bool pipelined = r.take(1)[0] == mp::true_byte;
    Ask a;
    a.pipelined = pipelined;
    a.kind = Ask::Kind(*kind);
    a.key = key;
    a.pages = pages->value_or(PageMap{});
    a.twice = twice;
    a.second = second->value_or(PageMap{});
    return a;
}

Bytes encode(const Reply& reply) {
    Bytes out;
    mp::write_array(out, 2);
    write_pages(out, reply.value);
    mp::write_array(out, reply.confirmed.size());
    for (bool c : reply.confirmed) mp::write_bool(out, c);
    return out;
}

std::optional<Reply> decode_reply(core::bytes::ByteView bytes) {
    mp::Reader r(bytes);
    auto n = r.read_array_len();
    if (!n || *n != 2 || r.at_end()) return std::nullopt;
    Reply out;
    auto value = read_pages(r);
    if (!value) return std::nullopt;
    out.value = std::move(*value);
    auto count = r.read_array_len();
    if (!count) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (r.at_end()) return std::nullopt;
        out.confirmed.push_back(r.take(1)[0] == mp::true_byte);
    }
    return out;
}

// ---------------------------------------------------------------- host

Host::Host(World& world, std::size_t slot, core::node::NodeId id) : world_(world), slot_(slot), id_(std::move(id)) {}

// Only the first post since the last drain schedules another, after a delay drawn between loop_min
// and loop_max. Later posts join that batch and run in the order posted: three posts before a
// drain share one delay.
void Host::post(std::function<void()> work) {
    loop_.push_back(std::move(work));
    if (draining_) return;
    draining_ = true;
    // The callback holds the host by plain pointer, so it first checks this token; a drain that
    // comes due after the host is gone must not touch it.
    std::weak_ptr<bool> alive = alive_;
    world_.on(slot_, id_, world_.clock.uniform(world_.settings.loop_min, world_.settings.loop_max), [this, alive] {
        if (alive.expired()) return;
        drain();
    });
}

void Host::drain() {
    // Flag and queue are reset before the work runs, so work that posts more starts a new batch
    // with its own delay and does not grow the vector being walked.
    draining_ = false;
    auto work = std::exchange(loop_, {});
    for (auto& w : work) w();
    // The batch may have asked things of the node task, so it is woken once at the end. The id
    // test keeps this host from waking a different node that now runs in the slot.
    if (auto* n = world_.node(slot_); n && n->id() == id_) n->wake();
}

template <class T>
void Host::await(net::oneshot::Receiver<T> rx, std::function<void(std::optional<T>)> then) {
    // std::function needs a copyable callable, so the receiver is held through a shared pointer.
    // Returning true takes the check off poll's list, so each callback runs at most once.
    auto shared = std::make_shared<net::oneshot::Receiver<T>>(std::move(rx));
    awaited_.push_back([shared, then = std::move(then)]() {
        if (!shared->ready()) return false;
        then(shared->try_recv());
        return true;
    });
}

void Host::poll() {
    if (awaited_.empty()) return;
    // A callback may await something new while the checks run. It then lands in the emptied
    // awaited_ and is put behind the checks still open, without disturbing the loop.
    auto checks = std::exchange(awaited_, {});
    std::vector<std::function<bool()>> open;
    for (auto& check : checks)
        if (!check()) open.push_back(std::move(check));
    for (auto& c : awaited_) open.push_back(std::move(c));
    awaited_ = std::move(open);
}

std::int64_t Host::asking(std::function<void(Outcome)> settled) {
    auto id = next_ask_++;
    asks_.emplace(id, std::move(settled));
    return id;
}

void Host::settle(std::int64_t id, Outcome outcome) {
    post([this, id, outcome = std::move(outcome)]() mutable {
        auto it = asks_.find(id);
        if (it == asks_.end()) return;
        auto then = std::move(it->second);
        // Erased before the callback runs, so a second settle with the same id finds nothing.
        asks_.erase(it);
        then(std::move(outcome));
    });
}

void Host::meet(const node::node::Node&, std::string actor) {
    post([this, actor = std::move(actor)] {
        for (auto& kind : world_.kinds())
            if (kind.name == actor) return handle_->ask(ask::Learn{kind});
        handle_->ask(ask::GiveUp{actor});
    });
}

void Host::store(const node::node::Node&, node::replication::service::Storing request) {
    world_.store_request(slot_, id_, std::move(request));
}

void Host::removed() { world_.removed(slot_, id_); }

// ---------------------------------------------------------------- activations

Host::Activation* Host::find(const Entity& key, std::uint64_t serial) {
    // A key can lose its activation and get another while an answer is under way. The serial keeps
    // that answer from acting on the newer one.
    auto it = activations_.find(key);
    return it == activations_.end() || it->second.serial != serial ? nullptr : &it->second;
}

// An activation that exists is returned as it is, and initial then has no effect. The serial is
// set before begin, because the take's callback finds the activation by it.
Host::Activation& Host::make(const Entity& key, bool initial) {
    auto [it, made] = activations_.try_emplace(key);
    if (!made) return it->second;
    it->second.serial = ++serials_;
    handle_->attached(key.actor, key.key);
    begin(key, it->second.serial, initial);
    return it->second;
}

void Host::hand(const node::node::Node&, core::mailbox::Command command) {
    post([this, command = std::move(command)]() mutable {
        auto* d = std::get_if<core::mailbox::Deliver>(&command);
        if (!d) return;  // the world starts no key by itself
        Entity key{d->actor, d->key};
        if (winding_ && !activations_.contains(key)) {
            // A system that is leaving hands a key without an activation back
            // to the node task, to be routed again.
            (void)handle_->route(std::move(command));
            return;
        }
        // A key first asked to write starts from an initial state of its
        // own, as a type with a default would; one first read starts from
        // what the replicas hold, and from nothing when they hold nothing.
        auto request = decode(key, d->message);
        // A message that cannot be decoded still makes an activation, without an initial state,
        // and is queued; serve answers it with a TypeError.
        auto& a = make(key, request && request->kind == Ask::write);
        a.mailbox.push_back(std::move(*d));
        // While the key is still being taken this returns at once, and the take's callback starts
        // the mailbox instead.
        next(key);
    });
}

void Host::attach(const node::node::Node&, std::string actor, std::string key) {
    post([this, key = Entity{std::move(actor), std::move(key)}] {
        if (winding_) return;
        make(key, false);
    });
}

void Host::release(std::string actor, std::string key) {
    post([this, key = Entity{std::move(actor), std::move(key)}] {
        auto it = activations_.find(key);
        if (it == activations_.end()) return;
        // A key still being taken ends when its record arrives.
        if (!it->second.taken) {
            it->second.leaving = true;
            return;
        }
        wound_down(key);
    });
}

void Host::cancel(std::string_view actor, std::string_view key, const core::node::Target& request) {
    post([this, key = Entity{std::string(actor), std::string(key)}, request] {
        auto it = activations_.find(key);
        if (it == activations_.end()) return;
        // Only waiting messages can be cancelled. One being served has left the mailbox, and its
        // writes go on.
        std::erase_if(it->second.mailbox, [&](const core::mailbox::Deliver& d) { return d.reply == request; });
    });
}

void Host::begin(const Entity& key, std::uint64_t serial, bool fresh) {
    auto& history = world_.history;
    history.time(world_.clock.now());
    std::optional<PageMap> initial;
    std::optional<std::size_t> op;
    if (fresh) {
        // Each activation's initial state is its own, so that the history
        // can tell which activation created the key.
        const std::string tag = fmt::format("i{}-{}", slot_, ++world_.written_);
        // In slot 2, with written_ at 7, the tag is i2-8. The counter belongs to the world, so
        // hosts do not repeat each other's tags.
        initial = PageMap{{"v", Bytes(tag.begin(), tag.end())}};
        op = history.call(key, true, initial, fmt::format("activation at {}", slot_));
    }
    // The point is taken before the ask goes out, so a read recorded from the answer spans the
    // whole take.
    const std::uint64_t call = op ? history.ops()[*op].call : history.tick();
    const double call_time = world_.clock.now();
    auto [tx, rx] = net::oneshot::make<Taken>();
    handle_->ask(ask::Activate{std::move(tx), key.actor, key.key, std::move(initial)});
    // The history is written as soon as poll finds the answer, ahead of the posted part's loop
    // delay, and whether or not the activation still exists by then.
    await<Taken>(std::move(rx), [this, key, serial, op, call, call_time](std::optional<Taken> t) {
        auto& history = world_.history;
        history.time(world_.clock.now());
        if (t && *t && **t) {
            if (op && (**t)->created) {
                history.done(*op);
            } else {
                // The take brought back a state that was not created by it: the initial write is
                // left with an unknown outcome, and the pages returned count as a read.
                if (op) history.failed(*op);
                history.read(key, call, call_time, (**t)->pages, fmt::format("activation at {}", slot_));
            }
        } else {
            if (op) history.failed(*op);
            // A take that succeeded without a record saw the key missing, which is a read. One
            // that failed or was dropped saw nothing, so no read is recorded.
            if (t && *t) history.read(key, call, call_time, std::nullopt, fmt::format("activation at {}", slot_));
        }
        post([this, key, serial, t = std::move(t)]() mutable {
            Activation* a = find(key, serial);
            if (!a) return;
            if (!t || !*t) {
                // The take failed: the activation ends, and its messages fail.
                auto mailbox = std::move(a->mailbox);
                vacate(key);
                for (auto& d : mailbox) answer(d, Outcome::unreached(key.actor, key.key));
                return;
            }
            if (!**t) {
                // Nothing is kept: reads find the key missing, and writes
                // start an activation of their own.
                auto mailbox = std::move(a->mailbox);
                // The key is vacated before the writes are routed, so that one coming back here
                // finds no activation and makes one with an initial state.
                vacate(key);
                for (auto& d : mailbox) {
                    auto request = decode(key, d.message);
                    if (request && request->kind == Ask::write)
                        (void)handle_->route(std::move(d));
                    else
                        answer(d, core::outcome::Value{encode(Reply{})});
                }
                return;
            }
            a->taken = true;
            // The ticket goes along with every later commit, delete and release of this
            // activation.
            a->claim = (**t)->ticket;
            a->memory = std::move((**t)->pages);
            a->deleted = false;
            if (a->leaving) return wound_down(key);
            next(key);
        });
    });
}

void Host::next(const Entity& key) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    Activation& a = it->second;
    // serve calls back here when a message is done, so the pair works through the mailbox. A write
    // that is not pipelined holds it by busy; leaving and ending keep further messages from being
    // served.
    if (!a.taken || a.busy || a.leaving || a.ending) return;
    if (a.mailbox.empty()) {
        // Activations that were busy or still being taken when wind_down began come to their end
        // here, once their mailbox is empty.
        if (winding_) end(key);
        return;
    }
    auto d = std::move(a.mailbox.front());
    a.mailbox.pop_front();
    serve(key, a, std::move(d));
}

void Host::answer(const core::mailbox::Deliver& d, Outcome outcome) {
    if (d.reply) handle_->answer(*d.reply, std::move(outcome));
}

void Host::write(const Entity& key, std::uint64_t serial, std::optional<PageMap> pages,
                 std::function<void(Done)> then) {
    // The pointer is used untested: callers must call this while the activation with this serial
    // exists, as serve does.
    Activation* a = find(key, serial);
    ++a->writing;
    auto [tx, rx] = net::oneshot::make<Done>();
    if (pages)
        handle_->ask(ask::Commit{std::move(tx), key.actor, key.key, a->claim, std::move(*pages), true});
    else
        handle_->ask(ask::Delete{std::move(tx), key.actor, key.key, a->claim, true});
    await<Done>(std::move(rx), [this, key, serial, then = std::move(then)](std::optional<Done> d) mutable {
        // A dropped answer becomes an unavailable failure, so the callback runs and the count of
        // open writes falls in that case too.
        Done done = d ? std::move(*d)
                      : Done(std::unexpected(node::replication::service::Failure{
                            node::replication::service::Failure::Kind::unavailable, "the node dropped the write"}));
        post([this, key, serial, then = std::move(then), done = std::move(done)]() mutable {
            // The count falls before the callback runs, and the activation is looked up again
            // after it, since the callback may have removed it. With ending set and two writes
            // open, the first answer leaves writing at 1; the second brings it to 0 and
            // deactivates.
            if (Activation* a = find(key, serial)) --a->writing;
            then(std::move(done));
            if (Activation* a = find(key, serial); a && a->ending && a->writing == 0) deactivate(key);
        });
    });
}

void Host::end(const Entity& key) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    // As a Python run's end waits for the writes it made.
    if (it->second.writing != 0) {
        it->second.ending = true;
        return;
    }
    deactivate(key);
}

void Host::serve(const Entity& key, Activation& a, core::mailbox::Deliver d) {
    auto request = decode(key, d.message);
    if (!request) {
        answer(d, core::outcome::Failed{key.actor, key.key, "TypeError", "a message the body cannot read"});
        return next(key);
    }
    const std::uint64_t serial = a.serial;
    switch (request->kind) {
        case Ask::read: {
            // While a pipelined write is open, memory still holds the former state, and a read
            // behind it in the mailbox returns that.
            Reply reply{a.memory, {}};
            answer(d, core::outcome::Value{encode(reply)});
            return next(key);
        }
        case Ask::end:
            answer(d, core::outcome::Value{encode(Reply{})});
            // The ask is answered at once, but with a pipelined write still open the activation is
            // only marked as ending, and the last write's answer deactivates it.
            return end(key);
        case Ask::write:
        case Ask::remove:
            break;
    }
    if (request->pipelined && request->kind == Ask::write) {
        // The write goes out, and the body reads on; its answer answers the ask.
        auto pages = request->pages;
        write(key, serial, request->pages, [this, key, serial, pages, d](Done done) {
            if (Activation* a = find(key, serial)) {
                if (done) {
                    a->memory = pages;
                    a->deleted = false;
                } else if (done.error().kind == node::replication::service::Failure::Kind::fenced) {
                    // The ask is not in current, so winding down does not answer it; the captured
                    // copy gets its Failed below.
                    wound_down(key);
                }
            }
            if (done)
                answer(d, core::outcome::Value{encode(Reply{std::nullopt, {true}})});
            else
                answer(d, core::outcome::Failed{key.actor, key.key, "Unavailable", done.error().message});
        });
        return next(key);
    }
    a.busy = true;
    // Kept here so that wound_down can answer the ask if the key is lost before its writes are.
    a.current = std::move(d);
    std::vector<std::optional<PageMap>> writes;
    if (request->kind == Ask::remove) {
        writes.push_back(std::nullopt);
    } else {
        writes.push_back(request->pages);
        if (request->twice) writes.push_back(request->second);
    }
    struct Outcomes {
        std::vector<std::optional<Done>> done;
        std::size_t left;
    };
    auto outcomes = std::make_shared<Outcomes>(Outcomes{std::vector<std::optional<Done>>(writes.size()), writes.size()});
    // Both writes of a twice ask go out before either is answered. Results are stored by index,
    // and the answer that brings left to 0 replies.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        auto pages = writes[i];
        write(key, serial, writes[i], [this, key, serial, i, pages, outcomes](Done done) {
            outcomes->done[i] = done;
            --outcomes->left;
            Activation* a = find(key, serial);
            // If the first write was fenced, winding down already answered the ask and removed the
            // activation, so the second answer stops here.
            if (!a) return;
            if (done) {
                // As the Python host does, each write's answer sets the state it wrote.
                a->memory = pages;
                a->deleted = !pages;
            } else if (done.error().kind == node::replication::service::Failure::Kind::fenced) {
                // Another owner took the key: the activation lets it go.
                return wound_down(key);
            }
            if (outcomes->left != 0) return;
            a->busy = false;
            auto d = std::exchange(a->current, std::nullopt);
            Reply reply;
            std::string failure;
            for (auto& o : outcomes->done) {
                reply.confirmed.push_back(o && *o);
                // The first failure in write order fails the whole ask. With the first write
                // confirmed and the second unavailable, memory holds the first one's pages and the
                // caller gets Failed with the second one's message.
                if (o && !*o && failure.empty()) failure = o->error().message;
            }
            if (d) {
                if (failure.empty())
                    answer(*d, core::outcome::Value{encode(reply)});
                else
                    answer(*d, core::outcome::Failed{key.actor, key.key, "Unavailable", failure});
            }
            next(key);
        });
    }
}

void Host::vacate(const Entity& key) {
    activations_.erase(key);
    // Pairs with the attached call in make. Pointers and references to the activation are dead
    // from here on.
    handle_->detached(key.actor, key.key);
}

// Lets the key go without a last commit or release, unlike deactivate. The message in service is
// answered as unreached rather than routed again, because its writes may already have taken
// effect.
void Host::wound_down(const Entity& key) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    Activation& a = it->second;
    if (a.current) answer(*a.current, Outcome::unreached(key.actor, key.key));
    auto mailbox = std::move(a.mailbox);
    vacate(key);
    // What waited in the mailbox goes back to the node task, to be routed again.
    for (auto& d : mailbox) (void)handle_->route(std::move(d));
}

void Host::deactivate(const Entity& key) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    // Moved out first, because the mailbox, claim and memory are needed after vacate has erased
    // the entry.
    Activation a = std::move(it->second);
    vacate(key);
    for (auto& d : a.mailbox) answer(d, Outcome::unreached(key.actor, key.key));
    if (!a.taken) return;
    if (a.deleted) {
        // A deleted key has no state to write, so its ticket is given back without a commit.
        handle_->release(key.actor, key.key, a.claim);
        return;
    }
    // The last write: the state as it is, without the active marker.
    ++ending_;
    auto [tx, rx] = net::oneshot::make<Done>();
    handle_->ask(ask::Commit{std::move(tx), key.actor, key.key, a.claim, a.memory.value_or(PageMap{}), false});
    // The count falls whatever the answer, even when it was dropped; otherwise wind_down would
    // wait out its whole limit.
    await<Done>(std::move(rx), [this](std::optional<Done>) { --ending_; });
}

void Host::wind_down(double limit, std::function<void()> done) {
    winding_ = true;
    std::vector<Entity> keys;
    // The keys are copied because end may erase from the map being walked.
    for (const auto& [key, _] : activations_) keys.push_back(key);
    for (const auto& key : keys) {
        auto& a = activations_.at(key);
        if (a.taken && !a.busy) end(key);
    }
    const double until = world_.clock.now() + limit;
    auto check = std::make_shared<std::function<void()>>();
    // The function schedules itself again, and a strong pointer to itself would keep it from ever
    // being freed. It holds a weak one, and checks_ keeps it alive.
    std::weak_ptr<std::function<void()>> weak = check;
    *check = [this, until, done = std::move(done), weak] {
        // Looks again after each 0.01 until no activation or last commit is open. At the limit,
        // remaining activations are wound down, and done runs without waiting for commits still
        // open.
        if (!activations_.empty() || ending_ != 0) {
            if (world_.clock.now() < until) {
                world_.on(slot_, id_, 0.01, [weak] {
                    if (auto c = weak.lock()) (*c)();
                });
                return;
            }
            // What has not ended by then is released.
            std::vector<Entity> left;
            for (const auto& [key, _] : activations_) left.push_back(key);
            for (const auto& key : left) wound_down(key);
        }
        done();
    };
    checks_.push_back(check);
    (*check)();
}

void Host::handed(std::function<void(std::vector<Entity>)> done) {
    auto [tx, rx] = net::oneshot::make<std::vector<Entity>>();
    handle_->ask(ask::Handed{std::move(tx)});
    auto answered = std::make_shared<bool>(false);
    auto finish = std::make_shared<std::function<void(std::vector<Entity>)>>(std::move(done));
    await<std::vector<Entity>>(std::move(rx), [this, answered, finish](std::optional<std::vector<Entity>> keys) {
        *answered = true;
        // The caller's function runs only from this answer, with an empty list when none came; the
        // timer below merely prompts the node task.
        post([finish, keys = std::move(keys)]() mutable { (*finish)(keys.value_or(std::vector<Entity>{})); });
    });
    // After the leave time-out the keys still owed are asked for.
    world_.on(slot_, id_, world_.settings.leave_timeout, [this, answered] {
        if (*answered) return;
        handle_->ask(ask::Owed{});
        // The timer runs outside drain, which would otherwise wake the node after the ask.
        if (auto* n = world_.node(slot_)) n->wake();
    });
}

}  // namespace tavox::test::world
