// The PostgreSQL driver over libpq, in its non-blocking mode. Statements use
// the extended protocol with binary parameters and results; each connection
// prepares a statement text the first time it runs it.
#include "tavox/store/client/postgres.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tavox/net/wake.hpp"
#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/socket.hpp"

namespace tavox::store::client {

namespace {

constexpr unsigned bytea_oid = 17, text_oid = 25;
// Statements a connection keeps prepared; others run unprepared.
constexpr std::size_t prepared_limit = 64;

struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Handle = std::unique_ptr<PGconn, Finish>;

struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Answer = std::unique_ptr<PGresult, Clear>;

std::string type_name(unsigned oid) {
    switch (oid) {
        case 16: return "boolean";
        case 20: return "bigint";
        case 21: return "smallint";
        case 23: return "integer";
        case 25: return "text";
        case 700: return "real";
        case 701: return "double precision";
        case 1043: return "character varying";
        default: return fmt::format("oid {}", oid);
    }
}

// The parameters as libpq takes them: types, values, lengths, binary
// formats. Held in place for as many as a statement of the record table
// binds, so that a statement allocates nothing for them.
class Bound {
public:
    explicit Bound(std::span<const Param> params) : count_(params.size()) {
        if (count_ > inline_count) {
            heap_types_.resize(count_);
            heap_values_.resize(count_);
            heap_lengths_.resize(count_);
            heap_formats_.resize(count_);
            types_ = heap_types_.data();
            values_ = heap_values_.data();
            lengths_ = heap_lengths_.data();
            formats_ = heap_formats_.data();
        }
        for (std::size_t i = 0; i < count_; ++i) {
            const auto& p = params[i];
            types_[i] = p.type == Param::Type::text ? text_oid : bytea_oid;
            // An empty value is still a value: only NULL has no pointer.
            values_[i] = p.type == Param::Type::null_binary ? nullptr : (p.data.empty() ? "" : p.data.data());
            lengths_[i] = int(p.data.size());
            formats_[i] = 1;
            signature_.push_back(p.type == Param::Type::text ? 't' : 'b');
        }
    }
    Bound(const Bound&) = delete;  // its pointers point into it

    int count() const { return int(count_); }
    const unsigned* types() const { return types_; }
    const char* const* values() const { return values_; }
    const int* lengths() const { return lengths_; }
    const int* formats() const { return formats_; }
    // One letter a parameter: 't' text, 'b' binary.
    std::string_view signature() const { return signature_; }

private:
    static constexpr std::size_t inline_count = 8;
    std::size_t count_;
    unsigned inline_types_[inline_count];
    const char* inline_values_[inline_count];
    int inline_lengths_[inline_count], inline_formats_[inline_count];
    unsigned* types_ = inline_types_;
    const char** values_ = inline_values_;
    int* lengths_ = inline_lengths_;
    int* formats_ = inline_formats_;
    std::vector<unsigned> heap_types_;
    std::vector<const char*> heap_values_;
    std::vector<int> heap_lengths_, heap_formats_;
    std::string signature_;  // short: kept in place by the string itself
};

// A wake-up for a user of one connection, given on the store's one thread:
// the waiting task resumes through one post, without a lock.
class Wake {
public:
    void notify() {
        set_ = true;
        if (timer_) timer_->cancel();
    }

    asio::awaitable<void> wait() {
        while (!std::exchange(set_, false)) {
            asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            struct Watch {
                Wake& w;
                ~Watch() { w.timer_ = nullptr; }
            } watch{*this};
            timer_ = &timer;
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (set_) continue;
            auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) net::wake::aborted();
        }
    }

private:
    bool set_ = false;
    asio::steady_timer* timer_ = nullptr;  // of the task waiting now
};

// In pipeline mode: the statements of several users go out one after
// another without waiting, each followed by a sync, so that each is a
// transaction of its own and a failure ends only its own (the server skips
// to the next sync). The answers come back in the order sent. Whichever user
// waits and finds nobody reading reads for everyone, filling in each answer
// in turn, until its own has come; then the next one waiting reads on.
//
// libpq sends each statement's sync at once, so a statement that joins
// others under way holds the TCP socket corked until the store's thread has
// run the rest of its turn: the statements that users of the connection send
// in one turn reach the server together, instead of each costing a segment
// (on a local server, the receiving side's work inside each send). A lone
// statement goes out at once.
class Postgres final : public Connection {
public:
    Postgres(Handle conn, const asio::any_io_executor& ex, std::string password)
        : conn_(std::move(conn)),
          socket_(ex, PQsocket(conn_.get())),
          password_(std::move(password)),
          tls_(static_cast<SSL*>(PQsslStruct(conn_.get(), "OpenSSL"))) {
        // Over TLS, a read takes in all that has come rather than one record
        // in two system calls; the records taken in are then parsed without
        // waiting on the socket (see `buffered`).
        if (tls_) SSL_set_read_ahead(tls_, 1);
        // A Unix socket has no cork: its statements go out one by one.
        int off = 0;
        corks_ = ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off) == 0;
    }

    std::string_view backend() const override { return "PostgreSQL"; }
    bool pipelines() const override { return true; }

protected:
    asio::awaitable<Result<Outcome>> statement(std::string_view text, std::span<const Param> params, bool want_row,
                                               bool prepare) override {
        if (broken_) co_return std::unexpected(gone());
        Bound bound(params);
        const std::string* name = nullptr;
        if (prepare) {
            auto found = prepared_.find(text);
            if (found != prepared_.end()) {
                // One still being prepared (for another user) is not waited for.
                if (found->second.ready && found->second.types == bound.signature()) name = &found->second.name;
            } else if (prepared_.size() < prepared_limit) {
                auto it = prepared_.emplace(std::string(text), Prepared{std::string(bound.signature()), fmt::format("tavox_{}", named_++)})
                              .first;
                const std::string& kept = it->first;  // stays where it is while the map grows
                auto& made = it->second;
                auto ready = co_await exchange(
                    [&] {
                        return PQsendPrepare(conn_.get(), made.name.c_str(), kept.c_str(), bound.count(),
                                             bound.types());
                    },
                    false);
                if (!ready) {
                    // Not prepared: the next statement of this text tries again.
                    if (!broken_) prepared_.erase(std::string(text));
                    co_return std::unexpected(std::move(ready.error()));
                }
                made.ready = true;
                name = &made.name;
            }
        }
        std::string body;
        co_return co_await exchange(
            [&] {
                if (name)
                    return PQsendQueryPrepared(conn_.get(), name->c_str(), bound.count(), bound.values(),
                                               bound.lengths(), bound.formats(), 1);
                body.assign(text);
                return PQsendQueryParams(conn_.get(), body.c_str(), bound.count(), bound.types(), bound.values(),
                                         bound.lengths(), bound.formats(), 1);
            },
            want_row);
    }

    bool alive() override {
        // An idle connection hears nothing unless the server is going away:
        // a shut-down sends a last error and closes.
        return PQstatus(conn_.get()) == CONNECTION_OK && !socket_.pending() && !(tls_ && SSL_has_pending(tls_));
    }

private:
    // A statement sent and not yet answered in full.
    struct Pending {
        bool want_row = false;
        bool ended = false;  // its results are all in; its sync comes next
        Outcome outcome;
        std::optional<Error> error;
        std::optional<Result<Outcome>> answer;
        bool waited = true;  // false once its user gave up on it
        Wake answered;
    };

    Error gone() const { return broke_ ? *broke_ : Error::connection("the connection broke"); }

    // Sends one statement and its sync, and waits for its answer.
    template <class Send>
    asio::awaitable<Result<Outcome>> exchange(Send send, bool want_row) {
        if (broken_) co_return std::unexpected(gone());
        bool corking = corks_ && !corked_ && !pending_.empty() && cork(true);
        if (!send() || !PQpipelineSync(conn_.get())) {
            fail(failed("the statement could not be sent"));
            co_return std::unexpected(gone());
        }
        auto mine = std::make_shared<Pending>();
        mine->want_row = want_row;
        pending_.push_back(mine);
        // A user that gives up leaves its statement to be read and dropped;
        // the connection takes no new statement then (as one left half way).
        struct GiveUp {
            Postgres& c;
            Pending& p;
            ~GiveUp() {
                if (p.answer) return;
                p.waited = false;
                c.busy_ = true;
                // It may have been woken to read on: the next one does.
                if (!c.reading_) c.hand_on();
            }
        } give_up{*this, *mine};
        if (corking) {
            // The rest of the turn may add to what goes out.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            cork(false);
        }
        // The sync sent what it could; the rest goes out before waiting on it.
        for (;;) {
            int flushed = PQflush(conn_.get());
            if (flushed == 0) break;
            cork(false);
            if (flushed < 0 || !co_await socket_.writable()) {
                fail(failed("the statement could not be sent"));
                break;
            }
        }
        while (!mine->answer) {
            if (reading_) {
                co_await mine->answered.wait();
                continue;
            }
            co_await read_until(*mine);
        }
        co_return std::move(*mine->answer);
    }

    // Reads answers in turn until `mine` has its own, or the connection broke.
    asio::awaitable<void> read_until(Pending& mine) {
        reading_ = true;
        // Whoever stops reading, answered or given up, hands reading on to
        // the first user still waiting.
        struct Hand {
            Postgres& c;
            ~Hand() {
                c.reading_ = false;
                c.hand_on();
            }
        } hand{*this};
        // What an earlier reader took in is read first; only then does this
        // one wait for more: a read right after sending finds nothing (one
        // system call a statement fewer for a lone writer).
        for (bool first = true; !mine.answer; first = false) {
            if (!first && !PQconsumeInput(conn_.get())) {
                fail(failed("the connection broke"));
                co_return;
            }
            while (!pending_.empty() && !PQisBusy(conn_.get())) {
                Answer answer(PQgetResult(conn_.get()));
                // Held here: a statement given up is held by this list alone.
                auto head = pending_.front();
                if (!answer) {
                    head->ended = true;
                    continue;
                }
                switch (PQresultStatus(answer.get())) {
                    case PGRES_PIPELINE_SYNC:
                        pending_.pop_front();
                        if (head->error) head->answer = std::unexpected(std::move(*head->error));
                        else head->answer = std::move(head->outcome);
                        if (head.get() != &mine && head->waited) head->answered.notify();
                        break;
                    case PGRES_PIPELINE_ABORTED:
                        // Not run, since one before it in its pipeline failed:
                        // it may run again.
                        if (!head->error)
                            head->error = Error::of(Kind::database,
                                                    "the statement was not run: one before it in its pipeline failed",
                                                    "", false, true);
                        break;
                    default:
                        if (!head->ended) take(answer.get(), head->want_row, head->outcome, head->error);
                }
            }
            if (mine.answer) co_return;
            if (buffered()) continue;
            // What this one waits for may be held back still.
            cork(false);
            if (!co_await socket_.readable()) {
                fail(failed("the connection broke"));
                co_return;
            }
        }
    }

    // Whether a whole TLS record was taken in from the socket and not yet
    // given to libpq, which reads one a call: the socket may have nothing
    // more to tell. Part of a record waits for the rest on the socket.
    bool buffered() {
        if (!tls_ || !SSL_has_pending(tls_)) return false;
        char c;
        // libpq empties OpenSSL's error queue before each call of its own;
        // a failed look leaves nothing there for another caller on this thread.
        bool whole = SSL_peek(tls_, &c, 1) > 0;
        if (!whole) ERR_clear_error();
        return whole;
    }

    // Holds back what is sent (true), or sends what was held back. True when
    // the socket is corked now.
    bool cork(bool on) {
        if (corked_ == on) return corked_;
        int value = on ? 1 : 0;
        if (::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0) corked_ = on;
        return corked_;
    }

    // Wakes the first user still waiting, to read on.
    void hand_on() {
        for (auto& p : pending_)
            if (p->waited) {
                p->answered.notify();
                return;
            }
    }

    // The connection is lost: every statement under way ends with `error`.
    void fail(const Error& error) {
        broken_ = true;
        broke_ = error;
        while (!pending_.empty()) {
            auto p = std::move(pending_.front());
            pending_.pop_front();
            p->answer = std::unexpected(error);
            if (p->waited) p->answered.notify();
        }
    }

    Error failed(std::string_view what) {
        broken_ = true;
        auto text = reported(PQerrorMessage(conn_.get()), password_);
        return Error::connection(text.empty() ? std::string(what) : text);
    }

    void take(PGresult* answer, bool want_row, Outcome& outcome, std::optional<Error>& error) {
        switch (PQresultStatus(answer)) {
            case PGRES_COMMAND_OK: {
                std::string_view count = PQcmdTuples(answer);
                std::from_chars(count.data(), count.data() + count.size(), outcome.affected);
                return;
            }
            case PGRES_TUPLES_OK:
                outcome.affected = std::uint64_t(PQntuples(answer));
                if (want_row && PQntuples(answer) > 0 && !outcome.row) outcome.row = first_row(answer);
                return;
            case PGRES_FATAL_ERROR:
            case PGRES_BAD_RESPONSE:
                if (!error) error = refusal(answer);
                return;
            default:
                return;
        }
    }

    Error refusal(PGresult* answer) {
        if (PQstatus(conn_.get()) == CONNECTION_BAD) return failed("the connection broke");
        const char* code = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(answer, PG_DIAG_MESSAGE_PRIMARY);
        std::string_view state = code ? code : "";
        // 57P01 and its relatives: the server is going away, and this
        // connection with it.
        if (state.starts_with("57P")) {
            fail(failed("the connection broke"));
            return gone();
        }
        // 40P01 a deadlock, 40001 a serialization failure: the statement
        // was rolled back, and can be tried again.
        return Error::of(Kind::database, reported(primary ? primary : PQresultErrorMessage(answer), password_),
                         state.empty() ? "" : "SQLSTATE " + std::string(state), state == "23505",
                         state == "40P01" || state == "40001");
    }

    static Row first_row(PGresult* answer) {
        Row row;
        int fields = PQnfields(answer);
        row.columns.reserve(std::size_t(fields));
        for (int i = 0; i < fields; ++i) {
            if (PQgetisnull(answer, 0, i)) {
                row.columns.emplace_back(Null{});
            } else if (PQftype(answer, i) == bytea_oid) {
                auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(answer, 0, i));
                row.columns.emplace_back(Bytes(data, data + PQgetlength(answer, 0, i)));
            } else {
                row.columns.emplace_back(Other{type_name(PQftype(answer, i))});
            }
        }
        return row;
    }

    Handle conn_;
    Socket socket_;
    std::string password_;
    struct Prepared {
        std::string types;  // the signature it was prepared for
        std::string name;
        bool ready = false;  // the server has it
    };
    std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
    std::size_t named_ = 0;
    std::deque<std::shared_ptr<Pending>> pending_;  // in the order sent
    bool reading_ = false;
    SSL* tls_;             // libpq's, when the connection is encrypted
    bool corks_ = false;   // a TCP socket
    bool corked_ = false;  // what is sent waits for the end of the turn
    std::optional<Error> broke_;  // why the connection broke
};

class PostgresDriver final : public client::Driver {
public:
    PostgresDriver(std::vector<std::pair<std::string, std::string>> options, std::string password)
        : options_(std::move(options)), password_(std::move(password)) {}

    asio::awaitable<Result<std::unique_ptr<Connection>>> connect() override {
        std::vector<const char*> keys, values;
        for (const auto& [k, v] : options_) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        Handle conn(PQconnectStartParams(keys.data(), values.data(), 0));
        if (!conn) co_return std::unexpected(Error::connection("libpq could not allocate a connection"));
        auto ex = co_await asio::this_coro::executor;
        auto poll = PGRES_POLLING_WRITING;
        while (PQstatus(conn.get()) != CONNECTION_BAD && poll != PGRES_POLLING_OK && poll != PGRES_POLLING_FAILED) {
            // The socket can change between steps (another address, another
            // host), so each wait watches the one of the moment.
            Socket socket(ex, PQsocket(conn.get()));
            bool ok = poll == PGRES_POLLING_READING ? co_await socket.readable() : co_await socket.writable();
            if (!ok) break;
            poll = PQconnectPoll(conn.get());
        }
        if (PQstatus(conn.get()) != CONNECTION_OK)
            co_return std::unexpected(Error::connection(reported(PQerrorMessage(conn.get()), password_)));
        // The system writes no log: the server's notices ("relation already
        // exists, skipping") are dropped instead of printed.
        PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
        if (PQsetnonblocking(conn.get(), 1) != 0 || PQenterPipelineMode(conn.get()) != 1)
            co_return std::unexpected(Error::connection(reported(PQerrorMessage(conn.get()), password_)));
        co_return std::make_unique<Postgres>(std::move(conn), ex, password_);
    }

private:
    std::vector<std::pair<std::string, std::string>> options_;
    std::string password_;
};

// The connection options libpq knows.
bool known(const std::string& name) {
    static const auto names = [] {
        std::vector<std::string> out;
        if (PQconninfoOption* all = PQconndefaults()) {
            for (auto* o = all; o->keyword; ++o) out.emplace_back(o->keyword);
            PQconninfoFree(all);
        }
        return out;
    }();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<std::shared_ptr<client::Driver>> postgres(const Url& url) {
    std::vector<std::pair<std::string, std::string>> options;
    if (!url.host.empty()) options.emplace_back("host", url.host);
    if (url.port) options.emplace_back("port", std::to_string(*url.port));
    if (!url.user.empty()) options.emplace_back("user", url.user);
    if (!url.password.empty()) options.emplace_back("password", url.password);
    if (!url.path.empty()) options.emplace_back("dbname", url.path);
    // Every other libpq option, TLS ones (sslmode, sslrootcert, ...) among
    // them, passes through as the URL gives it.
    std::string password = url.password;
    for (const auto& [name, value] : url.query) {
        if (!known(name))
            return std::unexpected(
                Error::configuration("the database URL's option " + name + " is not a PostgreSQL connection option"));
        if (name == "password") password = value;
        options.emplace_back(name, value);
    }
    return std::make_shared<PostgresDriver>(std::move(options), std::move(password));
}

}  // namespace tavox::store::client
