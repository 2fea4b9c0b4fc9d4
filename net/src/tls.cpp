/*
 * Turns PEM files into the two TLS contexts of a node, one for dialling and one for accepting, and
 * tells node certificates from others. Files are read whole, split into PEM sections and decoded
 * into owned certificates and keys; both contexts are then built from the same chain and key, and
 * differ in how they verify the peer. Failures come back as text, mostly prefixed with the path of
 * the file at fault.
 */
#include "tavox/net/tls.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tavox/core/try.hpp"

namespace tavox::net::tls {

// Drops one reference only: a context that took its own keeps the certificate alive after the
// owner here is gone.
void X509Free::operator()(x509_st* x) const { X509_free(x); }
void KeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

namespace {

// The signature schemes a dialling node accepts from the server, best first.
constexpr const char* schemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// Takes the oldest queued error, then empties the queue so that leftovers are not blamed on a
// later call. An empty queue, or a code without a reason text, gives "unknown error".
std::string openssl_error() {
    unsigned long code = ERR_get_error();
    std::string text = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown error"
                            : "unknown error";
    ERR_clear_error();
    return text;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
    return text.str();
}

// One PEM block: the name from its BEGIN line, the header lines if it has some, and the body
// decoded from base64.
struct Section {
    std::string name;
    std::string header;
    std::vector<unsigned char> data;
};

// Every PEM section of the text, in order, or the parse error's text.
std::expected<std::vector<Section>, std::string> sections(const std::string& text) {
    // The BIO reads the text in place without a copy, so the text must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
    std::vector<Section> out;
    // The loop below judges the end of the text by the last queued error, so a stale one must not
    // be there.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
            unsigned long code = ERR_peek_last_error();
            // Running out of BEGIN lines is how the reader reports the end of the text. A text
            // without sections thus gives an empty list, while a section cut off midway gives an
            // error.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return out;
            }
            return std::unexpected(openssl_error());
        }
        Section s{name, header, std::vector<unsigned char>(data, data + len)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        out.push_back(std::move(s));
    }
}

}  // namespace

// Keeps the order of the file, which matters for a chain: configuration() presents the first one
// as the node's own. Other sections, such as a key in the same file, are skipped. A successful
// result holds at least one certificate.
std::expected<std::vector<Certificate>, std::string> certificates(const std::string& path) {
    TAVOX_TRY(text, read_file(path));
    auto found = sections(*text);
    if (!found) return std::unexpected(fmt::format("{}: {}", path, found.error()));
    std::vector<Certificate> out;
    for (auto& s : *found) {
        if (s.name != "CERTIFICATE") continue;
        // The decoder advances the pointer it is given, so it gets a copy.
        const unsigned char* p = s.data.data();
        Certificate cert(d2i_X509(nullptr, &p, long(s.data.size())));
        if (!cert) return std::unexpected(fmt::format("{}: {}", path, openssl_error()));
        out.push_back(std::move(cert));
    }
    if (out.empty()) return std::unexpected(fmt::format("{} holds no certificate", path));
    return out;
}

// The first private key section decides, even when it fails to decode; sections before it that are
// no key, such as "EC PARAMETERS", are skipped.
std::expected<PrivateKey, std::string> private_key(const std::string& path) {
    TAVOX_TRY(text, read_file(path));
    auto found = sections(*text);
    if (!found) return std::unexpected(fmt::format("{}: {}", path, found.error()));
    for (auto& s : *found) {
        int type;
        if (s.name == "RSA PRIVATE KEY") type = EVP_PKEY_RSA;
        else if (s.name == "EC PRIVATE KEY") type = EVP_PKEY_EC;
        else if (s.name == "PRIVATE KEY") type = EVP_PKEY_NONE;
        else if (s.name == "ENCRYPTED PRIVATE KEY")
            return std::unexpected(fmt::format("{}: the private key is encrypted", path));
        else continue;
        // The older key formats keep their name when encrypted and say so in a header line like
        // "Proc-Type: 4,ENCRYPTED". The section's data is still ciphertext then, and decoding it
        // would only give a confusing error.
        if (s.header.find("ENCRYPTED") != std::string::npos)
            return std::unexpected(fmt::format("{}: the private key is encrypted", path));
        const unsigned char* p = s.data.data();
        PrivateKey key;
        // A "PRIVATE KEY" section is PKCS#8, which names its algorithm inside, so EVP_PKEY_NONE
        // merely marks that case. The other two formats need the type told to the decoder.
        if (type == EVP_PKEY_NONE) {
            std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
                d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(s.data.size())), PKCS8_PRIV_KEY_INFO_free);
            if (info) key.reset(EVP_PKCS82PKEY(info.get()));
        } else {
            key.reset(d2i_PrivateKey(type, nullptr, &p, long(s.data.size())));
        }
        if (!key) return std::unexpected(fmt::format("{}: {}", path, openssl_error()));
        return key;
    }
    return std::unexpected(fmt::format("{} holds no private key", path));
}

namespace {

// Never asked: keys are decoded here, and an encrypted one is refused first.
int no_passphrase(char*, int, int, void*) { return 0; }

// Builds one context for either role. The chain must not be empty and starts with the certificate
// that belongs to the key; the rest are sent along as intermediates.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> configuration(
    asio::ssl::context::method method, const std::vector<Certificate>& chain, const PrivateKey& key) {
    auto ctx = std::make_shared<asio::ssl::context>(method);
    SSL_CTX* raw = ctx->native_handle();
    SSL_CTX_set_default_passwd_cb(raw, no_passphrase);
    if (!SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION))
        return std::unexpected(openssl_error());
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The context takes its own references to the certificates and the key, so the caller can use
    // the same ones for a second context and free them afterwards.
    if (SSL_CTX_use_certificate(raw, chain.front().get()) != 1) return std::unexpected(openssl_error());
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(raw, chain[i].get()) != 1) return std::unexpected(openssl_error());
    if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1) return std::unexpected(openssl_error());
    if (SSL_CTX_check_private_key(raw) != 1)
        return std::unexpected(fmt::format("the private key does not match the certificate: {}", openssl_error()));
    return ctx;
}

}  // namespace

// True only for a certificate whose extended key usage lists server use; no connection or no
// certificate gives false. The certificate is borrowed from the connection and must not be freed.
// The flag is tested first because OpenSSL reports every usage bit as set when the extension is
// absent, so the second test alone would pass.
bool names_a_node(const ssl_st* ssl) {
    X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
    if (!cert) return false;
    // Without the extension the usage is not restricted, and says nothing.
    return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) != 0;
}

std::expected<Identity, std::string> Tls::identity() const {
    TAVOX_TRY(chain, certificates(cert));
    TAVOX_TRY(pkey, private_key(key));
    std::vector<Certificate> roots;
    if (ca) {
        TAVOX_TRY(loaded, certificates(*ca));
        roots = std::move(*loaded);
    }
    if (require_client_cert && !ca)
        return std::unexpected(std::string(
            "require_client_cert needs ca: client certificates can only be checked against root certificates"));

    TAVOX_TRY(client, configuration(asio::ssl::context::tls_client, *chain, *pkey));
    TAVOX_TRY(server, configuration(asio::ssl::context::tls_server, *chain, *pkey));

    SSL_CTX* c = (*client)->native_handle();
    if (SSL_CTX_set1_sigalgs_list(c, schemes) != 1) return std::unexpected(openssl_error());
    // Called only when ca is set, since its error names that file; for the server the check of
    // require_client_cert above ensures it. Each store takes its own reference, so both contexts
    // can share the roots.
    auto add_roots = [&](SSL_CTX* ctx) -> std::expected<void, std::string> {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (auto& root : roots)
            if (X509_STORE_add_cert(store, root.get()) != 1)
                return std::unexpected(fmt::format("{}: {}", *ca, openssl_error()));
        return {};
    };
    if (ca) {
        // Signed: the chain must lead to the roots, for server use; no host
        // name is set, so the name is not compared.
        if (auto r = add_roots(c); !r) return std::unexpected(r.error());
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    } else {
        // Unverified: any certificate is taken as presented; the handshake
        // signatures are checked by the protocol whatever the mode.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    }

    SSL_CTX* s = (*server)->native_handle();
    if (require_client_cert) {
        if (auto r = add_roots(s); !r) return std::unexpected(r.error());
        // With SSL_VERIFY_PEER alone, a client that sends no certificate would still be let in.
        SSL_CTX_set_verify(s, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(s, SSL_VERIFY_NONE, nullptr);
    }
    return Identity{std::move(*client), std::move(*server), require_client_cert, ca.has_value()};
}

}  // namespace tavox::net::tls
