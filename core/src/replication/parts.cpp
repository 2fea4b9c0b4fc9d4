/*
 * Cuts a state's named pages into parts that fit a byte limit and joins them again. `plan` works
 * on names and lengths alone, so parts can be counted without copying bytes; `split` has `cut`
 * copy out each planned part. `append` rebuilds the pages and relies on the parts coming in plan
 * order.
 */
#include "tavox/core/replication/parts.hpp"

#include <algorithm>
#include "tavox/core/broken.hpp"

namespace tavox::core::replication::parts {

Sizes sizes(const Pages& pages) {
    Sizes out;
    out.reserve(pages.size());
    for (const auto& [name, bytes] : pages) out.emplace_back(name, bytes.size());
    return out;
}

Plan plan(const Sizes& sizes, std::uint64_t limit) {
    // One part is open from the start, so an empty state still gives one part, without pieces, for
    // the receiver to act on.
    Plan parts(1);
    std::uint64_t used = 0;
    for (const auto& [name, length] : sizes) {
        const std::uint64_t header = plus(name.size(), piece_overhead);
        std::uint64_t offset = 0;
        // A page of zero bytes still gets its one piece.
        do {
            const std::uint64_t remaining = length - offset;
            const std::uint64_t need = plus(header, remaining > 0 ? 1 : 0);
            std::uint64_t end;
            if (plus(used, need) <= limit) {
                // `need` includes the header and fits beside `used`, so this cannot underflow.
                // With limit 100 and header 10, a page of 150 bytes gives piece 0 to 90, which
                // fills the part, then 90 to 150 in a new part, leaving `used` at 70.
                end = offset + std::min(remaining, limit - header - used);
            } else {
                if (parts.empty()) broken::invariant("a part is always open");
                if (!parts.back().empty()) {
                    parts.emplace_back();
                    used = 0;
                }
                // Even the least piece does not fit an empty part: the page
                // travels whole rather than never.
                end = need <= limit ? offset + std::min(remaining, limit - header) : length;
            }
            parts.back().push_back(Piece{name, offset, end});
            used = plus(used, plus(header, end - offset));
            offset = end;
        } while (offset < length);
    }
    return parts;
}

Pages cut(const Pages& pages, const Part& pieces) {
    Pages out;
    for (const auto& piece : pieces) {
        auto page = pages.find(piece.name);
        if (page == pages.end() || piece.start > piece.end || piece.end > page->second.size()) continue;
        const auto& bytes = page->second;
        // With distinct names a planned part has at most one piece of each page, since a page cut
        // short fills its part, so no piece overwrites another.
        out.insert_or_assign(piece.name, bytes::Bytes(bytes.begin() + std::ptrdiff_t(piece.start),
                                               bytes.begin() + std::ptrdiff_t(piece.end)));
    }
    return out;
}

std::vector<Pages> split(const Pages& pages, std::uint64_t limit) {
    std::vector<Pages> out;
    for (const auto& part : plan(sizes(pages), limit)) out.push_back(cut(pages, part));
    return out;
}

// Bytes go at the end of a page already begun, so a part added twice or out of order would garble
// it.
void append(Pages& into, Pages&& part) {
    for (auto& [name, bytes] : part) {
        auto [page, inserted] = into.try_emplace(name);
        if (inserted) {
            page->second = std::move(bytes);
        } else {
            page->second.insert(page->second.end(), bytes.begin(), bytes.end());
        }
    }
    part.clear();
}

}  // namespace tavox::core::replication::parts
