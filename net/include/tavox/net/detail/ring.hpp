// A first-in first-out queue in one circular buffer that keeps its capacity
// when emptied: a channel's queue filled and drained over and over allocates
// only while it grows, where a deque takes and frees a chunk every few items.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace tavox::net::detail {

template <class T>
class Ring {
public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    Ring(Ring&& other) noexcept { swap(other); }
    Ring& operator=(Ring&& other) noexcept {
        Ring taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~Ring() { release(); }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    void push_back(T&& value) {
        if (size_ == capacity_) grow();
        std::construct_at(slots_ + ((head_ + size_) & (capacity_ - 1)), std::move(value));
        ++size_;
    }
    T& front() { return slots_[head_]; }
    void pop_front() {
        std::destroy_at(slots_ + head_);
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--size_ == 0) head_ = 0;
    }
    void clear() {
        while (size_ != 0) pop_front();
    }
    // Empties the ring and gives its buffer back.
    void release() {
        clear();
        if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
        slots_ = nullptr;
        capacity_ = 0;
    }
    void swap(Ring& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    // Doubles the buffer (a power of two, so that an index wraps with a
    // mask), moving the items to its start in order.
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
        T* slots = std::allocator<T>().allocate(capacity);
        for (std::size_t i = 0; i < size_; ++i) {
            T* from = slots_ + ((head_ + i) & (capacity_ - 1));
            std::construct_at(slots + i, std::move(*from));
            std::destroy_at(from);
        }
        if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tavox::net::detail
