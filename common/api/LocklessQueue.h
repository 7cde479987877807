// LocklessQueue_SPSC: a fixed ring of slots handed from exactly one producer thread to exactly one
// consumer thread without a lock.
//
// The ring has N slots, allocated at construction, and two atomic 16-bit positions starting at 0.
// push() stores into the slot after the write position and then publishes it; pop() advances the
// read position and moves that slot out. The slot at the read position belongs to the consumer,
// so the queue holds at most N - 1 items, and slot 0 is first used after the first wrap. Values
// are moved in and out; a value left in the ring is destroyed with the queue.
//
// Threads: one reader and one writer (docs/architecture.md): one thread may push while one other
// thread pops; empty() and full() may be asked by either of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Kestrova {

template <typename T>
class LocklessQueue_SPSC {
  public:
    // Positions are 16-bit: at most 65535 slots.
    explicit LocklessQueue_SPSC(uint16_t slots)
        : size_(slots < 2 ? uint16_t(2) : slots), ring_(new T[size_]) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer only. False (and `value` left as it was) when the queue is full.
    bool push(T&& value) {
        const uint16_t write = write_.load(std::memory_order_relaxed);
        const uint16_t next = advance(write);
        if (next == read_.load(std::memory_order_seq_cst)) return false;
        ring_[next] = std::move(value);
        // seq_cst, so that a consumer about to sleep either sees this item or is seen waiting.
        write_.store(next, std::memory_order_seq_cst);
        return true;
    }

    // Consumer only. False when the queue is empty.
    bool pop(T& out) {
        const uint16_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_seq_cst)) return false;
        const uint16_t next = advance(read);
        out = std::move(ring_[next]);
        ring_[next] = T();
        read_.store(next, std::memory_order_seq_cst);
        return true;
    }

    bool empty() const {
        return read_.load(std::memory_order_seq_cst) == write_.load(std::memory_order_seq_cst);
    }
    bool full() const {
        return advance(write_.load(std::memory_order_seq_cst)) ==
               read_.load(std::memory_order_seq_cst);
    }
    // Items the queue can hold at once.
    size_t capacity() const { return size_t(size_) - 1; }

  private:
    uint16_t advance(uint16_t at) const { return at + 1 == size_ ? uint16_t(0) : uint16_t(at + 1); }

    const uint16_t size_;
    std::unique_ptr<T[]> ring_;
    std::atomic<uint16_t> write_{0};
    std::atomic<uint16_t> read_{0};
};

}  // namespace Kestrova
