// The accept path under pressure: a full descriptor table, and more silent
// connections than handshakes the endpoint runs at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "certs.hpp"
#include "run.hpp"
#include "tavox/net/deadline.hpp"
#include "tavox/net/endpoint.hpp"

extern char** environ;

using namespace tavox::net;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using tavox::core::bytes::Bytes;

namespace {

// Bounds on waits that normally end at once; only a broken build reaches them.
constexpr auto patience = 20s;

endpoint::Config config(bool listen) {
    endpoint::Config c;
    if (listen) c.bind = "127.0.0.1:0";
    c.limits.frame = 16384;
    c.limits.message = 65536;
    c.limits.window = 32768;
    c.limits.handshake_timeout = patience;
    return c;
}

std::uint16_t port_of(const endpoint::Endpoint& e) {
    auto& text = *e.sender().node().address;
    return std::uint16_t(std::stoi(text.substr(text.rfind(':') + 1)));
}

// One line over a pipe between the test and its child process.
void say(int fd, std::string line) {
    line += '\n';
    for (std::size_t at = 0; at < line.size();) {
        auto n = ::write(fd, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += std::size_t(n);
    }
}

// Nothing when the other side went away or kept silent for too long.
std::optional<std::string> hear(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, int(std::chrono::milliseconds(patience).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c;
        auto n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// The child's ends of the two pipes, and the variable that makes the test
// play the child.
constexpr int from_parent = 3;
constexpr int to_parent = 4;
constexpr const char* child_variable = "TAVOX_TEST_ACCEPT_CHILD";

// Fills the descriptor table, but for `spare` descriptors; hands back the
// fillers, or nothing when the table did not fill as it should.
std::optional<std::vector<int>> fill(std::size_t spare) {
    std::vector<int> filler;
    for (;;) {
        int fd = ::dup(from_parent);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    if (errno != EMFILE || filler.size() < spare) return std::nullopt;
    for (; spare > 0; --spare, filler.pop_back()) ::close(filler.back());
    return filler;
}

void free_all(std::vector<int>& filler) {
    for (int fd : filler) ::close(fd);
    filler.clear();
}

// UBSan's check of dynamic types probes memory through a pipe it opens on
// the spot, and takes its options only when it first suspects a fault: with
// no descriptor left it would take every object for a wrong one and could
// not even read the suppression the test gives it. Here, with one descriptor
// left, the probe of a type checked for the first time fails while the
// options still load, so from then on a failed probe is suppressed. Without
// UBSan this is a plain member access.
struct Probe {
    virtual ~Probe() = default;
    int value = 1;
};

[[gnu::noinline]] int probe() {
    auto p = std::make_unique<Probe>();
    Probe* volatile seen = p.get();
    return seen->value;
}

// The child: an endpoint whose process runs out of descriptors while a
// connection waits to be accepted. Exhausting the table of the test process
// itself would starve the sanitizers' runtimes and the other tests.
void out_of_descriptors() {
    // A small table, quick to fill whatever the hard limit is.
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur > 256) {
        nofile.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
    }
    {
        auto one_left = fill(1);
        ASSERT_TRUE(one_left);
        EXPECT_EQ(probe(), 1);
        free_all(*one_left);
    }
    auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto started = co_await endpoint::Endpoint::start(config(true));
        auto e = std::move(started.value());
        auto filler = fill(0);
        out.push_back(filler ? "full" : "not full");
        if (!filler) co_return out;
        say(to_parent, *e.sender().node().address);
        // The parent's connection now waits in the listen queue. The loop
        // fails for want of a descriptor at least once more while it does
        // (at once, or at its next retry), unless it has ended.
        if (hear(from_parent) == "queued") {
            auto before = e.starved_accepts();
            while (e.starved_accepts() == before && !e.accept()->finished()) co_await deadline::sleep(5ms);
            out.push_back(e.accept()->finished() ? "stopped" : "accepting");
        }
        free_all(*filler);
        if (out.size() < 2) co_return out;
        say(to_parent, out.back());
        // The parent's endpoint dials in: its envelope arrives, the answer
        // goes back on the same connection.
        auto got = co_await deadline::within(patience, e.recv());
        if (!got || !*got || !**got) co_return out;
        auto& ping = ***got;
        out.push_back(ping.kind);
        if (ping.from) e.sender().send(pool::Node{*ping.from}, "replies", ping.payload);
        co_await e.close(false);
        co_return out;
    });
    EXPECT_EQ(r, (std::vector<std::string>{"full", "accepting", "actors"}));
}

// Raises the descriptor limit for `sockets` connections with both ends in
// this process (and the test's own); false when it cannot be raised.
bool descriptors_for(int sockets) {
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur >= rlim_t(4 * sockets)) return true;
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4 * sockets);
    return ::setrlimit(RLIMIT_NOFILE, &nofile) == 0;
}

// Whether the other side closes the socket (a read ends at its end) within
// the test's patience; what it sends first is read and thrown away.
awaitable<bool> closed(tcp::socket& s) {
    std::array<char, 16> buf;
    auto read = co_await deadline::within(
        patience, [](tcp::socket& s, std::array<char, 16>& buf) -> awaitable<std::pair<std::error_code, std::size_t>> {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            co_return std::pair{ec, n};
        }(s, buf));
    co_return read && read->first == asio::error::eof && read->second == 0;
}

// `n` sockets connected to `at` one after the other, so that the listen
// queue hands them on in this order; none of them says anything.
awaitable<std::vector<tcp::socket>> connected(asio::any_io_executor ex, tcp::endpoint at, int n) {
    std::vector<tcp::socket> out;
    for (int i = 0; i < n; ++i) {
        tcp::socket s(ex);
        co_await s.async_connect(at, asio::use_awaitable);
        out.push_back(std::move(s));
    }
    co_return out;
}

// Moves a descriptor above those the child gets its pipes on.
int high(int fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

}  // namespace

TEST(Accept, SurvivesAFullDescriptorTable) {
    if (std::getenv(child_variable)) return out_of_descriptors();

    int down[2], up[2];
    ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
    for (int* fd : {&down[0], &down[1], &up[0], &up[1]}) *fd = high(*fd);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], from_parent);
    posix_spawn_file_actions_adddup2(&actions, up[1], to_parent);
    // What the child prints (its test's verdict, a sanitizer's report) is
    // shown only when it failed.
    auto log = ::testing::TempDir() + "accept_test_" + std::to_string(::getpid()) + ".log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string filter = "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                         "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string self = "/proc/self/exe", brief = "--gtest_brief=1";
    std::vector<char*> argv{self.data(), filter.data(), brief.data(), nullptr};
    std::string marker = std::string(child_variable) + "=1";
    // The child tolerates UBSan's failed probes of dynamic types (see probe).
    auto suppressions = ::testing::TempDir() + "accept_test_" + std::to_string(::getpid()) + ".supp";
    std::ofstream(suppressions) << "vptr:*\n";
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    std::string ubsan_options = "UBSAN_OPTIONS=" + std::string(ubsan ? ubsan : "") + ":suppressions=" + suppressions;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("UBSAN_OPTIONS=")) env.push_back(*e);
    env.push_back(marker.data());
    env.push_back(ubsan_options.data());
    env.push_back(nullptr);
    pid_t child = 0;
    int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);
    ASSERT_EQ(spawned, 0);

    std::vector<std::string> seen;
    auto address = hear(up[0]);
    if (address) {
        // A connection that waits in the child's listen queue while its
        // table is full.
        auto port = std::uint16_t(std::stoi(address->substr(address->rfind(':') + 1)));
        int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        seen.push_back(::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? "queued" : "refused");
        say(down[1], seen.back());
        auto state = hear(up[0]);
        seen.push_back(state.value_or("silent"));
        if (state == "accepting") {
            // Descriptors are free again: a node dials in, and an envelope
            // goes each way.
            seen.push_back(tavox::test::run([&](asio::any_io_executor) -> awaitable<std::string> {
                auto started = co_await endpoint::Endpoint::start(config(false));
                auto a = std::move(started.value());
                a.sender().send(pool::Address{*address}, "actors", Bytes{1, 2, 3});
                auto got = co_await deadline::within(patience, a.recv());
                if (!got || !*got || !**got) co_return "no answer";
                co_return (***got).payload == Bytes{1, 2, 3} ? (***got).kind : "wrong answer";
            }));
        }
        ::close(waiting);
    }
    ::close(down[1]);
    ::close(up[0]);
    int status = 0;
    if (seen.size() < 3) ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::remove(suppressions.c_str());
    std::stringstream printed;
    printed << std::ifstream(log).rdbuf();
    std::remove(log.c_str());
    EXPECT_EQ(seen, (std::vector<std::string>{"queued", "accepting", "replies"})) << printed.str();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child ended with status " << status << ":\n" << printed.str();
}

TEST(Accept, HandshakesInProgressAreBoundedAndSilentPeersDropped) {
    // Both ends of every connection live in this process.
    constexpr int extra = 4;
    constexpr int silent = pool::Pool::max_greetings + extra;
    ASSERT_TRUE(descriptors_for(silent));
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<int>> {
        auto cb = config(true);
        cb.limits.handshake_timeout = 500ms;
        auto started_b = co_await endpoint::Endpoint::start(cb);
        auto b = std::move(started_b.value());
        tcp::endpoint at{asio::ip::address_v4::loopback(), port_of(b)};
        // Peers that connect and never say a word. Each is queued in turn, so
        // the listen queue hands them to the endpoint in this order.
        auto quiet = co_await connected(ex, at, silent);
        // A node dialling in behind them is served only once a handshake slot
        // is free for it and for every silent peer ahead of it, and a silent
        // peer gives its slot back only when its handshake times out: by then
        // the endpoint has closed at least that many of them.
        auto started_a = co_await endpoint::Endpoint::start(config(false));
        auto a = std::move(started_a.value());
        a.sender().send(pool::Address{*b.sender().node().address}, "actors", Bytes{7});
        auto got = co_await deadline::within(patience, b.recv());
        bool served = got && *got && **got && (***got).payload == Bytes{7} && (***got).from;
        int closed_then = 0;
        for (auto& s : quiet) {
            char c;
            closed_then += ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        }
        // In the end every silent peer is dropped, without a word.
        int dropped = 0;
        for (auto& s : quiet) dropped += co_await closed(s);
        co_return std::vector<int>{served, closed_then >= extra + 1, dropped};
    });
    EXPECT_EQ(r, (std::vector<int>{1, 1, silent}));
}

// The door over plain TCP and over TLS (certificates made once for the suite).
class AcceptOver : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        certs = new tavox::test::Certs();
        certs->ca("ca");
        certs->node("n", "ca");
    }
    static void TearDownTestSuite() { delete certs; }
    static tavox::test::Certs* certs;

    endpoint::Config secured(endpoint::Config c) const {
        if (GetParam()) c.tls = tls::Tls{certs->path("n.pem"), certs->path("n.key"), certs->path("ca.pem"), true};
        return c;
    }
};
tavox::test::Certs* AcceptOver::certs = nullptr;
INSTANTIATE_TEST_SUITE_P(Socket, AcceptOver, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// More silent peers than handshakes run at once never close the door: each
// socket past the slots ends the oldest handshake under way, so a node that
// dials in behind them is served at once, though silence alone would end
// none of them for minutes; only the oldest are dropped, one for each
// handshake past the slots.
TEST_P(AcceptOver, SilentPeersNeverKeepANodeOut) {
    constexpr int extra = 8;
    constexpr int silent = pool::Pool::max_greetings + extra;
    ASSERT_TRUE(descriptors_for(silent));
    struct Seen {
        bool served = false;
        std::uint64_t ended = 0;
        std::vector<int> dropped;  // the silent peers the endpoint closed, in the order they connected
    };
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<Seen> {
        Seen seen;
        auto cb = secured(config(true));
        cb.limits.handshake_timeout = std::chrono::minutes(10);
        auto started_b = co_await endpoint::Endpoint::start(cb);
        auto b = std::move(started_b.value());
        tcp::endpoint at{asio::ip::address_v4::loopback(), port_of(b)};
        auto quiet = co_await connected(ex, at, silent);
        auto started_a = co_await endpoint::Endpoint::start(secured(config(false)));
        auto a = std::move(started_a.value());
        a.sender().send(pool::Address{*b.sender().node().address}, "actors", Bytes{7});
        auto got = co_await deadline::within(patience, b.recv());
        seen.served = got && *got && **got && (***got).payload == Bytes{7} && (***got).from;
        seen.ended = b.sender().pool()->greetings_ended();
        // The oldest are closed (waited for: their close follows their end);
        // the rest are open still.
        for (int i = 0; i < silent; ++i) {
            auto& s = quiet[std::size_t(i)];
            bool gone;
            if (i <= extra) {
                gone = co_await closed(s);
            } else {
                char c;
                gone = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            }
            if (gone) seen.dropped.push_back(i);
        }
        co_await a.close(true);
        co_await b.close(true);
        co_return seen;
    });
    EXPECT_TRUE(r.served);
    EXPECT_EQ(r.ended, std::uint64_t(extra + 1));
    std::vector<int> oldest;
    for (int i = 0; i <= extra; ++i) oldest.push_back(i);
    EXPECT_EQ(r.dropped, oldest);
}

// A socket that says nothing at all is dropped after a fifth of the
// handshake's time; one that began its greeting keeps the whole handshake
// time: when the silent one is gone, the other is still open.
TEST_P(AcceptOver, SilenceHasAShortLimit) {
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto cb = secured(config(true));
        cb.limits.handshake_timeout = std::chrono::seconds(30);
        auto started = co_await endpoint::Endpoint::start(cb);
        auto b = std::move(started.value());
        tcp::endpoint at{asio::ip::address_v4::loopback(), port_of(b)};
        tcp::socket silent(ex), speaking(ex);
        co_await silent.async_connect(at, asio::use_awaitable);
        co_await speaking.async_connect(at, asio::use_awaitable);
        // The first byte of a frame header, or of a TLS record: a greeting begun.
        std::uint8_t first = GetParam() ? 0x16 : 0x02;
        co_await asio::async_write(speaking, asio::buffer(&first, 1), asio::use_awaitable);
        out.push_back(co_await closed(silent) ? "silent dropped" : "silent kept");
        char c;
        auto n = ::recv(speaking.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        out.push_back(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "speaking open" : "speaking closed");
        co_await b.close(true);
        co_return out;
    });
    EXPECT_EQ(r, (std::vector<std::string>{"silent dropped", "speaking open"}));
}
