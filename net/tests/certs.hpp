// Certificates made at test time with the openssl command, in a temporary
// directory removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavox::test {

class Certs {
public:
    Certs() {
        char pattern[] = "/tmp/tavox-certs-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~Certs() { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void sh(const std::string& command) const {
        auto full = fmt::format("cd {} && ({}) >/dev/null 2>&1 </dev/null", dir_, command);
        ASSERT_EQ(std::system(full.c_str()), 0) << command;
    }

    // A self-signed root: <name>.pem, <name>.key.
    void ca(const std::string& name) const {
        sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                       "-keyout {0}.key -out {0}.pem -days 2 -subj /CN={0}",
                       name));
    }

    // The extended key usages of a node's certificate and of a client's.
    static constexpr const char* node_use = "serverAuth, clientAuth";
    static constexpr const char* client_use = "clientAuth";

    // A leaf signed by `ca` over the key file <name>.key (made with
    // `keygen`), for the uses given (none: a certificate that says nothing
    // of its use).
    void leaf(const std::string& name, const std::string& ca, const std::string& use = node_use) const {
        std::string ext;
        if (!use.empty()) {
            write(name + ".ext", "extendedKeyUsage = " + use + "\n");
            ext = fmt::format("-extfile {}.ext ", name);
        }
        sh(fmt::format("openssl req -new -key {0}.key -out {0}.csr -subj /CN={0} && "
                       "openssl x509 -req -in {0}.csr -CA {1}.pem -CAkey {1}.key -CAcreateserial "
                       "{2}-out {0}.pem -days 2",
                       name, ca, ext));
    }

    // An EC key in PKCS#8 form, unless `command` says otherwise.
    void keygen(const std::string& name,
                const std::string& command = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256") const {
        sh(fmt::format("{} -out {}.key", command, name));
    }

    // A node identity signed by `ca`: <name>.pem and <name>.key.
    void node(const std::string& name, const std::string& ca) const {
        keygen(name);
        leaf(name, ca);
    }
    // A client's identity (or, with another `use`, any other), likewise.
    void client(const std::string& name, const std::string& ca, const std::string& use = client_use) const {
        keygen(name);
        leaf(name, ca, use);
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name)) << text;
    }

private:
    std::string dir_;
};

}  // namespace tavox::test
