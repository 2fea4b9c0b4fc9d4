#include "tavox/store/client/drivers.hpp"

#include <cctype>
#include <mutex>

#include <mysql.h>
#include <sqlite3.h>

#include "tavox/core/broken.hpp"
#include "tavox/store/client/lane.hpp"
#include "tavox/store/client/mysql.hpp"
#include "tavox/store/client/postgres.hpp"
#include "tavox/store/client/sqlite.hpp"
#include "tavox/store/client/url.hpp"

namespace tavox::store::client {

namespace {

// The client libraries' process-wide set-up, which must happen once before
// any thread uses them.
void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0) core::broken::invariant("the MariaDB client library starts");
        if (sqlite3_initialize() != SQLITE_OK) core::broken::invariant("the SQLite library starts");
    });
}

}  // namespace

std::int64_t threads() { return Lane::lanes.load(); }

std::string reported(std::string_view text, std::string_view password) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(c == '\n' ? ' ' : c);
    return without(std::move(out), password);
}

Result<std::shared_ptr<Driver>> driver(std::string_view url) {
    install();
    auto colon = url.find(':');
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    if (colon != std::string_view::npos && scheme == "sqlite") return sqlite(url.substr(colon + 1));
    auto parsed = Url::parse(url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (parsed->scheme == "postgres" || parsed->scheme == "postgresql") return postgres(*parsed);
    if (parsed->scheme == "mysql") return mysql(*parsed);
    return std::unexpected(Error::configuration("the database URL's scheme " + parsed->scheme +
                                                " has no driver: use postgres://, mysql:// or sqlite://"));
}

}  // namespace tavox::store::client
