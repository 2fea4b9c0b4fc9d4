// The date and time objects a schema reads into, and the arithmetic between
// them and the integers of their layouts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>

#include <nanobind/nanobind.h>

namespace tavox::py::schema::values {

namespace nb = nanobind;

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, int& y, int& m, int& d);

// Fetches the datetime module's C interface once.
void ensure_api();

struct Values {
    nb::object datetime, date, time, timedelta, Decimal, UUID, Mapping, timezone, epoch;

    // Each gives a new reference, or null with the Python exception set.
    PyObject* day(std::int64_t d) const;
    PyObject* zone(std::int32_t s) const;
    PyObject* clock(std::int64_t m, std::int32_t s) const;
    PyObject* moment(std::int64_t m, std::int32_t s) const;
    PyObject* duration(std::int64_t m) const;
    // 1 for a date that is not a datetime, 0 otherwise.
    int is_date(PyObject* v) const;

private:
    // Fixed-offset zones already made; bounded, since offsets come from peers.
    mutable std::unordered_map<std::int32_t, nb::object> zones_;
};

}  // namespace tavox::py::schema::values
