// "host:port" split at its last colon, the brackets of an IPv6 host removed:
// the form both the listener and a dial resolve.
#pragma once

#include <string>
#include <utility>

namespace tavox::net::detail {

inline std::pair<std::string, std::string> host_port(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return {address, ""};
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, address.substr(colon + 1)};
}

}  // namespace tavox::net::detail
