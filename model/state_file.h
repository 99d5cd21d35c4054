// The chips of a bus kept in a file (VPCA9685_STATE): their registers and
// the bus clock, shared by every process that names the file, one
// transaction at a time, and by later runs. A file that is not one, of the
// wrong size, from another version, of another bus or damaged is refused
// whole, never half-read.
//
// The file is mapped shared, and a transaction takes the lock kept in it
// (model/shared_lock.h): an uncontended transaction makes no system call.
// The supervisor holds the file open for its command and each process of
// the command maps it through the supervisor's descriptor, holding none of
// its own. The bus is kept twice, in two slots; a transaction writes its result into the slot
// that is not current and then makes it current, so a process killed at any
// moment leaves the last whole transaction current and its own half-done
// update in the other slot, where nothing reads it. The lock is robust: the
// next process to take it after a holder died learns so and goes on from
// the current slot. A reader that takes no lock (the live view) copies the
// current slot and checks it whole.
//
// A transaction writes only the chips that changed since the other slot
// was written: those it reached, and those the transaction before it
// reached (each slot says which), so its cost does not grow with the chips
// on the bus. Where the other slot is not the generation before the
// current one (its writer was killed), or this process has not written the
// file before, it writes every chip.
//
// Layout, little-endian: "pca9685-state\0\0\0" (16 bytes), version (u32),
// payload size (u32), the current slot (u32, 0 or 1), the number of chips
// (u32, 1 to 64); the lock (a u32 in 64 bytes, cleared by the first
// command to open the file, not part of the chips); each chip's address
// (64 bytes, 0 past the last chip); then two slots, each a generation (u64,
// counting the transactions stored; 0 while the slot is written), the chips
// its transaction changed (u64, a mask of their places), the payload padded
// with zeros to a multiple of 8 bytes, and a checksum (u64) of the
// generation and the padded payload, taken 8 bytes at a time, written when
// the command ends (0 until then: a slot not sealed is read unchecked).
// Payload: bus time i64, transfers u64, failures u64, then each chip's
// image's fields in for_each_field's order, each little-endian at its own
// width (the 256 registers, 16 written flags, woke_at i64, pointer u8,
// ignored writes u64, 17 staged masks, 68 staged values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/bus.h"

namespace model {

struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 2: the PWM registers loaded with OCH set; 3: mapped, with two slots; 4: a
// lock of the same bytes on every architecture; 5: a slot's checksum
// written when its command ends (0 until then); 6: the chips of a bus.
constexpr std::uint32_t STATE_VERSION = 6;

// Where things are in the file.
namespace state_layout {
constexpr std::size_t CURRENT = 24;  // the current slot
constexpr std::size_t CHIPS = 28;    // how many
constexpr std::size_t LOCK = 32, LOCK_SIZE = 64;
constexpr std::size_t ADDRESSES = LOCK + LOCK_SIZE;
constexpr std::size_t SLOTS = ADDRESSES + 64;
constexpr std::size_t SLOT_HEAD = 16;  // generation, chips changed
std::size_t chip_size();               // a chip's image
std::size_t payload_size(std::size_t chips);
std::size_t slot_size(std::size_t chips);  // head, padded payload, checksum
std::size_t file_size(std::size_t chips);
}  // namespace state_layout

// A whole file holding the bus `bus` is at (both slots alike, slot 0
// current).
std::vector<std::uint8_t> encode_state(const Bus &bus);
// The bus in a whole file's current slot, and its chips' addresses.
// Throws StateError, saying what is wrong.
struct Decoded {
    Bus::Image image;
    std::vector<std::uint8_t> addresses;
};
Decoded decode_state(const std::uint8_t *bytes, std::size_t size);

// One chip's image as a slot's payload holds it: chip_size() bytes.
void encode_chip(const Pca9685::Image &image, std::uint8_t *out);
Pca9685::Image decode_chip(const std::uint8_t *in);  // throws StateError

class StateFile {
public:
    // Opens and maps the file, made in the power-on state `power_on` is in
    // when missing, and holds it open; throws StateError when it cannot be
    // used (a file of another bus's chips among the reasons). The first to
    // open it (no one else holds it: its flock says so) clears its lock.
    StateFile(const std::string &path, const Bus &power_on);
    // A bus of its own in memory, at power-on, held the same way.
    static std::unique_ptr<StateFile> anonymous(const Bus &power_on);
    // Maps a file another process holds open (by the name /proc gives its
    // descriptor) and closes its own descriptor at once.
    static std::unique_ptr<StateFile> attach(const std::string &path, const std::string &shown_as);
    ~StateFile();
    StateFile(const StateFile &) = delete;
    StateFile &operator=(const StateFile &) = delete;

    // The descriptor a holder keeps; -1 for an attached map.
    int fd() const { return fd_; }

    // The lock held: `bus` brought up to the file's chip with sync() and
    // stored with store(). `holder_died`: the last holder was killed holding
    // it, and whatever it had not stored is lost.
    class Locked {
    public:
        explicit Locked(StateFile &f);
        ~Locked();
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;
        bool holder_died() const { return died_; }

    private:
        StateFile &file_;
        bool died_;
    };
    void sync(Bus &bus);
    // The bus stored: what its transfers reached since the last store,
    // and the bus's own fields.
    void store(Bus &bus);
    // The current slot's generation; the next store() makes one more.
    std::uint64_t generation() const;

    // Under the lock: `bus` brought up to the file's chip, `f` run, `bus`
    // stored.
    template <typename F>
    auto with(Bus &bus, F f)
    {
        Locked locked(*this);
        sync(bus);
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            store(bus);
        } else {
            auto result = f();
            store(bus);
            return result;
        }
    }

    // The bus as last stored, without the lock: copied until a whole slot
    // was read.
    Bus::Image snapshot() const;

    // The current slot's checksum written, under the lock: what a command
    // leaves when it ends, so that a later one finds damage.
    void seal();

private:
    StateFile() = default;
    void map(int fd, bool first, const std::string &shown_as, const Bus *bus);

    std::string path_;
    int fd_ = -1;
    std::uint8_t *map_ = nullptr;
    std::size_t chips_ = 0, size_ = 0;
    std::uint64_t seen_ = 0;  // the generation `bus` holds; 0: none yet
    bool stored_ = false;     // this process has written a slot whole
};

}  // namespace model
