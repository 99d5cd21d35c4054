// The chip kept in a file (VPCA9685_STATE): its registers and the bus clock,
// shared by every process that names the file, one transaction at a time,
// and by later runs. A file that is not one, of the wrong size, from another
// version or damaged is refused whole, never half-read.
//
// The file is mapped shared, and a transaction takes the lock kept in it
// (model/shared_lock.h): an uncontended transaction makes no system call.
// The supervisor holds the file open for its command and each process of
// the command maps it through the supervisor's descriptor, holding none of
// its own. The chip is kept twice, in two slots; a transaction writes its result into the slot
// that is not current and then makes it current, so a process killed at any
// moment leaves the last whole transaction current and its own half-done
// update in the other slot, where nothing reads it. The lock is robust: the
// next process to take it after a holder died learns so and goes on from
// the current slot. A reader that takes no lock (the live view) copies the
// current slot and checks it whole.
//
// Layout, little-endian: "pca9685-state\0\0\0" (16 bytes), version (u32),
// payload size (u32), the current slot (u32, 0 or 1), 0 (u32); the lock (a
// u32 in 64 bytes, cleared by the first command to open the file, not part
// of the chip); then two slots, each a generation (u64, counting the
// transactions stored; 0 while the slot is written), the payload padded
// with zeros to a multiple of 8 bytes, and a checksum (u64) of the
// generation and the padded payload, taken 8 bytes at a time, written when
// the command ends (0 until then: a slot not sealed is read unchecked).
// Payload: the bus image's fields in for_each_field's order, each
// little-endian at its own width (the 256 registers, 16 written flags,
// woke_at i64, pointer u8, ignored writes u64, 17 staged masks, 68 staged
// values, bus time i64, transfers u64, failures u64).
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
// written when its command ends (0 until then).
constexpr std::uint32_t STATE_VERSION = 5;

// Where things are in the file.
namespace state_layout {
constexpr std::size_t CURRENT = 24;  // the current slot
constexpr std::size_t LOCK = 32, LOCK_SIZE = 64;
constexpr std::size_t SLOTS = LOCK + LOCK_SIZE;
std::size_t payload_size();
std::size_t slot_size();  // generation, padded payload, checksum
std::size_t file_size();
}  // namespace state_layout

// A whole file holding `image` (both slots alike, slot 0 current).
std::vector<std::uint8_t> encode_state(const Bus::Image &image);
// The chip in a whole file's current slot. Throws StateError, saying what
// is wrong.
Bus::Image decode_state(const std::uint8_t *bytes, std::size_t size);

// The bus image as a slot's payload holds it: payload_size() bytes.
void encode_payload(const Bus::Image &image, std::uint8_t *out);
Bus::Image decode_payload(const std::uint8_t *in);  // throws StateError

class StateFile {
public:
    // Opens and maps the file, made in the power-on state when missing, and
    // holds it open; throws StateError when it cannot be used. The first to
    // open it (no one else holds it: its flock says so) clears its lock.
    StateFile(const std::string &path, const Bus::Image &power_on);
    // A chip of its own in memory, at power-on, held the same way.
    static std::unique_ptr<StateFile> anonymous(const Bus::Image &power_on);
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
    void store(const Bus::Image &image);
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
            store(bus.image());
        } else {
            auto result = f();
            store(bus.image());
            return result;
        }
    }

    // The chip as last stored, without the lock: copied until a whole slot
    // was read.
    Bus::Image snapshot() const;

    // The current slot's checksum written, under the lock: what a command
    // leaves when it ends, so that a later one finds damage.
    void seal();

private:
    StateFile() = default;
    void map(int fd, bool first, const std::string &shown_as);

    std::string path_;
    int fd_ = -1;
    std::uint8_t *map_ = nullptr;
    std::uint64_t seen_ = 0;  // the generation `bus` holds; 0: none yet
};

}  // namespace model
