#include "schema/values.hpp"

#include <datetime.h>

namespace tavox::py::schema::values {

namespace {

constexpr std::int64_t day_us = 86'400'000'000;
// 0001-01-01T00:00 and 9999-12-31T23:59:59.999999, in microseconds from the epoch.
constexpr std::int64_t min_us = -62'135'596'800'000'000;
constexpr std::int64_t max_us = 253'402'300'799'999'999;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(std::int64_t(yoe) + era * 400 + (m <= 2));
}

void ensure_api() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
}

PyObject* Values::day(std::int64_t d) const {
    ensure_api();
    if (d >= -719162 && d <= 2932896 && date.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType)) {
        int y, m, dd;
        civil_from_days(d, y, m, dd);
        return PyDateTimeAPI->Date_FromDate(y, m, dd, PyDateTimeAPI->DateType);
    }
    // Out of range: Python says why.
    std::int64_t ordinal = d > INT64_MAX - 719163 ? INT64_MAX : d + 719163;
    return PyObject_CallMethod(date.ptr(), "fromordinal", "L", (long long)ordinal);
}

PyObject* Values::zone(std::int32_t s) const {
    if (auto it = zones_.find(s); it != zones_.end()) return Py_NewRef(it->second.ptr());
    PyObject* delta = PyObject_CallFunction(timedelta.ptr(), "ii", 0, int(s));
    if (!delta) return nullptr;
    PyObject* tz = PyObject_CallOneArg(timezone.ptr(), delta);
    Py_DECREF(delta);
    if (tz && zones_.size() < 64) zones_.emplace(s, nb::borrow(tz));
    return tz;
}

PyObject* Values::moment(std::int64_t m, std::int32_t s) const {
    ensure_api();
    PyObject* tz = zone(s);
    if (!tz) return nullptr;
    // Both instants stay far inside 64 bits once the first is in range.
    bool fits = m >= min_us && m <= max_us;
    std::int64_t local = fits ? m + std::int64_t(s) * 1'000'000 : 0;
    if (fits && local >= min_us && local <= max_us &&
        datetime.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)) {
        std::int64_t days = floor_div(local, day_us);
        std::int64_t rest = local - days * day_us;
        int y, mo, d;
        civil_from_days(days, y, mo, d);
        std::int64_t secs = rest / 1'000'000;
        PyObject* out = PyDateTimeAPI->DateTime_FromDateAndTime(
            y, mo, d, int(secs / 3600), int(secs / 60 % 60), int(secs % 60), int(rest % 1'000'000), tz,
            PyDateTimeAPI->DateTimeType);
        Py_DECREF(tz);
        return out;
    }
    // The epoch plus the duration, shown in the zone: Python refuses what is out of range.
    PyObject* delta = duration(m);
    PyObject* sum = delta ? PyNumber_Add(epoch.ptr(), delta) : nullptr;
    Py_XDECREF(delta);
    PyObject* out = sum ? PyObject_CallMethod(sum, "astimezone", "O", tz) : nullptr;
    Py_XDECREF(sum);
    Py_DECREF(tz);
    return out;
}

PyObject* Values::clock(std::int64_t m, std::int32_t s) const {
    ensure_api();
    PyObject* tz = zone(s);
    if (!tz) return nullptr;
    std::int64_t q = floor_div(m, 1'000'000);
    std::int64_t r = m - q * 1'000'000;
    PyObject* out;
    if (m >= 0 && m < day_us && time.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->TimeType)) {
        out = PyDateTimeAPI->Time_FromTime(int(q / 3600), int(q / 60 % 60), int(q % 60), int(r), tz,
                                           PyDateTimeAPI->TimeType);
    } else {
        PyObject* args = Py_BuildValue("(LLLL)", (long long)(q / 3600), (long long)(q / 60 % 60),
                                       (long long)(q % 60), (long long)r);
        PyObject* kwargs = args ? Py_BuildValue("{s:O}", "tzinfo", tz) : nullptr;
        out = kwargs ? PyObject_Call(time.ptr(), args, kwargs) : nullptr;
        Py_XDECREF(args);
        Py_XDECREF(kwargs);
    }
    Py_DECREF(tz);
    return out;
}

PyObject* Values::duration(std::int64_t m) const {
    ensure_api();
    if (timedelta.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType)) {
        std::int64_t days = floor_div(m, day_us);
        std::int64_t rest = m - days * day_us;
        return PyDateTimeAPI->Delta_FromDelta(int(days), int(rest / 1'000'000), int(rest % 1'000'000), 1,
                                              PyDateTimeAPI->DeltaType);
    }
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = Py_BuildValue("{s:L}", "microseconds", (long long)m);
    PyObject* out = kwargs ? PyObject_Call(timedelta.ptr(), args, kwargs) : nullptr;
    Py_DECREF(args);
    Py_XDECREF(kwargs);
    return out;
}

int Values::is_date(PyObject* v) const {
    ensure_api();
    return PyDate_Check(v) && !PyDateTime_Check(v);
}

}  // namespace tavox::py::schema::values
