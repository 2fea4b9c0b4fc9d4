/*
 * Builds outcomes that own copies of the actor and key texts, and names whichever alternative an
 * outcome holds.
 */
#include "tavox/core/outcome.hpp"

#include <array>

namespace tavox::core::outcome {

Outcome Outcome::full(std::string_view actor, std::string_view key) {
    return Full{std::string(actor), std::string(key)};
}

Outcome Outcome::missing(std::string_view actor, std::string_view key) {
    return Missing{std::string(actor), std::string(key)};
}

Outcome Outcome::unreached(std::string_view actor, std::string_view key) {
    return Unreached{std::string(actor), std::string(key)};
}

Outcome Outcome::unreached(std::string_view actor, std::string_view key, std::string_view cause, bool handled) {
    return Unreached{std::string(actor), std::string(key), std::string(cause), handled};
}

std::string_view Outcome::name() const {
    // Indexed by the variant's position, so the order must follow its alternatives. A name too
    // many fails to compile, but one too few leaves an empty name at the end.
    static constexpr std::array<std::string_view, std::variant_size_v<variant>> names{
        "Value", "Failed", "Missing", "Full", "Unreached", "Unknown", "TooLarge", "Cycle"};
    return names[index()];
}

}  // namespace tavox::core::outcome
