// The MySQL driver over MariaDB Connector/C. Each connection makes its calls
// on a lane of its own: the connector's non-blocking calls block once TLS is
// on, so its blocking calls are used, away from the store's thread.
// Statements are prepared (binary protocol) once per connection and text.
#include "tavox/store/client/mysql.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/lane.hpp"

namespace tavox::store::client {

namespace {

constexpr std::size_t prepared_limit = 64;

enum class Tls { disabled, preferred, required, verify_ca, verify_identity };

struct Options {
    std::string host, user, password, database;
    unsigned port = 0;
    Tls tls = Tls::preferred;
    // The URL's password-to-unverified-server=send: the password may reach
    // a server whose certificate was not verified, in whatever form it asks.
    bool unverified_password = false;
    // MYSQL_OPT_SSL_* and MARIADB_OPT_TLS_VERSION values by option.
    std::vector<std::pair<mysql_option, std::string>> files;
};

// Sets a socket blocking or not.
bool blocking(int fd, bool yes) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, yes ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// A statement run by a lane that is the only one of its driver at work
// looks for its answer a while before it sleeps: a lone caller waits for
// every round trip, and a sleeping thread of a virtual machine can take
// longer to wake than the round trip itself (one connection with TLS: 6.6k
// statements/s asleep, 17k looking). With more connections at work the
// lanes sleep at once: their wake-ups overlap one another's work, and the
// server needs the processors.
//
// The socket is non-blocking while such a statement runs, so that a read
// that finds nothing yet comes to `wait_io` rather than sleeping in the
// kernel. At any other time it blocks, as the connector expects: over TLS
// it waits for room to write as if it waited to read, and a write that found
// the socket full would wait for an answer that never comes.
class Look {
public:
    explicit Look(int fd) {
        if (lane::alone() && blocking(fd, false)) {
            fd_ = fd;
            looking = this;
        }
    }
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;
    ~Look() {
        if (looking != this) return;
        looking = nullptr;
        // A socket left non-blocking could hang a later write: the
        // connection is ended instead (never seen).
        if (!given_up_ && !blocking(fd_, true)) ::shutdown(fd_, SHUT_RDWR);
    }

    // The connector's wait for its socket.
    static int wait_io(my_socket fd, my_bool is_read, int timeout) {
        pollfd p{fd, short(is_read ? POLLIN : POLLOUT), 0};
        if (looking && looking->fd_ == fd && !looking->given_up_ && is_read) {
            // A look a signal broke off is no answer: it looks again, as the
            // plain wait below does.
            int seen = 0;
            auto answered = [&] { return (seen = ::poll(&p, 1, 0)) > 0 || (seen < 0 && errno != EINTR); };
            if (lane::look_for(answered)) return seen;
            // Nothing yet (or a write waiting for room): the socket blocks
            // again, and the connector tries once more, sleeping in the
            // kernel until it gets on.
            if (blocking(fd, true)) {
                looking->given_up_ = true;
                return 1;
            }
        }
        // The connector asks for no time limit with 0 (its reads over TLS
        // when no read time-out is set), as with a negative one.
        int ready;
        do ready = ::poll(&p, 1, timeout > 0 ? timeout : -1);
        while (ready < 0 && errno == EINTR);
        if (ready == 0) errno = ETIMEDOUT;
        return ready;
    }

private:
    static inline thread_local Look* looking = nullptr;
    int fd_ = -1;
    bool given_up_ = false;  // the socket blocks again
};

bool bytes_type(enum_field_types t) {
    switch (t) {
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
            return true;
        default:
            return false;
    }
}

// A connection's handle and its prepared statements, touched only on its
// lane, and closed there.
struct Link {
    MYSQL* m = nullptr;
    std::unordered_map<std::string, MYSQL_STMT*> statements;
    std::string password;  // left out of every error text
    int fd = -1;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        for (auto& [text, stmt] : statements) mysql_stmt_close(stmt);
        if (m) mysql_close(m);
    }
};

// A statement's parameters, owned by its call (which may outlive its
// caller): their bytes in one buffer, one after another.
class Owned {
public:
    explicit Owned(std::span<const Param> params) {
        std::size_t size = 0;
        for (const auto& p : params) size += p.data.size();
        bytes_.reserve(size);
        if (params.size() > few_.size()) many_.reserve(params.size());
        for (const auto& p : params) {
            bytes_.append(p.data);
            Piece piece{p.type, p.data.size()};
            if (params.size() <= few_.size()) few_[count_] = piece;
            else many_.push_back(piece);
            ++count_;
        }
    }
    struct Piece {
        Param::Type type;
        std::size_t size;
    };
    std::span<const Piece> pieces() const {
        return count_ <= few_.size() ? std::span<const Piece>(few_.data(), count_) : std::span<const Piece>(many_);
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::array<Piece, 6> few_{};
    std::vector<Piece> many_;
    std::size_t count_ = 0;
};

// A failure of a call: the client library's own errors (2000 to 2999) mean
// the connection is lost; the server's are refusals. InnoDB ends a deadlock
// (concurrent upserts of one key make them) and a lock wait that timed out
// by rolling the statement back: it can be tried again.
Error refusal(unsigned code, const char* message, const char* state, const std::string& password) {
    if (code >= 2000 && code < 3000) return Error::connection(reported(message, password));
    return Error::of(Kind::database, reported(message, password), fmt::format("error {}, SQLSTATE {}", code, state),
                     code == ER_DUP_ENTRY || code == ER_DUP_ENTRY_WITH_KEY_NAME,
                     code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT);
}

Error refusal(MYSQL_STMT* stmt, const std::string& password) {
    return refusal(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt), password);
}

Error refusal(MYSQL* m, const std::string& password) {
    return refusal(mysql_errno(m), mysql_error(m), mysql_sqlstate(m), password);
}

// On the lane: a statement text without parameters.
Result<Outcome> execute(Link& link, const std::string& text, const std::string& password) {
    Look look(link.fd);
    if (mysql_real_query(link.m, text.data(), text.size())) return std::unexpected(refusal(link.m, password));
    if (mysql_field_count(link.m) == 0) return Outcome{mysql_affected_rows(link.m), {}};
    MYSQL_RES* rows = mysql_store_result(link.m);
    if (!rows) return std::unexpected(refusal(link.m, password));
    Outcome out{mysql_num_rows(rows), {}};
    mysql_free_result(rows);
    return out;
}

// On the lane: the first row of an executed and stored statement.
Result<Row> first_row(MYSQL_STMT* stmt, const std::string& password) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (!meta) return std::unexpected(refusal(stmt, password));
    auto n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
        binds[i].buffer_type = MYSQL_TYPE_BLOB;
        binds[i].length = &lengths[i];
        binds[i].is_null = &nulls[i];
    }
    Result<Row> out = Row{};
    int fetched = mysql_stmt_bind_result(stmt, binds.data()) == 0 ? mysql_stmt_fetch(stmt) : 1;
    if (fetched == 1) out = std::unexpected(refusal(stmt, password));
    for (unsigned i = 0; out && fetched != 1 && i < n; ++i) {
        if (nulls[i]) {
            out->columns.emplace_back(Null{});
        } else if (!bytes_type(fields[i].type)) {
            out->columns.emplace_back(Other{fmt::format("MySQL type {}", int(fields[i].type))});
        } else {
            Bytes data(lengths[i]);
            MYSQL_BIND one{};
            unsigned long length = 0;
            one.buffer_type = MYSQL_TYPE_BLOB;
            one.buffer = data.data();
            one.buffer_length = data.size();
            one.length = &length;
            if (!data.empty() && mysql_stmt_fetch_column(stmt, &one, i, 0) != 0)
                out = std::unexpected(refusal(stmt, password));
            else
                out->columns.emplace_back(std::move(data));
        }
    }
    mysql_free_result(meta);
    return out;
}

// On the lane: a prepared statement with its parameters.
Result<Outcome> statement(Link& link, const std::string& text, const Owned& params, bool want_row) {
    const auto& password = link.password;
    MYSQL_STMT* stmt = nullptr;
    bool cached = true;
    if (auto found = link.statements.find(text); found != link.statements.end()) {
        stmt = found->second;
    } else {
        stmt = mysql_stmt_init(link.m);
        if (!stmt) return std::unexpected(Error::connection("the MariaDB client could not allocate a statement"));
        if (mysql_stmt_prepare(stmt, text.data(), text.size())) {
            auto e = refusal(stmt, password);
            mysql_stmt_close(stmt);
            return std::unexpected(std::move(e));
        }
        cached = link.statements.size() < prepared_limit;
        if (cached) link.statements.emplace(text, stmt);
    }

    auto pieces = params.pieces();
    constexpr std::size_t few = 8;
    std::array<MYSQL_BIND, few> few_binds{};
    std::array<unsigned long, few> few_lengths{};
    std::vector<MYSQL_BIND> many_binds;
    std::vector<unsigned long> many_lengths;
    if (pieces.size() > few) {
        many_binds.resize(pieces.size());
        many_lengths.resize(pieces.size());
    }
    MYSQL_BIND* binds = pieces.size() > few ? many_binds.data() : few_binds.data();
    unsigned long* lengths = pieces.size() > few ? many_lengths.data() : few_lengths.data();
    // The buffer is never null, even for an empty value.
    auto* data = const_cast<char*>(params.bytes().data());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& p = pieces[i];
        auto& b = binds[i];
        lengths[i] = p.size;
        b.buffer_type = p.type == Param::Type::null_binary ? MYSQL_TYPE_NULL
                        : p.type == Param::Type::text      ? MYSQL_TYPE_STRING
                                                           : MYSQL_TYPE_BLOB;
        b.buffer = data;
        b.buffer_length = p.size;
        b.length = &lengths[i];
        data += p.size;
    }
    Result<Outcome> out = Outcome{};
    Look look(link.fd);
    if (mysql_stmt_bind_param(stmt, binds) || mysql_stmt_execute(stmt)) {
        out = std::unexpected(refusal(stmt, password));
    } else if (mysql_stmt_field_count(stmt) == 0) {
        out->affected = mysql_stmt_affected_rows(stmt);
    } else if (mysql_stmt_store_result(stmt)) {
        out = std::unexpected(refusal(stmt, password));
    } else {
        out->affected = mysql_stmt_num_rows(stmt);
        if (want_row && out->affected > 0) {
            auto row = first_row(stmt, password);
            if (row) out->row = std::move(*row);
            else out = std::unexpected(std::move(row.error()));
        }
        mysql_stmt_free_result(stmt);
    }
    if (!cached) mysql_stmt_close(stmt);
    return out;
}

class Mysql final : public Connection {
public:
    Mysql(std::shared_ptr<Link> link, std::unique_ptr<Lane> lane, int fd)
        : link_(std::move(link)), lane_(std::move(lane)), fd_(fd) {}

    ~Mysql() override {
        // A call abandoned half way may be waiting on the server: shutting
        // the socket makes it fail at once. The handle is closed on the
        // lane, after whatever still runs there.
        if (busy_) ::shutdown(fd_, SHUT_RDWR);
        lane_->post([link = std::move(link_)]() mutable { link.reset(); });
    }

    std::string_view backend() const override { return "MySQL"; }
    // The lane runs the calls of several users one after another, each a
    // statement and transaction of its own that fails alone: the next one
    // starts as soon as the last ends, without a turn of the store's thread
    // in between.
    bool pipelines() const override { return true; }

protected:
    asio::awaitable<Result<Outcome>> statement(std::string_view text, std::span<const Param> params,
                                                           bool want_row, bool prepare) override {
        // (The work is named before it is awaited: gcc 12 copies a temporary
        // of an await expression bitwise.)
        auto given = shared(text);
        if (!prepare) {
            Execute work{link_, std::move(given)};
            co_return co_await call(std::move(work));
        }
        Prepared work{link_, std::move(given), Owned(params), want_row};
        co_return co_await call(std::move(work));
    }

    bool alive() override {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    // The work of a call on the lane: it owns what it reads.
    struct Execute {
        std::shared_ptr<Link> link;
        std::shared_ptr<const std::string> text;
        Result<Outcome> operator()() { return client::execute(*link, *text, link->password); }
    };
    struct Prepared {
        std::shared_ptr<Link> link;
        std::shared_ptr<const std::string> text;
        Owned params;
        bool want_row;
        Result<Outcome> operator()() { return client::statement(*link, *text, params, want_row); }
    };

    // The text of a statement, shared with its calls: the few texts a
    // store runs are copied once, not once a call.
    std::shared_ptr<const std::string> shared(std::string_view text) {
        if (auto found = texts_.find(text); found != texts_.end()) return found->second;
        auto made = std::make_shared<const std::string>(text);
        if (texts_.size() < prepared_limit) texts_.emplace(*made, made);
        return made;
    }

    template <class Work>
    asio::awaitable<Result<Outcome>> call(Work work) {
        // A user that gives up leaves its call to finish on the lane; the
        // connection takes no new user then, and is closed once its users
        // are gone. The calls of the others still under way are not marked:
        // the connection stays open to more users meanwhile.
        struct GiveUp {
            Mysql& c;
            bool answered = false;
            ~GiveUp() {
                if (!answered) c.busy_ = true;
            }
        } give_up{*this};
        auto done = co_await lane_->run(std::move(work));
        give_up.answered = true;
        if (!done && done.error().kind == Kind::connection) broken_ = true;
        co_return done;
    }

    std::shared_ptr<Link> link_;
    std::unique_ptr<Lane> lane_;
    int fd_;
    std::unordered_map<std::string, std::shared_ptr<const std::string>, TextHash, std::equal_to<>> texts_;
};

// The authentication plugins a connection whose server's certificate was
// not verified may use: those that answer the server's challenge without
// giving it the password. Left out: mysql_clear_password and dialog (the
// password as it is), sha256_password and caching_sha2_password (the
// password in clear over any TLS, else encrypted with a public key the
// server itself hands over, which a server in the middle hands its own),
// and mysql_old_password (its answer gives away a hash that logs in as the
// user). The connector matches a plugin's name within this text.
constexpr const char* unverified_plugins = "mysql_native_password,client_ed25519,auth_gssapi_client";

// Closes a socket on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool sent(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool received(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// For ssl-mode=REQUIRED: the SHA-1 fingerprint of the certificate the
// server presents over a TLS connection of this driver's own, made before
// the connector connects. Pinned to it, the connector refuses a server that
// does not offer TLS before it authenticates, where on its own it checks
// that only once it has sent its answer to the server's challenge, and the
// password itself when the server asks for the cleartext plugin. A server
// that offers no TLS here is refused outright.
Result<std::string> seen_certificate(const std::string& host, unsigned port) {
    auto refused = [&](std::string why) {
        return std::unexpected(Error::connection(fmt::format("{}:{} {}", host, port, why)));
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    auto service = std::to_string(port ? port : 3306);
    if (int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0)
        return refused(fmt::format("could not be resolved: {}", gai_strerror(e)));
    Fd sock;
    for (auto* a = found; a && sock.fd < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Bounded like the connector's own connect.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            sock.fd = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (sock.fd < 0) return refused("could not be reached");
    // The server's greeting: protocol 10, its version, a connection id, the
    // first part of the challenge, a filler, then the low capability bits.
    unsigned char head[4];
    if (!received(sock.fd, head, 4)) return refused("did not greet");
    std::size_t length = head[0] | head[1] << 8 | head[2] << 16;
    std::vector<unsigned char> greeting(length);
    if (!received(sock.fd, greeting.data(), length)) return refused("did not greet");
    auto version_end = std::find(greeting.begin() + std::min<std::size_t>(1, length), greeting.end(), 0);
    std::size_t at = std::size_t(version_end - greeting.begin()) + 1 + 4 + 8 + 1;
    if (length == 0 || greeting[0] != 10 || at + 2 > length) return refused("did not greet as a MySQL server does");
    constexpr unsigned client_ssl = 0x800;
    unsigned capabilities = greeting[at] | greeting[at + 1] << 8;
    if (!(capabilities & client_ssl))
        return std::unexpected(
            Error::connection("the server does not offer TLS, which the database URL's ssl-mode requires"));
    // The request to switch to TLS, as the connector would send it.
    constexpr std::uint32_t asked = 0x1 | 0x200 | client_ssl | 0x8000 | 0x80000;  // long password, 4.1, TLS, secure, plugins
    std::array<unsigned char, 36> request{32, 0, 0, 1};
    for (int i = 0; i < 4; ++i) request[4 + i] = std::uint8_t(asked >> (8 * i));
    request[10] = 0x00;  // max packet: 16 MiB
    request[11] = 0x01;
    request[12] = 45;  // utf8mb4
    if (!sent(sock.fd, request.data(), request.size())) return refused("closed the connection");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) return refused("could not be met with TLS");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    if (!tls || SSL_set_fd(tls.get(), sock.fd) != 1) return refused("could not be met with TLS");
    SSL_set_tlsext_host_name(tls.get(), host.c_str());
    if (SSL_connect(tls.get()) != 1) return refused("did not complete TLS");
    std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(tls.get()), X509_free);
    if (!certificate) return refused("presented no certificate over TLS");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate.get(), EVP_sha1(), digest, &size) != 1) return refused("presented no certificate over TLS");
    std::string hex;
    for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    SSL_shutdown(tls.get());
    return hex;
}

// Whether the connector reaches the server over the network (not a local
// socket, which it takes for an empty host or "localhost").
bool networked(const std::string& host) { return !host.empty() && host != "localhost"; }

class MysqlDriver final : public client::Driver {
public:
    explicit MysqlDriver(Options options) : options_(std::move(options)) {}

    asio::awaitable<Result<std::unique_ptr<Connection>>> connect() override {
        auto lane = std::make_unique<Lane>(answers_);
        auto link = std::make_shared<Link>();
        link->password = options_.password;
        Open work{link, options_};
        auto fd = co_await lane->run(std::move(work));
        if (!fd) {
            lane->post([link = std::move(link)]() mutable { link.reset(); });
            co_return std::unexpected(std::move(fd.error()));
        }
        co_return std::make_unique<Mysql>(std::move(link), std::move(lane), *fd);
    }

private:
    struct Open {
        std::shared_ptr<Link> link;
        Options options;
        Result<int> operator()() { return open(*link, options); }
    };

    // On the lane: connects, and answers the connection's socket.
    static Result<int> open(Link& link, const Options& o) {
        link.m = mysql_init(nullptr);
        if (!link.m) return std::unexpected(Error::connection("the MariaDB client could not allocate a connection"));
        mysql_options(link.m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // A server may ask for any file of ours in answer to any statement
        // when local files are allowed; this client never sends one.
        my_bool no = 0;
        mysql_optionsv(link.m, MYSQL_OPT_LOCAL_INFILE, &no);
        // A lane stuck on an unreachable host is bounded like the pool's wait.
        unsigned int seconds = 30;
        mysql_optionsv(link.m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
        mysql_optionsv(link.m, MARIADB_OPT_IO_WAIT, reinterpret_cast<const void*>(&Look::wait_io));
        tls(link.m, o);
        std::string pinned;
        if (o.tls == Tls::required && networked(o.host)) {
            auto seen = seen_certificate(o.host, o.port);
            if (!seen) return std::unexpected(std::move(seen.error()));
            pinned = std::move(*seen);
            mysql_optionsv(link.m, MARIADB_OPT_TLS_PEER_FP, pinned.c_str());
        }
        if (!mysql_real_connect(link.m, o.host.empty() ? nullptr : o.host.c_str(), o.user.c_str(), o.password.c_str(),
                                o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr, 0)) {
            // The connector's own text for a refused plugin may name another
            // plugin than the one the server asked for.
            auto text = mysql_errno(link.m) == CR_PLUGIN_NOT_ALLOWED && restricted(o)
                            ? std::string("the server asks for a login that would give it the password, and its "
                                          "certificate is not verified: verify it (ssl-mode=VERIFY_IDENTITY with "
                                          "ssl-ca), or allow that in the database URL with "
                                          "password-to-unverified-server=send")
                            : reported(mysql_error(link.m), o.password);
            return std::unexpected(Error::connection(std::move(text)));
        }
        if (o.tls >= Tls::required && !mysql_get_ssl_cipher(link.m))
            return std::unexpected(
                Error::connection("the server does not offer TLS, which the database URL's ssl-mode requires"));
        link.fd = int(mysql_get_socket(link.m));
        return link.fd;
    }

    // Whether the login may use only the plugins that keep the password.
    static bool restricted(const Options& o) { return o.tls < Tls::verify_ca && !o.unverified_password; }

    static void tls(MYSQL* m, const Options& o) {
        if (restricted(o)) mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, unverified_plugins);
        if (o.tls == Tls::disabled) return;
        for (const auto& [option, value] : o.files) mysql_optionsv(m, option, value.c_str());
        // The connector asks for TLS whenever the server offers it; it
        // refuses a server without TLS before it authenticates only when it
        // checks the server's certificate, against a CA or a pinned
        // fingerprint (a required TLS pins the one seen first, `open`).
        my_bool yes = 1;
        mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        if (o.tls == Tls::verify_ca || o.tls == Tls::verify_identity)
            mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
    }

    Options options_;
    // Where the lanes of this driver's connections answer.
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

std::string lower(std::string text) {
    for (auto& c : text) c = c == '-' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Result<std::shared_ptr<client::Driver>> mysql(const Url& url) {
    Options o{url.host, url.user, url.password, url.path, url.port.value_or(0), Tls::preferred, false, {}};
    static const std::pair<const char*, mysql_option> files[] = {
        {"ssl_ca", MYSQL_OPT_SSL_CA},       {"sslca", MYSQL_OPT_SSL_CA},
        {"ssl_capath", MYSQL_OPT_SSL_CAPATH}, {"ssl_cert", MYSQL_OPT_SSL_CERT},
        {"sslcert", MYSQL_OPT_SSL_CERT},     {"ssl_key", MYSQL_OPT_SSL_KEY},
        {"sslkey", MYSQL_OPT_SSL_KEY},       {"ssl_cipher", MYSQL_OPT_SSL_CIPHER},
        {"ssl_crl", MYSQL_OPT_SSL_CRL},      {"ssl_crlpath", MYSQL_OPT_SSL_CRLPATH},
        {"tls_version", MARIADB_OPT_TLS_VERSION},
    };
    static const std::pair<const char*, Tls> modes[] = {
        {"disabled", Tls::disabled},   {"preferred", Tls::preferred},           {"required", Tls::required},
        {"verify_ca", Tls::verify_ca}, {"verify_identity", Tls::verify_identity},
    };
    for (const auto& [given, value] : url.query) {
        auto name = lower(given);
        if (name == "ssl_mode" || name == "sslmode") {
            auto mode = lower(value);
            auto found = std::find_if(std::begin(modes), std::end(modes), [&](auto& m) { return mode == m.first; });
            if (found == std::end(modes))
                return std::unexpected(Error::configuration(
                    "the database URL's ssl-mode is " + value +
                    ", which is not one of DISABLED, PREFERRED, REQUIRED, VERIFY_CA, VERIFY_IDENTITY"));
            o.tls = found->second;
            continue;
        }
        if (name == "password_to_unverified_server") {
            auto answer = lower(value);
            if (answer != "send" && answer != "refuse")
                return std::unexpected(Error::configuration("the database URL's password-to-unverified-server is " +
                                                            value + ", which is not one of send, refuse"));
            o.unverified_password = answer == "send";
            continue;
        }
        auto file = std::find_if(std::begin(files), std::end(files), [&](auto& f) { return name == f.first; });
        if (file == std::end(files))
            return std::unexpected(Error::configuration(
                "the database URL's option " + given +
                " is not one the MySQL driver knows: ssl-mode, ssl-ca, ssl-capath, ssl-cert, ssl-key, ssl-cipher, "
                "ssl-crl, ssl-crlpath, tls-version, password-to-unverified-server"));
        o.files.emplace_back(file->second, value);
    }
    return std::make_shared<MysqlDriver>(std::move(o));
}

}  // namespace tavox::store::client
