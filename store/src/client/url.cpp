/*
 * Takes a database URL apart into scheme, user, password, host, port, path and query. `Url::parse`
 * cuts at the raw delimiters first and runs `decoded` on the pieces afterwards, so an escaped
 * delimiter stays part of its value; the scheme and the port are not decoded. The first malformed
 * part ends the parse with a configuration error. `without` masks a secret in a text.
 */
#include "tavox/store/client/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavox::store::client {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which `decoded` tests as below zero.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes one part; what it names, for the error.
Result<std::string> decoded(std::string_view part, const char* what) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // Both digits must lie inside the part: in "%41" the last index, 2, is below the size
            // 3, while in "%4" it is not below 2 and the escape is refused.
            int hi = i + 2 < part.size() ? hex(part[i + 1]) : -1;
            int lo = i + 2 < part.size() ? hex(part[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return std::unexpected(Error::configuration(
                    std::string("the database URL has a malformed percent-escape in its ") + what));
            // "%41" gives 4 * 16 + 1 = 65, an "A". The index moves by two here and by one more in
            // the loop header, which passes the whole escape.
            c = char(hi * 16 + lo);
            i += 2;
        }
        // The drivers take C strings: a NUL would cut the value short.
        if (c == '\0')
            return std::unexpected(
                Error::configuration(std::string("the database URL has a NUL character in its ") + what));
        out.push_back(c);
    }
    return out;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    Url url;
    auto colon = text.find("://");
    auto scheme = text.substr(0, colon);
    bool named = colon != std::string_view::npos && !scheme.empty() &&
                 std::all_of(scheme.begin(), scheme.end(), [](char c) {
                     // The cast matters: `isalnum` is undefined for a negative `char`, which a
                     // byte above 127 can be.
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                 });
    if (!named)
        return std::unexpected(Error::configuration(
            "the database URL does not begin with a scheme such as postgres://, mysql:// or sqlite://"));
    for (char c : scheme) url.scheme.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    auto rest = text.substr(colon + 3);

    // The query is cut off first, so that a "/" or "@" inside it is not taken for a path or a
    // user. A "?" in a password must therefore be written as %3F.
    auto query_at = rest.find('?');
    auto query = query_at == std::string_view::npos ? std::string_view{} : rest.substr(query_at + 1);
    rest = rest.substr(0, query_at);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        // The slash that ends the authority is not part of the path: "x/app" gives "app", and
        // "x//var/a.db" gives "/var/a.db", which is how the SQLite driver gets an absolute path.
        auto path = decoded(rest.substr(slash + 1), "path");
        if (!path) return std::unexpected(std::move(path.error()));
        url.path = std::move(*path);
    }

    // The last "@" ends the user part, so that a password holding an
    // unescaped "@" still reads.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first ":" splits, so a password may hold more of them: "u:a:b" is the user "u" with
        // the password "a:b".
        auto split = userinfo.find(':');
        auto user = decoded(userinfo.substr(0, split), "user");
        if (!user) return std::unexpected(std::move(user.error()));
        url.user = std::move(*user);
        if (split != std::string_view::npos) {
            auto password = decoded(userinfo.substr(split + 1), "password");
            if (!password) return std::unexpected(std::move(password.error()));
            url.password = std::move(*password);
        }
    }

    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(Error::configuration("the database URL has an IPv6 host without its closing ]"));
        // For "[::1]:5432" the bracket closes at index 4, so the host is the 3 characters "::1"
        // and ":5432" is left for the port.
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::unexpected(Error::configuration("the database URL has text after its IPv6 host"));
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        // Without brackets the last ":" starts the port, so an IPv6 host has to be bracketed.
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    auto decoded_host = decoded(host, "host");
    if (!decoded_host) return std::unexpected(std::move(decoded_host.error()));
    url.host = std::move(*decoded_host);
    if (!port.empty()) {
        unsigned value = 0;
        // `from_chars` stops at the first non-digit, so the end is compared too: "54x" is refused.
        // The range check comes before the narrowing, where 65536 would wrap to 0.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::unexpected(Error::configuration("the database URL has a port that is not a number from 1 to 65535"));
        url.port = std::uint16_t(value);
    }

    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" splits: "a=b=c" is "a" with "b=c", and a bare "a" has an empty value.
        // Repeated names are all kept, in order.
        auto eq = pair.find('=');
        auto name = decoded(pair.substr(0, eq), "query");
        if (!name) return std::unexpected(std::move(name.error()));
        auto value = decoded(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), "query");
        if (!value) return std::unexpected(std::move(value.error()));
        url.query.emplace_back(std::move(*name), std::move(*value));
    }
    return url;
}

std::string without(std::string text, std::string_view secret) {
    // An empty secret is found at every position, so the loop below would keep inserting masks.
    if (secret.empty()) return text;
    // The search goes on after the three stars just written; otherwise a secret such as "*" would
    // be found in its own mask for ever. "pw@pw" without "pw" becomes "***@***".
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

}  // namespace tavox::store::client
