#include "virtual_bus/ring.h"
#include "model/shared_lock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vbus {

namespace {

constexpr long ROOM_WAIT_NS = 50'000'000;

std::atomic_ref<std::uint32_t> at(std::uint32_t &word) { return std::atomic_ref<std::uint32_t>(word); }

long futex(std::uint32_t &word, int op, std::uint32_t value, long timeout_ns)
{
    const timespec t{timeout_ns / 1000000000L, timeout_ns % 1000000000L};
    const int saved = errno;
    const long rc = model::raw_syscall(SYS_futex, reinterpret_cast<long>(&word), op, static_cast<long>(value),
                                       reinterpret_cast<long>(timeout_ns ? &t : nullptr));
    errno = saved;
    return rc;
}

std::size_t rounded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

bool supervisor_gone(const Segment &s)
{
    const int saved = errno;
    const bool gone = kill(static_cast<pid_t>(s.supervisor), 0) == -1 && errno == ESRCH;
    errno = saved;
    return gone;
}

void wake_supervisor(Segment &s)
{
    if (at(s.consumer_waiting).load(std::memory_order_seq_cst) && at(s.consumer_waiting).exchange(0, std::memory_order_relaxed))
        ring_doorbell(s);
}

void publish(Segment &s, Ring &ring, std::uint32_t head)
{
    at(ring.head).store(head, std::memory_order_seq_cst);
    // One wake for each time the supervisor went to sleep: the first
    // publish past half full takes its flag.
    if (head - at(ring.tail).load(std::memory_order_relaxed) > RING_BYTES / 2)
        wake_supervisor(s);
}

// Room for `size` bytes at `cursor`: where they go, or null when they are
// dropped (counted).
std::uint8_t *reserve_in(Segment &s, Ring &ring, std::uint32_t &cursor, std::size_t size)
{
    if (at(ring.closed).load(std::memory_order_relaxed) || size > RING_BYTES / 2) {
        ++ring.dropped;
        return nullptr;
    }
    const std::uint32_t offset = cursor & (RING_BYTES - 1);
    // A record is never split at the ring's end: padding takes the rest.
    const std::size_t pad = offset + size > RING_BYTES ? RING_BYTES - offset : 0;
    for (;;) {
        const std::uint32_t tail = at(ring.tail).load(std::memory_order_acquire);
        if (RING_BYTES - (cursor - tail) >= pad + size)
            break;
        at(ring.producer_waiting).store(1, std::memory_order_seq_cst);
        wake_supervisor(s);
        // Woken when the supervisor took records, or when it closed the
        // ring: a writer holding the chip's lock must not keep the
        // supervisor, which takes that lock to close, waiting.
        const bool timed_out = futex(ring.tail, FUTEX_WAIT, tail, ROOM_WAIT_NS) == -1;
        if (at(ring.closed).load(std::memory_order_acquire) || (timed_out && supervisor_gone(s))) {
            ++ring.dropped;
            return nullptr;
        }
    }
    if (pad) {
        // The padding's head alone: as little as 8 bytes are left.
        auto *r = reinterpret_cast<Record *>(ring.bytes + offset);
        r->size = static_cast<std::uint32_t>(pad);
        r->kind = 0;
        cursor += static_cast<std::uint32_t>(pad);
    }
    std::uint8_t *p = ring.bytes + (cursor & (RING_BYTES - 1));
    cursor += static_cast<std::uint32_t>(size);
    return p;
}

// A transfer's record at `p`, `size` bytes.
void put_transfer(std::uint8_t *p, std::size_t size, std::int64_t when, int result, std::size_t wire,
                  const model::Message *m, std::size_t count)
{
    auto *r = reinterpret_cast<Record *>(p);
    *r = Record{.size = static_cast<std::uint32_t>(size), .kind = 'I', .result = static_cast<std::uint8_t>(result),
                .count = static_cast<std::uint16_t>(count), .wire = static_cast<std::uint32_t>(wire),
                .pid = 0, .at = when, .value = 0, .wall = 0};  // no system call a transfer for it
    auto *msg = reinterpret_cast<RecordMessage *>(p + sizeof(Record));
    std::uint8_t *bytes = p + sizeof(Record) + count * sizeof(RecordMessage);
    for (std::size_t i = 0; i < count; ++i) {
        msg[i] = {.address = m[i].address, .read = m[i].read, .reserved = 0,
                  .length = static_cast<std::uint32_t>(m[i].length)};
        std::memcpy(bytes, m[i].data, m[i].length);
        bytes += m[i].length;
    }
}

std::size_t transfer_size(const model::Message *m, std::size_t count)
{
    std::size_t data = 0;
    for (std::size_t i = 0; i < count; ++i)
        data += m[i].length;
    return rounded(sizeof(Record) + count * sizeof(RecordMessage) + data);
}

// A transaction the last holder stored and did not publish.
void publish_pending(Segment &s, model::StateFile &chip)
{
    if (s.run.pending && chip.generation() == s.run.pending_generation)
        publish(s, s.ring, s.run.pending_head);
    s.run.pending = 0;
}

}  // namespace

Transaction::Transaction(Segment &s, model::StateFile &chip, model::Bus &bus)
    : segment_(s), chip_(chip), bus_(bus), locked_(chip)
{
    if (locked_.holder_died())
        publish_pending(s, chip);
    s.run.pending = 0;
    chip_.sync(bus_);
    cursor_ = s.ring.head;
}

Transaction::~Transaction()
{
    if (stored_) {
        publish(segment_, segment_.ring, cursor_);
        segment_.run.pending = 0;
    }
}

std::uint8_t *Transaction::reserve(std::size_t size)
{
    if (!segment_.config.tracing)
        return nullptr;  // nobody takes them
    return reserve_in(segment_, segment_.ring, cursor_, size);
}

void Transaction::transfer(model::BusTime when, int result, std::size_t wire, const model::Message *m,
                           std::size_t count)
{
    const std::size_t size = transfer_size(m, count);
    if (std::uint8_t *p = reserve(size))
        put_transfer(p, size, when, result, wire, m, count);
}

void Transaction::event(char kind, model::BusTime when, std::int64_t value, std::int64_t wall)
{
    std::uint8_t *p = reserve(sizeof(Record));
    if (!p)
        return;
    *reinterpret_cast<Record *>(p) =
        Record{.size = sizeof(Record), .kind = static_cast<std::uint8_t>(kind), .result = 0, .count = 0, .wire = 0,
               .pid = static_cast<std::uint32_t>(getpid()), .at = when, .value = value, .wall = wall};
}

void Transaction::chips(model::BusTime when, const model::Bus &bus)
{
    const std::size_t size = rounded(sizeof(Record) + model::state_layout::chip_size());
    for (std::size_t i = 0; i < bus.chip_count(); ++i) {
        std::uint8_t *p = reserve(size);
        if (!p)
            return;
        *reinterpret_cast<Record *>(p) = Record{.size = static_cast<std::uint32_t>(size), .kind = 'C', .result = 0,
                                                .count = 0, .wire = 0, .pid = static_cast<std::uint32_t>(getpid()),
                                                .at = when, .value = static_cast<std::int64_t>(i), .wall = 0};
        model::encode_chip(bus.chip(i).image(), p + sizeof(Record));
    }
}

void Transaction::store()
{
    Run &run = segment_.run;
    run.pending_head = cursor_;
    run.pending_generation = chip_.generation() + 1;
    run.pending = 1;
    chip_.store(bus_);
    stored_ = true;
}

Recording::Recording(Segment &s) : segment_(s), nested_(model::holds_shared_lock(s.record_lock))
{
    if (!nested_)
        model::take_shared_lock(s.record_lock);
}

Recording::~Recording()
{
    if (!nested_)
        model::release_shared_lock(segment_.record_lock);
}

void Recording::transfer(std::int64_t when, int result, std::size_t wire, const model::Message *m, std::size_t count)
{
    Ring &ring = segment_.recording;
    std::uint32_t cursor = ring.head;
    const std::size_t size = transfer_size(m, count);
    if (std::uint8_t *p = reserve_in(segment_, ring, cursor, size)) {
        put_transfer(p, size, when, result, wire, m, count);
        publish(segment_, ring, cursor);
    }
}

namespace {
// A note's words, read and written as atomics: a close marks a note
// without the lock.
std::uint32_t word(const std::uint32_t &w) { return std::atomic_ref<const std::uint32_t>(w).load(std::memory_order_relaxed); }
void set(std::uint32_t &w, std::uint32_t v) { std::atomic_ref<std::uint32_t>(w).store(v, std::memory_order_relaxed); }
std::int32_t number(const std::int32_t &fd) { return std::atomic_ref<const std::int32_t>(fd).load(std::memory_order_relaxed); }
void fill(Note &n, std::uint32_t pid, int fd, std::uint32_t state)
{
    set(n.pid, 0);
    std::atomic_ref<std::int32_t>(n.fd).store(fd, std::memory_order_relaxed);
    set(n.state, state);
    set(n.closed, 0);
    std::atomic_ref<std::uint32_t>(n.pid).store(pid, std::memory_order_release);
}
}  // namespace

void Recording::note(std::uint32_t pid, int fd, std::uint32_t state)
{
    Note *free = nullptr, *closed = nullptr;
    for (Note &n : segment_.notes) {
        const std::uint32_t owner = word(n.pid);
        if (owner == pid && number(n.fd) == fd) {
            fill(n, pid, fd, state);
            return;
        }
        if (!free && owner == 0)
            free = &n;
        if (!closed && word(n.closed))
            closed = &n;
    }
    // A note of a process that has ended is free again; failing that, the
    // room of a closed one.
    if (!free)
        for (Note &n : segment_.notes)
            if (kill(static_cast<pid_t>(word(n.pid)), 0) == -1 && errno == ESRCH) {
                free = &n;
                break;
            }
    if (Note *room = free ? free : closed)
        fill(*room, pid, fd, state);
}

Note Recording::note_at(std::uint32_t i) const
{
    const Note &n = segment_.notes[i];
    const std::uint32_t pid = std::atomic_ref<const std::uint32_t>(n.pid).load(std::memory_order_acquire);
    return Note{.pid = pid, .fd = number(n.fd), .state = word(n.state), .closed = word(n.closed)};
}

void note_closed(Segment &s, std::uint32_t pid, int fd)
{
    for (Note &n : s.notes)
        if (std::atomic_ref<std::uint32_t>(n.pid).load(std::memory_order_acquire) == pid && number(n.fd) == fd)
            set(n.closed, 1);
}

std::uint32_t published(const Ring &r)
{
    return std::atomic_ref<const std::uint32_t>(r.head).load(std::memory_order_acquire);
}

void taken(Ring &r, std::uint32_t tail)
{
    at(r.tail).store(tail, std::memory_order_release);
    if (at(r.producer_waiting).exchange(0, std::memory_order_relaxed))
        futex(r.tail, FUTEX_WAKE, INT32_MAX, 0);
}

void ring_doorbell(Segment &s)
{
    at(s.doorbell).fetch_add(1, std::memory_order_release);
    futex(s.doorbell, FUTEX_WAKE, 1, 0);
}

void wait_for_records(Segment &s, long ns)
{
    // The flag is up before the rings are looked at, and a writer looks at
    // the flag after it publishes: a publish past half full either is seen
    // here or rings the doorbell, which ends the wait at once.
    const std::uint32_t bell = at(s.doorbell).load(std::memory_order_acquire);
    at(s.consumer_waiting).store(1, std::memory_order_seq_cst);
    for (const Ring *r : {&s.ring, &s.recording})
        if (published(*r) - r->tail > RING_BYTES / 2 ||
            std::atomic_ref<const std::uint32_t>(r->producer_waiting).load(std::memory_order_seq_cst)) {
            at(s.consumer_waiting).store(0, std::memory_order_relaxed);
            return;
        }
    futex(s.doorbell, FUTEX_WAIT, bell, ns);
    at(s.consumer_waiting).store(0, std::memory_order_relaxed);
}

void close_rings(Segment &s, model::StateFile *chip)
{
    // Closed first, and the writers waiting for room woken: one of them may
    // hold the chip's lock.
    for (Ring *r : {&s.ring, &s.recording}) {
        at(r->closed).store(1, std::memory_order_release);
        futex(r->tail, FUTEX_WAKE, INT32_MAX, 0);
    }
    if (!chip)
        return;
    {
        model::StateFile::Locked locked(*chip);
        publish_pending(s, *chip);
    }
    chip->seal();
}

}  // namespace vbus
