// A database URL taken apart: scheme://user:password@host:port/path?query,
// every part percent-decoded. Errors never quote the URL, which may hold a
// password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavox/store/client/error.hpp"

namespace tavox::store::client {

struct Url {
    std::string scheme;  // lower case
    std::string user;
    std::string password;
    std::string host;  // an IPv6 address without its brackets
    std::optional<std::uint16_t> port;
    // The path after the authority, without its first "/" (the database, or
    // for SQLite the file); for a URL without an authority ("sqlite:a.db"),
    // everything up to the query.
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;

    static Result<Url> parse(std::string_view text);
};

// Replaces every occurrence of `secret` in `text` by asterisks, so that no
// text a driver reports can show the password, whatever it quotes.
std::string without(std::string text, std::string_view secret);

}  // namespace tavox::store::client
