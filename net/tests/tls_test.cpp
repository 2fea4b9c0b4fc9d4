#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "certs.hpp"
#include "run.hpp"
#include "tavox/net/connection.hpp"
#include "tavox/net/tls.hpp"

using namespace tavox::net;
using tavox::test::Certs;
using asio::ip::tcp;

namespace {

class TlsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = new Certs();
        certs->ca("ca1");
        certs->ca("ca2");
        certs->node("a", "ca1");
        certs->node("b", "ca1");
        certs->node("stranger", "ca2");
    }
    static void TearDownTestSuite() { delete certs; }
    static Certs* certs;

    tls::Tls node(const std::string& name, std::optional<std::string> ca = std::nullopt, bool require = false) {
        return {certs->path(name + ".pem"), certs->path(name + ".key"),
                ca ? std::optional(certs->path(*ca + ".pem")) : std::nullopt, require};
    }
};
Certs* TlsFiles::certs = nullptr;

// Runs one TLS handshake over loopback, each side through the transport's
// own `shake`: true when both sides completed it.
bool both_shake(std::shared_ptr<asio::ssl::context> server, std::shared_ptr<asio::ssl::context> client) {
    return tavox::test::run([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        using asio::experimental::as_tuple;
        tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
        connection::TlsStream dialer(tcp::socket(ex), *client);
        SSL_set_tlsext_host_name(dialer.native_handle(), tls::server_name);
        co_await dialer.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto [ec0, accepted] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec0);
        connection::TlsStream acceptor_side(std::move(accepted), *server);
        using namespace asio::experimental::awaitable_operators;
        auto [served, dialed] =
            co_await (connection::shake(acceptor_side, asio::ssl::stream_base::server, std::nullopt) &&
                      connection::shake(dialer, asio::ssl::stream_base::client, std::nullopt));
        if (!served || !dialed) co_return false;
        // A refused client certificate in TLS 1.3 shows only on the first read.
        std::array<char, 1> byte{'x'};
        co_await asio::async_write(dialer, asio::buffer(byte), as_tuple(asio::use_awaitable));
        auto [er, n] = co_await acceptor_side.async_read_some(asio::buffer(byte), as_tuple(asio::use_awaitable));
        co_return !er && n == 1;
    });
}

}  // namespace

TEST_F(TlsFiles, KeysInEveryFormLoadAndEncryptedOnesFailWithoutPrompting) {
    certs->keygen("pkcs1", "openssl genrsa -traditional");
    certs->keygen("pkcs8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    certs->keygen("sec1", "openssl ecparam -name prime256v1 -genkey -noout");
    certs->keygen("enc8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:x");
    certs->keygen("enc1", "openssl genrsa -traditional -aes256 -passout pass:x");
    EXPECT_NE(certs->read("pkcs1.key").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_NE(certs->read("sec1.key").find("BEGIN EC PRIVATE KEY"), std::string::npos);
    for (auto name : {"pkcs1", "pkcs8", "sec1"}) {
        certs->leaf(name, "ca1");
        auto id = tls::Tls{certs->path(std::string(name) + ".pem"), certs->path(std::string(name) + ".key"),
                           certs->path("ca1.pem"), false}
                      .identity();
        ASSERT_TRUE(id) << name << ": " << id.error();
        auto server = node("a", "ca1").identity();
        EXPECT_TRUE(both_shake(id->server, server->client)) << name;
    }
    for (auto name : {"enc8", "enc1"}) {
        auto key = tls::private_key(certs->path(std::string(name) + ".key"));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), certs->path(std::string(name) + ".key") + ": the private key is encrypted");
    }
}

TEST_F(TlsFiles, FileContentsAreCheckedWithTheirTexts) {
    // A cert file holding only a key, a key file holding only certificates.
    EXPECT_EQ(tls::certificates(certs->path("a.key")).error(), certs->path("a.key") + " holds no certificate");
    EXPECT_EQ(tls::private_key(certs->path("a.pem")).error(), certs->path("a.pem") + " holds no private key");
    // A certificate section followed by a PKCS#8 key: the key is found.
    certs->write("mixed.key", certs->read("a.pem") + certs->read("a.key"));
    EXPECT_TRUE(tls::private_key(certs->path("mixed.key")));
    // A corrupt second section: the path, a colon and a blank, then the reason.
    certs->write("corrupt.pem", certs->read("a.pem") + "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    auto bad = tls::certificates(certs->path("corrupt.pem"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with(certs->path("corrupt.pem") + ": ")) << bad.error();
    EXPECT_GT(bad.error().size(), certs->path("corrupt.pem").size() + 2);
    // Two certificates come back in file order.
    certs->write("two.pem", certs->read("a.pem") + certs->read("b.pem"));
    EXPECT_EQ(tls::certificates(certs->path("two.pem"))->size(), 2u);
    // A missing file gives the read error.
    EXPECT_FALSE(tls::certificates(certs->path("missing.pem")));
    // A key that is not the certificate's.
    EXPECT_FALSE((tls::Tls{certs->path("a.pem"), certs->path("b.key"), std::nullopt, false}.identity()));
    // require_client_cert without ca is refused, naming both settings.
    auto refused = node("a", std::nullopt, true).identity();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("require_client_cert"), std::string::npos);
    EXPECT_NE(refused.error().find("ca"), std::string::npos);
}

TEST_F(TlsFiles, ServerChecks) {
    auto a = node("a", "ca1").identity();
    auto b_signed = node("b", "ca1").identity();
    auto b_other_ca = node("b", "ca2").identity();
    auto b_open = node("b").identity();
    auto stranger = node("stranger").identity();
    ASSERT_TRUE(a && b_signed && b_other_ca && b_open && stranger);
    // With ca: a server of that CA passes whatever its name; another CA's fails.
    EXPECT_TRUE(both_shake(a->server, b_signed->client));
    EXPECT_FALSE(both_shake(a->server, b_other_ca->client));
    EXPECT_FALSE(both_shake(stranger->server, b_signed->client));
    // Without ca: any certificate whose key the server holds.
    EXPECT_TRUE(both_shake(stranger->server, b_open->client));
}

TEST_F(TlsFiles, RequireClientCert) {
    auto server = node("a", "ca1", true).identity();
    auto good = node("b", "ca1").identity();
    auto other = node("stranger").identity();
    ASSERT_TRUE(server && good && other);
    EXPECT_TRUE(both_shake(server->server, good->client));
    EXPECT_FALSE(both_shake(server->server, other->client));
    // A dialler without any certificate.
    auto bare = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    EXPECT_FALSE(both_shake(server->server, bare));
    // Without the requirement a bare dialler is served.
    auto open = node("a", "ca1").identity();
    EXPECT_TRUE(both_shake(open->server, bare));
}
