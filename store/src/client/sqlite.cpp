// The SQLite driver. SQLite's calls block, so they run on a lane, away from
// the store's thread; one lane serves every connection of a pool, since
// SQLite writes one statement at a time anyway, and writers of one process
// then never meet SQLite's busy waits.
#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "drivers.hpp"
#include "lane.hpp"

namespace tavox::store::client {

namespace {

constexpr std::size_t prepared_limit = 64;
// How long a statement waits for a lock another process holds.
constexpr int busy_ms = 5000;

Error refusal(sqlite3* db) {
    int code = sqlite3_extended_errcode(db);
    return Error::of(Kind::database, sqlite3_errmsg(db), fmt::format("SQLite error {}", code),
                     code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE);
}

// A connection's handle and its prepared statements, touched only on the
// lane, and closed there.
struct Link {
    sqlite3* db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        for (auto& [text, stmt] : statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }
};

// A parameter that owns its bytes, for a call that may outlive its caller.
struct Owned {
    Param::Type type;
    std::string data;
};

struct Outcome {
    std::uint64_t affected = 0;
    std::optional<Row> row;
};

Row first_row(sqlite3_stmt* stmt) {
    Row row;
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_NULL:
                row.columns.emplace_back(Null{});
                break;
            case SQLITE_BLOB:
            case SQLITE_TEXT: {
                auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
                row.columns.emplace_back(Bytes(data, data + sqlite3_column_bytes(stmt, i)));
                break;
            }
            case SQLITE_INTEGER:
                row.columns.emplace_back(Other{"INTEGER"});
                break;
            default:
                row.columns.emplace_back(Other{"REAL"});
                break;
        }
    }
    return row;
}

Result<Outcome> bound(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Owned>& params, bool want_row) {
    for (int i = 0; i < int(params.size()); ++i) {
        const auto& p = params[std::size_t(i)];
        // data() of an empty string is not null: an empty value stays a value.
        int rc = p.type == Param::Type::null_binary ? sqlite3_bind_null(stmt, i + 1)
                 : p.type == Param::Type::text
                     ? sqlite3_bind_text64(stmt, i + 1, p.data.data(), p.data.size(), SQLITE_STATIC, SQLITE_UTF8)
                     : sqlite3_bind_blob64(stmt, i + 1, p.data.data(), p.data.size(), SQLITE_STATIC);
        if (rc != SQLITE_OK) return std::unexpected(refusal(db));
    }
    Outcome out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (want_row && !out.row) out.row = first_row(stmt);
        ++out.affected;
    }
    if (rc != SQLITE_DONE) return std::unexpected(refusal(db));
    if (!sqlite3_stmt_readonly(stmt)) out.affected = std::uint64_t(sqlite3_changes64(db));
    return out;
}

// On the lane: runs the statement to its end, keeping its first row when
// asked to.
Result<Outcome> step(Link& link, const std::string& text, const std::vector<Owned>& params, bool want_row) {
    sqlite3_stmt* stmt = nullptr;
    if (auto found = link.statements.find(text); found != link.statements.end()) {
        stmt = found->second;
    } else {
        if (sqlite3_prepare_v3(link.db, text.data(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK)
            return std::unexpected(refusal(link.db));
        if (!stmt) return Outcome{};  // a text of blanks or comments
        if (link.statements.size() < prepared_limit) link.statements.emplace(text, stmt);
    }
    bool cached = link.statements.contains(text);
    auto done = bound(link.db, stmt, params, want_row);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (!cached) sqlite3_finalize(stmt);
    return done;
}

class Sqlite final : public Connection {
public:
    Sqlite(std::shared_ptr<Link> link, std::shared_ptr<Lane> lane) : link_(std::move(link)), lane_(std::move(lane)) {}

    // Closed on the lane, after whatever still runs there.
    ~Sqlite() override { lane_->post([link = std::move(link_)]() mutable { link.reset(); }); }

    std::string_view backend() const override { return "SQLite"; }

    asio::awaitable<Result<std::uint64_t>> execute(std::string_view text) override { return run(text, {}); }

    asio::awaitable<Result<std::uint64_t>> run(std::string_view text, std::span<const Param> params) override {
        auto done = co_await call(text, params, false);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return done->affected;
    }

    asio::awaitable<Result<std::optional<Row>>> fetch_optional(std::string_view text,
                                                              std::span<const Param> params) override {
        auto done = co_await call(text, params, true);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(done->row);
    }

protected:
    bool alive() override { return true; }

private:
    asio::awaitable<Result<Outcome>> call(std::string_view text, std::span<const Param> params, bool want_row) {
        std::vector<Owned> owned;
        owned.reserve(params.size());
        for (const auto& p : params) owned.push_back({p.type, std::string(p.data)});
        Busy busy(*this);
        // (Jobs are named before they are awaited: gcc 12 copies a temporary
        // lambda of an await expression bitwise.)
        std::move_only_function<Result<Outcome>()> job = [link = link_, text = std::string(text),
                                                          owned = std::move(owned), want_row] {
            return step(*link, text, owned, want_row);
        };
        auto done = co_await lane_->run<Result<Outcome>>(std::move(job));
        busy.done();
        co_return done;
    }

    std::shared_ptr<Link> link_;
    std::shared_ptr<Lane> lane_;
};

class SqliteDriver final : public client::Driver {
public:
    SqliteDriver(std::string path, int flags) : path_(std::move(path)), flags_(flags) {}

    asio::awaitable<Result<std::unique_ptr<Connection>>> connect() override {
        auto link = std::make_shared<Link>();
        std::move_only_function<std::optional<Error>()> job = [link, path = path_,
                                                               flags = flags_]() -> std::optional<Error> {
            if (sqlite3_open_v2(path.c_str(), &link->db, flags, nullptr) != SQLITE_OK)
                return Error::connection(std::string("the SQLite database could not be opened: ") +
                                         (link->db ? sqlite3_errmsg(link->db) : "out of memory"));
            sqlite3_busy_timeout(link->db, busy_ms);
            return std::nullopt;
        };
        auto opened = co_await lane_->run<std::optional<Error>>(std::move(job));
        if (opened) {
            lane_->post([link = std::move(link)]() mutable { link.reset(); });
            co_return std::unexpected(std::move(*opened));
        }
        co_return std::make_unique<Sqlite>(std::move(link), lane_);
    }

private:
    std::string path_;
    int flags_;
    std::shared_ptr<Lane> lane_ = std::make_shared<Lane>();
};

}  // namespace

Result<std::shared_ptr<client::Driver>> sqlite(std::string_view rest) {
    if (rest.starts_with("//")) rest.remove_prefix(2);
    auto q = rest.find('?');
    auto query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    // The path is percent-decoded like the parts of any other URL.
    auto path = Url::parse("sqlite://x/" + std::string(rest.substr(0, q)));
    if (!path) return std::unexpected(std::move(path.error()));
    if (path->path.empty()) return std::unexpected(Error::configuration("the SQLite URL names no database file"));
    int flags = SQLITE_OPEN_READWRITE;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto name = pair.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (name != "mode")
            return std::unexpected(Error::configuration("the SQLite URL's option " + std::string(name) +
                                                        " is not one the SQLite driver knows: mode"));
        if (value == "ro") flags = SQLITE_OPEN_READONLY;
        else if (value == "rw") flags = SQLITE_OPEN_READWRITE;
        else if (value == "rwc") flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        else if (value == "memory") flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY;
        else
            return std::unexpected(Error::configuration("the SQLite URL's mode is " + std::string(value) +
                                                        ", which is not one of ro, rw, rwc, memory"));
    }
    // Every call of a connection runs on the driver's one thread.
    flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    return std::make_shared<SqliteDriver>(std::move(path->path), flags);
}

}  // namespace tavox::store::client
