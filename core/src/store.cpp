#include "tavox/core/store.hpp"

#include <algorithm>
#include <utility>

#include "tavox/core/wire.hpp"

namespace tavox::core::store {

namespace {

void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = std::uint8_t(v);
        v >>= 8;
    }
}

std::uint64_t get_be64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

// One [name, bin] entry of the "pages" array.
Result<void> read_page(wire::Reading& r, Pages& pages) {
    auto n = r.read_array_len();
    if (!n) return std::unexpected(n.error());
    // Every record this system writes holds exactly a name and its bytes;
    // another count would shift the values that follow it.
    if (*n != 2) return std::unexpected(Malformed::marker(0));
    auto name = r.text();
    if (!name) return std::unexpected(name.error());
    auto bytes = r.bytes();
    if (!bytes) return std::unexpected(bytes.error());
    pages.insert_or_assign(std::move(*name), std::move(*bytes));
    return {};
}

}  // namespace

Version version(const Stamp& stamp) {
    Version out{};
    put_be64(out.data(), stamp.epoch.round);
    std::copy(stamp.epoch.node.incarnation.begin(), stamp.epoch.node.incarnation.end(), out.begin() + 8);
    put_be64(out.data() + 24, stamp.version);
    return out;
}

Result<Stored> Stored::read(ByteView version, std::optional<ByteView> state) {
    if (version.size() != 32) return std::unexpected(Malformed::end());
    Stored stored;
    stored.stamp.epoch.round = get_be64(version.data());
    std::copy(version.begin() + 8, version.begin() + 24, stored.stamp.epoch.node.incarnation.begin());
    stored.stamp.version = get_be64(version.data() + 24);
    if (!state) return stored;

    wire::Reading r(*state);
    auto head = r.tagged();
    if (!head) return std::unexpected(head.error());
    if (head->first != "State") return std::unexpected(Malformed::marker(0));
    Pages pages;
    for (std::uint32_t i = 0; i < head->second; ++i) {
        auto key = r.read_str();
        if (!key) return std::unexpected(key.error());
        if (*key != "pages") {
            if (auto s = r.skip(); !s) return std::unexpected(s.error());
            continue;
        }
        auto n = r.read_array_len();
        if (!n) return std::unexpected(n.error());
        for (std::uint32_t j = 0; j < *n; ++j) {
            if (auto p = read_page(r, pages); !p) return std::unexpected(p.error());
        }
    }
    stored.pages = std::move(pages);
    return stored;
}

std::optional<Bytes> Stored::state() const {
    if (!pages) return std::nullopt;
    Bytes out;
    wire::Writer w(out);
    w.tagged("State", 1);
    w.str("pages");
    w.array(pages->size());
    for (const auto& [name, bytes] : *pages) {
        w.array(2);
        w.str(name);
        w.bin(bytes);
    }
    return out;
}

}  // namespace tavox::core::store
