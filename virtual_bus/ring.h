// The rings the processes of a command hand their events to the supervisor
// through: records of fixed-width fields, each 8-byte aligned. The chip's
// are written under the chip's lock (so in the bus's own time order) and
// published only once the chip has stored the transaction they belong to;
// the recorder's under the recording's own lock, held across the call it
// passes to the kernel, and published at once. A process
// killed anywhere leaves either the whole transaction, chip and records, or
// none of it: the next holder of the lock (or the supervisor at the end)
// finds a transaction stored but not published and publishes it.
//
// The writer makes no system call while there is room; the supervisor looks
// at the ring every few milliseconds and is woken only when it passes half
// full. A writer that finds no room waits for the supervisor, and drops its
// records (counted) once the supervisor is gone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/bus.h"
#include "model/state_file.h"
#include "virtual_bus/segment.h"

namespace vbus {

// A record's head. `kind` is the trace's letter of the event (I, C, S, D,
// M), 0 for the padding to the ring's end.
struct Record {
    std::uint32_t size;  // the whole record, a multiple of 8
    std::uint8_t kind;
    std::uint8_t result;  // a transfer's, as model::trace::Result
    std::uint16_t count;  // a transfer's messages
    std::uint32_t wire;   // a transfer's bytes on the wire
    std::uint32_t pid;    // the process it happened in (0 on a transfer's)
    std::int64_t at;      // bus time at its end
    std::int64_t value;   // D: the sleep's ns; S: 1 when it succeeded; M: transfers so far; C: the chip's place
    std::int64_t wall;    // M: wall time since the supervisor began
};
// Each of a transfer's messages after the head, then their bytes, in turn.
struct RecordMessage {
    std::uint8_t address;
    std::uint8_t read;
    std::uint16_t reserved;
    std::uint32_t length;
};
static_assert(sizeof(Record) == 40 && sizeof(RecordMessage) == 8);

// One transaction's records, under the chip's lock.
class Transaction {
public:
    Transaction(Segment &s, model::StateFile &chip, model::Bus &bus);
    ~Transaction();  // publishes what store() made whole
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    Run &run() { return segment_.run; }
    // Records, each written whole into the ring but not yet published.
    void transfer(model::BusTime at, int result, std::size_t wire, const model::Message *m, std::size_t count);
    void event(char kind, model::BusTime at, std::int64_t value, std::int64_t wall = 0);
    // Each chip as it was at the command's first event: a C record a
    // chip, its place on the bus the record's value.
    void chips(model::BusTime at, const model::Bus &bus);
    // The chip stored, and the records with it.
    void store();

private:
    std::uint8_t *reserve(std::size_t size);

    Segment &segment_;
    model::StateFile &chip_;
    model::Bus &bus_;
    model::StateFile::Locked locked_;
    std::uint32_t cursor_;
    bool stored_ = false;
};

// The recorder's hold on the recording ring and the notes, for one call it
// passes to the kernel and the transfer that call made. A hold taken
// inside another of the same thread (a signal handler's transfer that
// interrupted the program's) shares it: a record is placed when it is
// written, so the inner one's comes first, as its transfer did.
class Recording {
public:
    explicit Recording(Segment &s);
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // A transfer that ended `at` ns after the supervisor began, written
    // and published.
    void transfer(std::int64_t at, int result, std::size_t wire, const model::Message *m, std::size_t count);
    // What the open file of `fd` in process `pid` keeps.
    void note(std::uint32_t pid, int fd, std::uint32_t state);
    // Note i, for a process that looks for its inherited descriptors (its
    // words as atomics: a close marks a note without the lock).
    Note note_at(std::uint32_t i) const;

private:
    Segment &segment_;
    bool nested_;
};

// Process `pid` closed `fd`: its note (if any) says so. Without the lock,
// so that a close anywhere (a handler's, an atexit handler's while the
// process ends inside a hold) never waits.
void note_closed(Segment &s, std::uint32_t pid, int fd);

// The supervisor's side: calls `take` for each published record of `ring`
// (never a padding one), and frees the room. False when none was there.
template <typename Take>
bool drain(Ring &ring, Take take);

// Waits up to `ns` for a ring to pass half full (or for a writer that
// wants room, or the doorbell).
void wait_for_records(Segment &s, long ns);

// Wakes the supervisor's wait; from a signal handler too.
void ring_doorbell(Segment &s);

// After the command: writers from now on drop their records (counted in
// each ring's `dropped`), and a transaction a killed process stored but did
// not publish is published. `chip` is null on a real bus.
void close_rings(Segment &s, model::StateFile *chip);

// Internals of drain.
std::uint32_t published(const Ring &r);
void taken(Ring &r, std::uint32_t tail);

template <typename Take>
bool drain(Ring &ring, Take take)
{
    const std::uint32_t head = published(ring);
    std::uint32_t tail = ring.tail;
    if (tail == head)
        return false;
    while (tail != head) {
        const auto *r = reinterpret_cast<const Record *>(ring.bytes + (tail & (RING_BYTES - 1)));
        if (r->kind != 0)
            take(*r);
        tail += r->size;
    }
    taken(ring, tail);
    return true;
}

}  // namespace vbus
