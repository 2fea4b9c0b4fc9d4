// A durable semaphore: leases on a fixed capacity of permits, granted first in
// line first, each with a token that rises with every grant, lapsing unless
// renewed.
#pragma once

#include <string>
#include <vector>

#include "collections/mod.hpp"

namespace tavox::py::collections::semaphore {

struct Lease {
    std::string lease_id;
    std::int64_t token = 0;
    std::int64_t count = 0;  // permits held
    double expires = 0;      // seconds since 1970
    bool operator==(const Lease&) const = default;
};

struct Pending {
    Target reply_to;
    std::optional<double> until;  // deadline of the wait; none: no deadline
    std::string lease_id;
    std::int64_t count = 0;
    double ttl = 0;  // seconds the lease lives once granted
    bool operator==(const Pending&) const = default;
};

struct State {
    std::int64_t capacity = 0;
    std::int64_t next_token = 1;
    std::vector<Lease> held;       // in grant order
    std::vector<Pending> pending;  // first in line first
    bool operator==(const State&) const = default;
};

State read(const Fields& state);
Fields saved(const State& state);

// A fresh lease id: 16 bytes of OpenSSL's secure random generator as 32
// lowercase hexadecimal digits, so that nobody can guess a lease they were
// not granted. None when the generator fails.
std::optional<std::string> named();

// ["Acquired", {"lease_id", "token"}]
Bytes acquired(const Lease& lease);

// Acquire {"n", "ttl", "lease_id"?, "wait"?}, Release {"lease_id"},
// Renew {"lease_id", "ttl"} and Get; timed. No message sets the capacity:
// it comes with the state a key is created with.
class Semaphore final : public Native {
public:
    std::string_view name() const override { return "Semaphore"; }
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
    bool timed() const override { return true; }
};

}  // namespace tavox::py::collections::semaphore
