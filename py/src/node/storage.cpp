/*
 * Runs load, save and drop against a Python store and turns what comes back into an `Answer`.
 * `perform` calls the store's method, bounds it with a time limit and hands the outcome to `done`:
 * through `record` for a load, as an empty answer for a finished save or drop, or as the error
 * text of `described`. The text of a store's exception passes through `masked`, which replaces the
 * passwords it recognises in URLs and in name=value pairs.
 */
#include "node/storage.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "callback.hpp"

namespace tavox::py::node::storage {

namespace {

nb::bytes bytes_of(core::bytes::ByteView b) { return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

nb::object version_of(const core::store::Stamp& stamp) {
    auto v = core::store::version(stamp);
    // The bytes object takes its own copy, since `v` ends with this call.
    return bytes_of(core::bytes::ByteView(v.data(), v.size()));
}

// str() of a value, or its type's name when that raises.
std::string shown(nb::handle value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) {
        PyErr_Clear();
        return fmt::format("a {} object", Py_TYPE(value.ptr())->tp_name);
    }
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s, &n);
    std::string out = text ? std::string(text, std::size_t(n)) : std::string();
    if (!text) PyErr_Clear();
    Py_DECREF(s);
    return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of a URL's authority: its path, query or fragment, a blank or a quote.
std::size_t authority_end(const std::string& text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && !std::strchr("/?#\"' \t\r\n<>", text[i])) ++i;
    return i;
}

void mask_urls(std::string& text) {
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        std::size_t start = at + 3, end = authority_end(text, start);
        // The last @ of the authority is taken, so a password that itself holds an @ is covered
        // whole.
        std::size_t sign = text.rfind('@', end == 0 ? 0 : end - 1);
        if (sign == std::string::npos || sign < start || sign >= end) continue;
        std::size_t colon = text.find(':', start);
        // No colon before the @ means a user name alone, and an empty password leaves nothing to
        // replace.
        if (colon == std::string::npos || colon >= sign || colon + 1 == sign) continue;
        text.replace(colon + 1, sign - colon - 1, "***");
    }
}

// In `PWD=ab;x` the name is found at 0 and its value spans 4 to 6, which gives `PWD=***;x`.
void mask_pairs(std::string& text) {
    static const char* const names[] = {"password", "passwd", "pwd"};
    // Names are searched in a lower-case copy, whose byte offsets are the same as those of the
    // text.
    std::string lower(text.size(), '\0');
    std::transform(text.begin(), text.end(), lower.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    for (const char* name : names) {
        std::string needle = std::string(name) + "=";
        for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
            if (at > 0 && word_char(lower[at - 1])) continue;
            std::size_t start = at + needle.size(), end = start;
            if (end < text.size() && (text[end] == '\'' || text[end] == '"')) {
                char quote = text[end];
                end = text.find(quote, end + 1);
                // A quoted value goes together with its quotes; if the closing one is missing, the
                // rest of the text goes too.
                end = end == std::string::npos ? text.size() : end + 1;
            } else {
                while (end < text.size() && !std::strchr(" \t\r\n;&,)]}'\"", text[end])) ++end;
            }
            if (end == start) continue;
            text.replace(start, end - start, "***");
            // The copy gets the same replacement, or its offsets would no longer fit the text once
            // a value is not three bytes long.
            lower.replace(start, end - start, "***");
        }
    }
}

}  // namespace

core::durability::Instant instant(double seconds) {
    return core::durability::Instant(
        std::chrono::duration_cast<core::durability::Instant::duration>(std::chrono::duration<double>(seconds)));
}

std::string masked(std::string text) {
    mask_urls(text);
    mask_pairs(text);
    return text;
}

// Gives a text even for an exception that cannot be read: the name then stays "an exception" and
// the text after the colon is empty.
std::string described(nb::handle exception, double limit) {
    // A TimeoutError is told as the store not answering within the limit, whether `wait_for` or
    // the store itself raised it.
    if (PyObject_IsInstance(exception.ptr(), PyExc_TimeoutError) == 1)
        return core::store::unanswered(limit);
    // An instance check that fails leaves a Python error set, and the calls below must start
    // without one.
    PyErr_Clear();
    std::string name = "an exception";
    if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), "__name__")) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(n) ? PyUnicode_AsUTF8AndSize(n, &size) : nullptr;
        if (text) name.assign(text, std::size_t(size));
        Py_DECREF(n);
    }
    PyErr_Clear();
    std::string text;
    if (PyObject* s = PyObject_Str(exception.ptr())) {
        Py_ssize_t size = 0;
        if (const char* t = PyUnicode_AsUTF8AndSize(s, &size)) text.assign(t, std::size_t(size));
        Py_DECREF(s);
    }
    PyErr_Clear();
    // A store's error may name its connection, password and all: the text
    // reaches observers and logs, so the password is left out.
    return masked(fmt::format("{}: {}", name, text));
}

// Keeps three outcomes apart: None is no record, a version paired with None is a record without
// state, and a value of another shape is an error.
Answer record(nb::handle value) {
    if (value.is_none()) return std::optional<Stored>();
    PyObject* v = value.ptr();
    bool pair = PyTuple_Check(v) && PyTuple_GET_SIZE(v) == 2 && PyBytes_Check(PyTuple_GET_ITEM(v, 0)) &&
                (PyTuple_GET_ITEM(v, 1) == Py_None || PyBytes_Check(PyTuple_GET_ITEM(v, 1)));
    if (!pair)
        return std::unexpected(fmt::format(
            "load answered {}, which is neither None nor a (version: bytes, state: bytes | None) pair", shown(value)));
    auto view = [](PyObject* b) {
        // The view points into the bytes object, which the tuple keeps alive while `Stored::read`
        // runs.
        return core::bytes::ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)), std::size_t(PyBytes_GET_SIZE(b)));
    };
    PyObject* state = PyTuple_GET_ITEM(v, 1);
    auto stored = Stored::read(view(PyTuple_GET_ITEM(v, 0)),
                               state == Py_None ? std::nullopt : std::optional<core::bytes::ByteView>(view(state)));
    if (!stored)
        return std::unexpected(
            fmt::format("load answered a record this version of tavox cannot read: {}", stored.error().text()));
    return std::optional<Stored>(std::move(*stored));
}

nb::object perform(nb::handle store, const std::string& actor, const std::string& key, double limit,
                   const Storage& operation, Completion done) {
    // Noted now, because the callback runs later, when the caller's `operation` may be gone.
    bool load = std::holds_alternative<Storage::Load>(operation);
    nb::object call;
    std::optional<nb::python_error> failed;
    try {
        std::visit(
            [&](const auto& op) {
                using T = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<T, Storage::Load>) {
                    call = store.attr("load")(actor, key);
                } else if constexpr (std::is_same_v<T, Storage::Save>) {
                    auto state = op.stored.state();
                    call = store.attr("save")(actor, key, version_of(op.stored.stamp),
                                              state ? nb::object(bytes_of(*state)) : nb::none());
                } else {
                    call = store.attr("drop")(actor, key, version_of(op.stamp));
                }
            },
            static_cast<const Storage::variant&>(operation));
    } catch (nb::python_error& e) {
        // Kept and answered below, so a store that raises at once is reported in the same words as
        // one that fails while awaited.
        failed.emplace(std::move(e));
    }
    nb::module_ asyncio = nb::module_::import_("asyncio");
    nb::object future;
    if (!failed) {
        try {
            // `wait_for` cancels the store's call once `limit` seconds have passed and raises
            // TimeoutError.
            future = asyncio.attr("ensure_future")(asyncio.attr("wait_for")(call, limit));
        } catch (nb::python_error& e) {
            failed.emplace(std::move(e));
        }
    }
    if (failed) {
        // On this path `done` runs before `perform` returns, and None comes back in place of a
        // future; a caller must be ready for both.
        done(std::unexpected(described(failed->value(), limit)));
        return nb::none();
    }
    callback::when_done(future, [done = std::move(done), limit, load](nb::handle finished) mutable {
        Answer outcome;
        try {
            // `result()` raises the store's exception, or CancelledError for a cancelled call;
            // either one ends as error text.
            nb::object value = finished.attr("result")();
            // What a save or drop returned is ignored: finishing without an exception is its
            // success.
            outcome = load ? record(value) : Answer(std::optional<Stored>());
        } catch (nb::python_error& e) {
            outcome = std::unexpected(described(e.value(), limit));
        }
        done(std::move(outcome));
    });
    return future;
}

}  // namespace tavox::py::node::storage
