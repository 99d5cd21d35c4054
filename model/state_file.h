// The chip kept in a file (VPCA9685_STATE): its registers and the bus clock,
// shared by every process that names the file, one transaction at a time
// under a lock, and by later runs. A file that is not one, of the wrong
// size, from another version or damaged is refused whole, never half-read.
//
// Layout, little-endian: "pca9685-state\0\0\0" (16 bytes), version (u32),
// payload size (u32), payload, FNV-1a 64 of the payload (u64). Payload: the
// bus image's fields in for_each_field's order, each little-endian at its
// own width (the 256 registers, 16 written flags, woke_at i64, pointer u8,
// ignored writes u64, bus time i64, transfers u64, failures u64).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/bus.h"

namespace model {

struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr std::uint32_t STATE_VERSION = 2;  // 2: the PWM registers loaded with OCH set

std::vector<std::uint8_t> encode_state(const Bus::Image &image);
// Throws StateError, saying what is wrong.
Bus::Image decode_state(const std::uint8_t *bytes, std::size_t size);

class StateFile {
public:
    // Opens the file, made in the power-on state when missing; throws
    // StateError when it cannot be used.
    StateFile(const std::string &path, const Bus::Image &power_on);
    ~StateFile();
    StateFile(const StateFile &) = delete;
    StateFile &operator=(const StateFile &) = delete;

    // Under the file's lock: `bus` loaded from it, `f` run, `bus` stored.
    template <typename F>
    auto with(Bus &bus, F f)
    {
        Locked locked(*this);
        bus.restore(load());
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            store(bus.image());
        } else {
            auto result = f();
            store(bus.image());
            return result;
        }
    }

private:
    struct Locked {
        explicit Locked(StateFile &f);
        ~Locked();
        StateFile &file;
    };
    Bus::Image load();
    void store(const Bus::Image &image);

    std::string path_;
    int fd_ = -1;
};

}  // namespace model
