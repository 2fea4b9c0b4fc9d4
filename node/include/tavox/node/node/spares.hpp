// Tables that take a node for every entry and free it soon after, without a
// call to malloc in a steady flow: freed blocks of one size are kept for reuse.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tavox::node::node {

// Freed blocks of one size kept for reuse, at most `kept` of them: a table
// that takes a node for every ask and frees it at the answer costs no call
// to malloc in a steady flow. Used by one task at a time.
class Spares {
public:
    static constexpr std::size_t kept = 1024;

    Spares() = default;
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;
    ~Spares() {
        for (void* p : free_) ::operator delete(p);
    }
    void* take(std::size_t bytes) {
        if (bytes == size_ && !free_.empty()) {
            void* p = free_.back();
            free_.pop_back();
            return p;
        }
        return ::operator new(bytes);
    }
    void give(void* p, std::size_t bytes) {
        if (size_ == 0) size_ = bytes;
        if (bytes == size_ && free_.size() < kept) {
            free_.push_back(p);
            return;
        }
        ::operator delete(p);
    }
    // Blocks kept now.
    std::size_t spare() const { return free_.size(); }

private:
    std::size_t size_ = 0;
    std::vector<void*> free_;
};

// Allocates single nodes from its `Spares`, arrays as usual. A copied table
// gets spares of its own.
template <class T>
struct Recycling {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    Recycling() : spares(std::make_shared<Spares>()) {}
    template <class U>
    Recycling(const Recycling<U>& other) : spares(other.spares) {}
    Recycling select_on_container_copy_construction() const { return {}; }

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (n == 1) return static_cast<T*>(spares->take(sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        if (n == 1) spares->give(p, sizeof(T));
        else std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const Recycling<U>& other) const {
        return spares == other.spares;
    }

    std::shared_ptr<Spares> spares;
};

}  // namespace tavox::node::node
