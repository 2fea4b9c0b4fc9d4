// The SQLite driver. A statement runs to its end on the calling thread, the
// store's: SQLite's work is local and short, and one store writes one
// statement at a time whichever thread runs it. The one wait that could be
// long, for a lock another process holds, is not done inside SQLite: a busy
// statement fails at once as a conflict, which the connection tries again
// after a pause, so the thread goes on meanwhile.
#include "tavox/store/client/sqlite.hpp"

#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/url.hpp"

namespace tavox::store::client {

namespace {

constexpr std::size_t prepared_limit = 64;

Error refusal(sqlite3* db) {
    int code = sqlite3_extended_errcode(db);
    return Error::of(Kind::database, sqlite3_errmsg(db), fmt::format("SQLite error {}", code),
                     code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE,
                     (code & 0xff) == SQLITE_BUSY);
}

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

class Sqlite final : public Connection {
public:
    explicit Sqlite(sqlite3* db) : db_(db) {}

    ~Sqlite() override {
        for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    std::string_view backend() const override { return "SQLite"; }

protected:
    bool alive() override { return true; }

    asio::awaitable<Result<Outcome>> statement(std::string_view text, std::span<const Param> params, bool want_row,
                                               bool) override {
        co_return step(text, params, want_row);
    }

    Result<Outcome> at_once(std::string_view text, std::span<const Param> params, bool want_row) override {
        return step(text, params, want_row);
    }

private:
    // Runs the statement to its end, keeping its first row when asked to; a
    // failed one is reset, so nothing is left half done.
    Result<Outcome> step(std::string_view text, std::span<const Param> params, bool want_row) {
        sqlite3_stmt* stmt = nullptr;
        bool cached = true;
        if (auto found = statements_.find(text); found != statements_.end()) {
            stmt = found->second;
        } else {
            if (sqlite3_prepare_v3(db_, text.data(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
                SQLITE_OK)
                return std::unexpected(refusal(db_));
            if (!stmt) return Outcome{};  // a text of blanks or comments
            cached = statements_.size() < prepared_limit;
            if (cached) statements_.emplace(std::string(text), stmt);
        }
        auto done = bound(stmt, params, want_row);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (!cached) sqlite3_finalize(stmt);
        return done;
    }

    Result<Outcome> bound(sqlite3_stmt* stmt, std::span<const Param> params, bool want_row) {
        for (int i = 0; i < int(params.size()); ++i) {
            const auto& p = params[std::size_t(i)];
            // An empty value is still a value: only NULL has no pointer.
            const char* data = p.data.empty() ? "" : p.data.data();
            int rc = p.type == Param::Type::null_binary ? sqlite3_bind_null(stmt, i + 1)
                     : p.type == Param::Type::text
                         ? sqlite3_bind_text64(stmt, i + 1, data, p.data.size(), SQLITE_STATIC, SQLITE_UTF8)
                         : sqlite3_bind_blob64(stmt, i + 1, data, p.data.size(), SQLITE_STATIC);
            if (rc != SQLITE_OK) return std::unexpected(refusal(db_));
        }
        Outcome out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (want_row && !out.row) out.row = first_row(stmt);
            ++out.affected;
        }
        if (rc != SQLITE_DONE) return std::unexpected(refusal(db_));
        if (!sqlite3_stmt_readonly(stmt)) out.affected = std::uint64_t(sqlite3_changes64(db_));
        return out;
    }

    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

class SqliteDriver final : public client::Driver {
public:
    SqliteDriver(std::string path, int flags) : path_(std::move(path)), flags_(flags) {}

    asio::awaitable<Result<std::unique_ptr<Connection>>> connect() override {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &db, flags_, nullptr) != SQLITE_OK) {
            auto e = Error::connection(std::string("the SQLite database could not be opened: ") +
                                       (db ? sqlite3_errmsg(db) : "out of memory"));
            sqlite3_close_v2(db);
            co_return std::unexpected(std::move(e));
        }
        co_return std::make_unique<Sqlite>(db);
    }
    bool immediate() const override { return true; }

private:
    std::string path_;
    int flags_;
};

}  // namespace
Result<std::shared_ptr<client::Driver>> sqlite(std::string_view rest) {
    if (rest.starts_with("//")) rest.remove_prefix(2);
    // The path and the query are percent-decoded like the parts of any URL.
    auto url = Url::parse("sqlite://x/" + std::string(rest));
    if (!url) return std::unexpected(std::move(url.error()));
    if (url->path.empty()) return std::unexpected(Error::configuration("the SQLite URL names no database file"));
    int flags = SQLITE_OPEN_READWRITE;
    for (const auto& [name, value] : url->query) {
        if (name != "mode")
            return std::unexpected(
                Error::configuration("the SQLite URL's option " + name + " is not one the SQLite driver knows: mode"));
        if (value == "ro") flags = SQLITE_OPEN_READONLY;
        else if (value == "rw") flags = SQLITE_OPEN_READWRITE;
        else if (value == "rwc") flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        else if (value == "memory") flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY;
        else
            return std::unexpected(
                Error::configuration("the SQLite URL's mode is " + value + ", which is not one of ro, rw, rwc, memory"));
    }
    // A connection is used by one task at a time, so SQLite need not lock.
    flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    return std::make_shared<SqliteDriver>(std::move(url->path), flags);
}

}  // namespace tavox::store::client
