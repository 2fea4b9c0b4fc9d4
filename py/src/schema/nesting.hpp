// The guard of the walks that recurse over a schema or a value: each level
// counts for its scope, and a walk past its limit stops instead of
// exhausting the stack.
#pragma once

#include <Python.h>

namespace tavox::py::schema::nesting {

// Values nested deeper than this (counted in nodes walked) raise RecursionError.
inline constexpr int max_depth = 2000;

class Level {
public:
    explicit Level(int& depth) : depth_(++depth) {}
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    bool over(int limit) const { return depth_ > limit; }

    // Past `max_depth`: sets RecursionError and gives true.
    bool too_deep() const {
        if (!over(max_depth)) return false;
        PyErr_Format(PyExc_RecursionError, "the value nests deeper than %d levels", max_depth);
        return true;
    }

private:
    int& depth_;
};

}  // namespace tavox::py::schema::nesting
