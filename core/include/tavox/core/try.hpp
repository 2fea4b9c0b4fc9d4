// The one early return of the libraries' readers: `TAVOX_TRY(v, expr)` declares
// `v` as the Result of `expr` and returns its error from the enclosing function
// when it holds one.
#pragma once

#include <expected>

#define TAVOX_TRY(var, expr) \
    auto var = (expr);       \
    if (!var) return std::unexpected(var.error())
