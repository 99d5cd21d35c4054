// A value a descriptor number, for any number a process can have: chunks
// made as numbers come into use (zero pages: every value 0 or null), set
// and read with atomics only, so that a signal handler may look at any
// time. A chunk stays mapped for good: a close in one thread never pulls a
// slot from under a call in another.
#pragma once

#include <atomic>

#include <sys/mman.h>

#include "interpose/libc.h"

namespace vpca {

template <typename T>
class DescriptorTable {
public:
    using Slot = std::atomic<T>;

    // `fd`'s slot; null for a negative number, or one whose chunk is not
    // made and `make` is false (its value is 0), or when it cannot be made.
    Slot *slot(int fd, bool make)
    {
        if (fd < 0)
            return nullptr;
        const unsigned n = static_cast<unsigned>(fd);
        std::atomic<Slot *> &chunk = chunks_[n / CHUNK];
        Slot *slots = chunk.load(std::memory_order_acquire);
        if (!slots && make) {
            void *m = libc::mmap(nullptr, CHUNK * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                 -1, 0);
            if (m == MAP_FAILED)
                return nullptr;
            Slot *fresh = static_cast<Slot *>(m);
            if (chunk.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel))
                slots = fresh;
            else
                munmap(m, CHUNK * sizeof(Slot));
        }
        return slots ? slots + n % CHUNK : nullptr;
    }

    // `fd` was given a value: the highest number ever given one rises to it.
    void in_use(int fd)
    {
        unsigned seen = highest_.load(std::memory_order_relaxed);
        while (seen < static_cast<unsigned>(fd) &&
               !highest_.compare_exchange_weak(seen, static_cast<unsigned>(fd))) {
        }
    }
    unsigned highest() const { return highest_.load(std::memory_order_relaxed); }

private:
    static constexpr unsigned CHUNK = 4096;
    static constexpr unsigned CHUNKS = 1u << 19;  // numbers below 2^31
    std::atomic<Slot *> chunks_[CHUNKS];
    std::atomic<unsigned> highest_{0};
};

}  // namespace vpca
