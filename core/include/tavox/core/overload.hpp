// Visiting a tagged variant with one lambda per alternative.
#pragma once

namespace tavox::core::overload {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tavox::core::overload
