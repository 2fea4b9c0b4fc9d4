#include "stores.hpp"

#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <tavox/store/requests.hpp>

#include "answer.hpp"
#include "awaited.hpp"
#include "callback.hpp"
#include "errors.hpp"
#include "owned.hpp"
#include "signature.hpp"

namespace tavox::py::stores {

namespace {

using owned::Owned;
using runtime::Threads;
using Bell = py::inbox::Bell;

nb::object sql_type;  // kept: the module does not hold it

Sql& of(nb::handle self) { return *nb::inst_ptr<Sql>(self); }

Owned own(nb::handle o) { return Owned::borrow(o.ptr()); }

[[noreturn]] void runtime_error(const char* text) { throw nb::builtin_exception(nb::exception_type::runtime_error, text); }

// What a call answers: a record, nothing (no record, or a save or drop that
// went through), or the failure.
using Outcome = store::Result<std::optional<store::Record>>;

}  // namespace

// One call of Python on its way to the store's thread and back: what it
// does, its arguments, its answer (answer.hpp) and, once run, its outcome.
// It is made and freed on the loop, so that the thread neither allocates for
// it nor frees what the loop allocated.
struct Call {
    enum class Op : std::uint8_t { load, save, drop };
    Op op;
    std::string actor;
    std::string key;
    store::Bytes version;
    std::optional<store::Bytes> state;
    Owned answer;
    Outcome outcome;
};

// Python's calls on their way to the store's thread and their replies on the
// way back, each way in batches: the loop queues a call and posts to the
// thread only when no post is on its way yet, and the post starts every call
// queued by then; the thread queues a reply and pushes onto the loop inbox
// only when no push is waiting yet, and that push settles every reply queued
// by the time it runs. Many calls thus cost the thread one wake-up, and many
// replies the loop one closure. The desk holds the record store and the
// threads for the calls, which hold the desk until they have replied: the
// loop takes no reference per call for the thread to drop.
struct Desk {
    std::shared_ptr<store::Sql> store;
    std::shared_ptr<Threads> threads;
    std::mutex mutex;  // held only to queue or take
    std::vector<std::unique_ptr<Call>> calls;
    bool posted = false;  // a post will take `calls`
    std::vector<std::unique_ptr<Call>> replies;
    bool pushed = false;  // a closure on the loop inbox, or the post that pushes it, will take `replies`
    Owned left;           // the future of leaving, once the pool has closed
};

namespace {

// Closes a record store on its threads and then lets them go.
asio::awaitable<void> shut(std::shared_ptr<store::Sql> store, std::shared_ptr<Threads> threads) {
    co_await store->close();
    store.reset();
    threads.reset();
}

// The open's loop half: the future gets the store or the failure, unless its
// awaiter gave up, in which case an opened store is closed again.
void opened(store::Result<std::shared_ptr<store::Sql>>& result, nb::handle self, nb::handle future,
            std::shared_ptr<Threads> threads, std::shared_ptr<Bell> bell, nb::handle loop) {
    bool done = py::callback::done(future);
    if (!result) {
        if (done) return;
        const auto& e = result.error();
        nb::object failure =
            e.kind == store::client::Kind::configuration
                ? nb::object(nb::handle(PyExc_ValueError)(e.describe()))
                : nb::object(nb::handle(PyExc_ConnectionError)("the store could not open its database: " + e.describe()));
        future.attr("set_exception")(failure);
        return;
    }
    if (done) {
        threads->spawn(shut(std::move(*result), threads));
        return;
    }
    std::optional<Open> replaced;
    {
        auto& state = *of(self).state;
        std::lock_guard lock(state.mutex);
        auto desk = std::make_shared<Desk>();
        desk->store = *result;
        desk->threads = threads;
        replaced = std::exchange(state.open, Open{threads, std::move(bell), std::move(desk), nb::borrow(loop),
                                                   std::move(*result)});
    }
    // A second entering that overlapped this one opened a pool too: it is
    // closed in order rather than dropped.
    if (replaced) replaced->threads->spawn(shut(std::move(replaced->store), replaced->threads));
    future.attr("set_result")(self);
}

asio::awaitable<void> opening(std::string url, Owned self, Owned future, std::shared_ptr<Threads> threads,
                              std::shared_ptr<Bell> bell, Owned loop) {
    auto result = co_await store::Sql::open(std::move(url));
    auto pusher = bell;
    pusher->push([result = std::move(result), self = std::move(self), future = std::move(future), threads,
                   bell = std::move(bell), loop = std::move(loop)]() mutable {
        opened(result, self.get(), future.get(), std::move(threads), std::move(bell), loop.get());
    });
}

nb::object record(const std::optional<store::Record>& r) {
    if (!r) return nb::none();
    nb::object version = nb::bytes(r->version.data(), r->version.size());
    nb::object state = r->state ? nb::object(nb::bytes(r->state->data(), r->state->size())) : nb::none();
    return nb::make_tuple(version, state);
}

// The replies' loop half: each answer not given up gets its value or its
// failure, and those awaiting it are scheduled to resume. An error of one
// goes to the loop's exception handler, and the others are still settled.
void settle(Desk& desk) {
    std::vector<std::unique_ptr<Call>> taken;
    Owned left;
    {
        std::lock_guard lock(desk.mutex);
        taken.swap(desk.replies);
        left = std::move(desk.left);
        desk.pushed = false;
    }
    for (auto& call : taken) {
        try {
            PyObject* a = call->answer.get();
            if (answer::done(a)) continue;
            if (!call->outcome) {
                nb::object failure = nb::handle(errors::unavailable())(call->outcome.error().describe());
                answer::fail(a, failure.ptr());
            } else {
                nb::object value = record(*call->outcome);
                answer::resolve(a, value.ptr());
            }
        } catch (nb::python_error& e) {
            py::inbox::report(py::inbox::current_loop(), e);
        } catch (const std::exception& e) {
            errors::restore(e);
            nb::python_error error;
            py::inbox::report(py::inbox::current_loop(), error);
        }
    }
    if (left) {
        nb::handle f(left.get());
        if (!py::callback::done(f)) f.attr("set_result")(nb::none());
    }
}

// On the store's thread: queues finished calls for the loop. True when no
// push is waiting yet, so the caller owes one.
bool queued(Desk& desk, std::span<std::unique_ptr<Call>> done) {
    std::lock_guard lock(desk.mutex);
    for (auto& call : done) desk.replies.push_back(std::move(call));
    return !std::exchange(desk.pushed, true);
}

// A task's finished call. The push onto the loop inbox waits for the end of
// the thread's turn (a post runs after what is queued already): the calls
// the thread finishes in that turn reach the loop in one closure, instead of
// the first of them waking the loop alone.
void reply(const std::shared_ptr<Desk>& desk, const std::shared_ptr<Bell>& bell, const asio::any_io_executor& ex,
           std::span<std::unique_ptr<Call>> done) {
    if (queued(*desk, done)) asio::post(ex, [desk, bell] { bell->push([desk] { settle(*desk); }); });
}

// A part of a turn's plain calls, pushed at once. A long run of plain calls
// answers its calls in parts this way, so the loop settles and resumes their
// callers, whose next calls queue up for the thread's next turn, while the
// thread works through the rest: the two work side by side instead of in turn.
void hand(const std::shared_ptr<Desk>& desk, const std::shared_ptr<Bell>& bell, std::span<std::unique_ptr<Call>> done) {
    if (queued(*desk, done)) bell->push([desk] { settle(*desk); });
}

// How many plain calls go to the loop together within a turn: a part wakes
// the loop at most once.
constexpr std::size_t answered_together = 8;

// A call run to its end at once; nothing when it must wait.
std::optional<Outcome> at_once(store::Sql::Now& now, const Call& call) {
    switch (call.op) {
        case Call::Op::load:
            return now.load(call.actor, call.key);
        case Call::Op::save: {
            auto done = now.save(call.actor, call.key, call.version, call.state);
            if (!done) return std::nullopt;
            if (!*done) return Outcome(std::unexpected(std::move(done->error())));
            return Outcome(std::nullopt);
        }
        case Call::Op::drop: {
            auto done = now.forget(call.actor, call.key, call.version);
            if (!done) return std::nullopt;
            if (!*done) return Outcome(std::unexpected(std::move(done->error())));
            return Outcome(std::nullopt);
        }
    }
    return std::nullopt;
}

asio::awaitable<Outcome> run(store::Sql& store, Call& call) {
    switch (call.op) {
        case Call::Op::load:
            co_return co_await store.load(call.actor, call.key);
        case Call::Op::save: {
            auto done = co_await store.save(call.actor, call.key, call.version, call.state);
            if (!done) co_return std::unexpected(std::move(done.error()));
            co_return std::nullopt;
        }
        case Call::Op::drop: {
            auto done = co_await store.forget(call.actor, call.key, call.version);
            if (!done) co_return std::unexpected(std::move(done.error()));
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<void> calling(std::shared_ptr<Desk> desk, std::shared_ptr<Bell> bell, std::unique_ptr<Call> call) {
    call->outcome = co_await run(*desk->store, *call);
    reply(desk, bell, co_await asio::this_coro::executor, std::span(&call, 1));
}

// The close task. Its loop half goes the way of the replies, after those
// queued before it: the calls that finished before the pool closed are
// settled before leaving is, though their replies may still wait for the
// end of a turn of the thread.
asio::awaitable<void> closing(std::shared_ptr<store::Sql> store, std::shared_ptr<Threads> threads,
                              std::shared_ptr<Bell> bell, std::shared_ptr<Desk> desk, Owned future) {
    co_await store->close();
    bool push;
    {
        std::lock_guard lock(desk->mutex);
        desk->left = std::move(future);
        push = !std::exchange(desk->pushed, true);
    }
    if (push) bell->push([desk] { settle(*desk); });
    desk.reset();
    store.reset();
    bell.reset();
    threads.reset();
}

// On the store's thread: runs every call queued so far. When the database's
// statements never wait (SQLite), they run straight through on one
// connection as plain calls, answered in parts as they go; from one
// that must wait (a conflict, to be tried after a pause), that one and those
// after it are tasks of their own, as every call is for a database over the
// network.
void start(const std::shared_ptr<Desk>& desk, const std::shared_ptr<Bell>& bell, const asio::any_io_executor& ex) {
    std::vector<std::unique_ptr<Call>> taken;
    {
        std::lock_guard lock(desk->mutex);
        taken.swap(desk->calls);
        desk->posted = false;
    }
    std::size_t answered = 0, handed = 0;
    if (auto now = desk->store->now()) {
        for (; answered < taken.size(); ++answered) {
            auto outcome = at_once(*now, *taken[answered]);
            if (!outcome) break;
            taken[answered]->outcome = std::move(*outcome);
            if (answered + 1 - handed == answered_together) {
                hand(desk, bell, std::span(taken).subspan(handed, answered + 1 - handed));
                handed = answered + 1;
            }
        }
    }  // the connection goes back before any task asks for one
    if (answered > handed) hand(desk, bell, std::span(taken).subspan(handed, answered - handed));
    for (auto i = answered; i < taken.size(); ++i)
        asio::co_spawn(ex, calling(desk, bell, std::move(taken[i])), asio::detached);
}

nb::object call(nb::handle self, std::unique_ptr<Call> call) {
    std::shared_ptr<Bell> bell;
    std::shared_ptr<Desk> desk;
    nb::object loop;
    {
        auto& state = *of(self).state;
        std::lock_guard lock(state.mutex);
        if (!state.open) runtime_error(not_open);
        bell = state.open->bell;
        desk = state.open->desk;
        loop = state.open->event_loop;
    }
    nb::object running = py::inbox::current_loop();
    if (!running.is(loop))
        runtime_error("the store answers on the event loop it was entered on, and this is another one");
    nb::object answered = answer::make(running);
    call->answer = own(answered);
    bool post;
    {
        std::lock_guard lock(desk->mutex);
        desk->calls.push_back(std::move(call));
        post = !std::exchange(desk->posted, true);
    }
    // The post keeps the threads; were they gone, the calls would be
    // dropped unrun, as a spawn on them would be.
    if (post) {
        auto ex = desk->threads->executor();
        asio::post(ex, [desk = std::move(desk), bell = std::move(bell), ex] { start(desk, bell, ex); });
    }
    return awaited::wrap(std::move(answered));
}

store::Bytes bytes_of(const nb::bytes& b) {
    auto* data = static_cast<const std::uint8_t*>(static_cast<const void*>(b.c_str()));
    return store::Bytes(data, data + b.size());
}

nb::object enter(nb::handle self) {
    auto& sql = of(self);
    {
        std::lock_guard lock(sql.state->mutex);
        if (sql.state->open) runtime_error("the store is already open");
    }
    nb::object loop = py::inbox::current_loop();
    nb::object future = loop.attr("create_future")();
    auto bell = py::inbox::open(loop);
    auto threads = Threads::start(1);
    auto on = threads;
    on->spawn(opening(sql.url, own(self), own(future), std::move(threads), std::move(bell), own(loop)));
    return awaited::wrap(std::move(future));
}

nb::object leave(nb::handle self) {
    nb::object loop = py::inbox::current_loop();
    nb::object future = loop.attr("create_future")();
    std::optional<Open> taken;
    {
        auto& state = *of(self).state;
        std::lock_guard lock(state.mutex);
        taken = std::exchange(state.open, std::nullopt);
    }
    if (!taken) {
        future.attr("set_result")(nb::none());
    } else {
        taken->event_loop = nb::object();
        auto threads = taken->threads;
        threads->spawn(closing(std::move(taken->store), std::move(taken->threads), std::move(taken->bell),
                               std::move(taken->desk), own(future)));
    }
    return awaited::wrap(std::move(future));
}

asio::awaitable<void> carrying(std::shared_ptr<store::Sql> store, std::shared_ptr<Threads> threads, Storing request,
                               Answer answer) {
    auto done = co_await ::tavox::store::requests::within(store, std::move(request.storage), std::move(request.actor),
                                                 std::move(request.key), request.limit);
    answer(request.id, std::move(done));
    answer = nullptr;
    store.reset();
    threads.reset();
}

// The request the test hook `_carry` names: a record is read from its
// version and state as a store gives it back.
Storing hooked(const std::string& operation, std::string actor, std::string key, double limit,
               std::optional<nb::bytes> version, std::optional<nb::bytes> state) {
    using core::store::Storage;
    auto view = [](const nb::bytes& b) {
        return core::bytes::ByteView(static_cast<const std::uint8_t*>(static_cast<const void*>(b.c_str())), b.size());
    };
    std::optional<core::store::Stored> record;
    if (version) {
        std::optional<core::bytes::ByteView> pages;
        if (state) pages = view(*state);
        auto read = core::store::Stored::read(view(*version), pages);
        if (!read) throw nb::value_error(read.error().text().c_str());
        record = std::move(*read);
    }
    Storing request;
    if (operation == "load") request.storage = Storage::Load{};
    else if (operation == "save" && record) request.storage = Storage::Save{*record};
    else if (operation == "forget" && record) request.storage = Storage::Forget{record->stamp};
    else throw nb::value_error("operation is load, or save or forget with a version");
    request.actor = std::move(actor);
    request.key = std::move(key);
    request.limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(limit));
    request.id = 7;
    return request;
}

// The hook's future answered: the (version, state) read, None, or Unavailable.
void settle(nb::handle future, const Carried& result) {
    if (py::callback::done(future)) return;
    if (!result) return void(future.attr("set_exception")(nb::handle(errors::unavailable())(result.error())));
    if (!*result) return void(future.attr("set_result")(nb::none()));
    auto v = (*result)->version();
    auto pages = (*result)->state();
    future.attr("set_result")(nb::make_tuple(nb::bytes(v.data(), v.size()),
                                             pages ? nb::object(nb::bytes(pages->data(), pages->size())) : nb::none()));
}

// The test hook `_carry`: a node's store request, run as the cluster bridge
// runs it, answered on this loop through the store's inbox.
nb::object carry_hook(nb::handle self, const std::string& operation, std::string actor, std::string key,
                      double limit, std::optional<nb::bytes> version, std::optional<nb::bytes> state) {
    Storing request = hooked(operation, std::move(actor), std::move(key), limit, std::move(version), std::move(state));
    nb::object loop = py::inbox::current_loop();
    nb::object future = loop.attr("create_future")();
    auto& state_ = *of(self).state;
    std::shared_ptr<Bell> bell;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.open) bell = state_.open->bell;
    }
    auto shared = shares(state_);
    if (!shared) {
        settle(future, std::unexpected(std::string(not_open)));
        return awaited::wrap(std::move(future));
    }
    carry(std::move(*shared), std::move(request), [bell, future = own(future)](std::uint64_t, Carried result) mutable {
        bell->push([future = std::move(future), result = std::move(result)] { settle(future.get(), result); });
    });
    return awaited::wrap(std::move(future));
}

const char* const class_doc =
    "SQL(url, /)\n--\n\n"
    "`tavox.Store` over a SQL database: PostgreSQL, MySQL, MariaDB, SQLite, and the databases that speak\n"
    "the protocol of one of them.\n\n"
    "The records are the rows of one table, `tavox_records`, which the store makes when the database has\n"
    "none. A row is found by a digest of its actor and its key, so no collation, limit on the length of a\n"
    "key or reserved word of the database changes which row a key has. A save keeps its record only when\n"
    "its version is greater than the version of the record kept, compared as bytes.\n\n"
    "The store is used inside `async with`, which connects on entering and closes the connections on\n"
    "leaving, once the calls under way are done. The calls run on a thread of the store and each answers\n"
    "on the event loop the store was entered on; the nodes of a cluster call it from their own threads,\n"
    "without the event loop. Entering raises `ValueError` for a URL that names no database the store knows\n"
    "and `ConnectionError` when the database cannot be reached or refuses the table; a call that fails\n"
    "raises `Unavailable`, one made outside `async with` raises `RuntimeError`.\n\n"
    "Parameters\n"
    "----------\n"
    "url\n"
    "    The database, by the scheme of its driver: \"postgres://\" or \"mysql://\" with user, password,\n"
    "    host and database (\"postgres://user:password@host:5432/db\"), or \"sqlite://\" with a file path\n"
    "    and the query \"?mode=rwc\" for a file made when it does not exist (\"sqlite://state.db?mode=rwc\").\n"
    "    TLS options go in the query: sslmode, sslrootcert and their relatives for PostgreSQL; ssl-mode,\n"
    "    ssl-ca, ssl-cert and ssl-key for MySQL. Do not use the in-memory SQLite database: each connection\n"
    "    of the store would open a database of its own.";

}  // namespace

bool is_sql(nb::handle object) {
    PyTypeObject* t = Py_TYPE(object.ptr());
    return t == reinterpret_cast<PyTypeObject*>(sql_type.ptr()) ||
           PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(sql_type.ptr()));
}

std::shared_ptr<State> state_of(nb::handle sql) { return of(sql).state; }

std::optional<Shares> shares(State& state) {
    std::lock_guard lock(state.mutex);
    if (!state.open) return std::nullopt;
    return Shares{state.open->store, state.open->threads};
}

void carry(Shares shares, Storing request, Answer answer) {
    auto threads = shares.threads;
    threads->spawn(carrying(std::move(shares.store), std::move(shares.threads), std::move(request), std::move(answer)));
}

namespace {

// The store protocol's calls from Python: each answers on the loop the store
// was entered on.
nb::object load(nb::handle self, std::string actor, std::string key) {
    return call(self, std::make_unique<Call>(Call{Call::Op::load, std::move(actor), std::move(key), {}, {}, {}, {}}));
}

nb::object save(nb::handle self, std::string actor, std::string key, nb::bytes version,
                std::optional<nb::bytes> state) {
    std::optional<store::Bytes> kept;
    if (state) kept = bytes_of(*state);
    return call(self, std::make_unique<Call>(
                          Call{Call::Op::save, std::move(actor), std::move(key), bytes_of(version), std::move(kept), {}, {}}));
}

nb::object drop(nb::handle self, std::string actor, std::string key, nb::bytes version) {
    return call(self, std::make_unique<Call>(
                          Call{Call::Op::drop, std::move(actor), std::move(key), bytes_of(version), {}, {}, {}}));
}

}  // namespace

void add(nb::module_& m) {
    auto cls = nb::class_<Sql>(m, "SQL", class_doc);
    cls.def(
        "__init__", [](Sql* self, std::string url) { new (self) Sql{std::move(url), std::make_shared<State>()}; },
        nb::sig("def __init__(self, url: str, /) -> None"));
    cls.def("__aenter__", &enter, nb::sig("def __aenter__(self, /)"));
    cls.def("__aexit__", [](nb::handle self, nb::args) { return leave(self); }, nb::sig("def __aexit__(self, *_exc)"));
    cls.def(
        "load",
        &load,
        nb::sig("def load(self, actor: str, key: str, /)"),
        "The record of `(actor, key)` as `(version, state)`, or `None` when there is none.");
    cls.def(
        "save",
        &save,
        nb::arg(), nb::arg(), nb::arg(), nb::arg().none(),
        nb::sig("def save(self, actor: str, key: str, version: bytes, state: bytes | None, /)"),
        "Keep `(version, state)` as the record of `(actor, key)`, unless its record has a greater version.");
    cls.def(
        "drop",
        &drop,
        nb::sig("def drop(self, actor: str, key: str, version: bytes, /)"),
        "Forget the record of `(actor, key)` if its version is not greater than `version`.");
    cls.def("_carry", &carry_hook, nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg().none() = nb::none(),
            nb::arg().none() = nb::none(),
            nb::sig("def _carry(self, operation: str, actor: str, key: str, limit: float, version: bytes | None = "
                    "None, state: bytes | None = None, /)"),
            "Run a node's store request (\"load\", \"save\" or \"forget\") as the cluster bridge runs it, under a "
            "time limit in seconds:\nthe record read, None, or Unavailable with the failure text.\n\nA test hook, "
            "not part of the API.");
    sql_type = nb::borrow(cls);
    signature::initializer(cls, "SQL(url, /)");
    signature::methods(cls, {
                                {"__aenter__", "__aenter__($self)"},
                                {"__aexit__", "__aexit__($self, *_exc)"},
                                {"load", "load($self, actor, key, /)"},
                                {"save", "save($self, actor, key, version, state, /)"},
                                {"drop", "drop($self, actor, key, version, /)"},
                                {"_carry", "_carry($self, operation, actor, key, limit, version=None, state=None, /)"},
                            });
}

}  // namespace tavox::py::stores
