// The PostgreSQL driver over libpq, in its non-blocking mode. Statements use
// the extended protocol with binary parameters and results; each connection
// prepares a statement text the first time it runs it.
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "drivers.hpp"
#include "socket.hpp"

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

// The parameters as libpq takes them: types, values, lengths, binary formats.
struct Bound {
    std::vector<unsigned> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::string signature;  // one letter a parameter: 't' text, 'b' binary

    explicit Bound(std::span<const Param> params)
        : types(params.size()), values(params.size()), lengths(params.size()), formats(params.size(), 1) {
        signature.reserve(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            types[i] = p.type == Param::Type::text ? text_oid : bytea_oid;
            // An empty value is still a value: only NULL has no pointer.
            values[i] = p.type == Param::Type::null_binary ? nullptr : (p.data.empty() ? "" : p.data.data());
            lengths[i] = int(p.data.size());
            signature.push_back(p.type == Param::Type::text ? 't' : 'b');
        }
    }
    int count() const { return int(types.size()); }
};

// Statement texts looked up without copying them.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class Postgres final : public Connection {
public:
    Postgres(Handle conn, const asio::any_io_executor& ex, std::string password)
        : conn_(std::move(conn)), socket_(ex, PQsocket(conn_.get())), password_(std::move(password)) {}

    std::string_view backend() const override { return "PostgreSQL"; }

protected:
    asio::awaitable<Result<Outcome>> statement(std::string_view text, std::span<const Param> params, bool want_row,
                                               bool prepare) override {
        Busy busy(*this);
        Bound bound(params);
        const std::string* name = nullptr;
        std::string body;
        if (prepare) {
            auto found = prepared_.find(text);
            if (found != prepared_.end() && found->second.types == bound.signature) {
                name = &found->second.name;
            } else if (found == prepared_.end() && prepared_.size() < prepared_limit) {
                body.assign(text);
                auto fresh = fmt::format("tavox_{}", prepared_.size());
                if (!PQsendPrepare(conn_.get(), fresh.c_str(), body.c_str(), bound.count(), bound.types.data()))
                    co_return std::unexpected(failed("the statement could not be sent"));
                auto ready = co_await finish(false);
                if (!ready) {
                    if (!broken_) busy.done();
                    co_return std::unexpected(std::move(ready.error()));
                }
                name = &prepared_.emplace(body, Prepared{bound.signature, std::move(fresh)}).first->second.name;
            }
        }
        int sent;
        if (name) {
            sent = PQsendQueryPrepared(conn_.get(), name->c_str(), bound.count(), bound.values.data(),
                                       bound.lengths.data(), bound.formats.data(), 1);
        } else {
            body.assign(text);
            sent = PQsendQueryParams(conn_.get(), body.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                                     bound.lengths.data(), bound.formats.data(), 1);
        }
        if (!sent) co_return std::unexpected(failed("the statement could not be sent"));
        auto done = co_await finish(want_row);
        if (!broken_) busy.done();
        co_return done;
    }

    bool alive() override {
        // An idle connection hears nothing unless the server is going away:
        // a shut-down sends a last error and closes.
        return PQstatus(conn_.get()) == CONNECTION_OK && !socket_.pending();
    }

private:
    Error failed(std::string_view what) {
        broken_ = true;
        auto text = reported(PQerrorMessage(conn_.get()), password_);
        return Error::connection(text.empty() ? std::string(what) : text);
    }

    // Sends what is queued, then reads every result of the statement.
    asio::awaitable<Result<Outcome>> finish(bool want_row) {
        for (;;) {
            int flushed = PQflush(conn_.get());
            if (flushed == 0) break;
            if (flushed < 0 || !co_await socket_.writable())
                co_return std::unexpected(failed("the statement could not be sent"));
        }
        Outcome outcome;
        std::optional<Error> error;
        for (;;) {
            if (!PQconsumeInput(conn_.get())) co_return std::unexpected(failed("the connection broke"));
            while (!PQisBusy(conn_.get())) {
                Answer answer(PQgetResult(conn_.get()));
                if (!answer) {
                    if (error) co_return std::unexpected(std::move(*error));
                    co_return outcome;
                }
                take(answer.get(), want_row, outcome, error);
            }
            if (!co_await socket_.readable()) co_return std::unexpected(failed("the connection broke"));
        }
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
    };
    std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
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
        if (PQsetnonblocking(conn.get(), 1) != 0)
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
