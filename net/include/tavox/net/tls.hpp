// TLS identities: a node's certificate chain and key read from PEM files, and
// the client and server configurations built from them. A dialling node
// checks the accepting node's chain against `ca` when given (the name is not
// compared), and otherwise accepts the certificate as presented while the
// handshake still proves the peer holds its key.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>

namespace tavox::net::tls {

// The client configuration (for dialling) and the server configuration (for
// accepting), shared read-only by every handshake of the node.
struct Identity {
    std::shared_ptr<asio::ssl::context> client;
    std::shared_ptr<asio::ssl::context> server;
    // Accepting: every dialling peer's chain was checked against `ca`
    // (require_client_cert), so its certificate tells its role.
    bool checks_clients = false;
    // Dialling: the accepting peer's chain is checked against `ca`.
    bool checks_servers = false;
};

struct Tls {
    std::string cert;
    std::string key;
    std::optional<std::string> ca;
    bool require_client_cert = false;

    bool operator==(const Tls&) const = default;

    // Both configurations, or a text saying what failed to load.
    std::expected<Identity, std::string> identity() const;
};

// How a dialling node checks the accepting node's certificate.
struct Signed {};      // the chain must lead to the roots of `ca`
struct Unverified {};  // accepted as presented; handshake signatures still checked

struct X509Free {
    void operator()(struct x509_st* x) const;
};
struct KeyFree {
    void operator()(struct evp_pkey_st* k) const;
};
using Certificate = std::unique_ptr<struct x509_st, X509Free>;
using PrivateKey = std::unique_ptr<struct evp_pkey_st, KeyFree>;

// Every certificate of the file's CERTIFICATE sections, in file order.
std::expected<std::vector<Certificate>, std::string> certificates(const std::string& path);
// The first PKCS#1, PKCS#8 or SEC1 private key of the file. An encrypted key
// is refused: there is nobody to ask for a passphrase.
std::expected<PrivateKey, std::string> private_key(const std::string& path);

// Whether the certificate the peer of `ssl` presented lets its holder be a
// node: its extended key usage names serverAuth (a node's certificate also
// names clientAuth, for its dials). A client's names clientAuth alone; one
// that says nothing of its use is no node's.
bool names_a_node(const struct ssl_st* ssl);

// Why a peer whose certificate is no node's may not be one.
inline constexpr const char* not_a_node =
    "the certificate is not a node's: its extended key usage does not name serverAuth";

// The server name every dialling node asks for.
inline constexpr const char* server_name = "tavox";

}  // namespace tavox::net::tls
