#include "model/state_file.h"
#include "model/shared_lock.h"
#include "model/number.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace model {

namespace {

const char MAGIC[16] = "pca9685-state";  // and three NULs


// Each field's bytes in the file: arrays byte by byte (a flag as 0 or 1),
// numbers little-endian at their own width.
template <typename T>
constexpr std::size_t size_of(const T &)
{
    return sizeof(T);
}
template <typename T, std::size_t N>
constexpr std::size_t size_of(const std::array<T, N> &)
{
    return N * sizeof(T);
}

constexpr std::size_t CHIP = [] {
    Pca9685::Image image;
    std::size_t n = 0;
    for_each_field(image, [&](const char *, const auto &field) { n += size_of(field); });
    return n;
}();
constexpr std::size_t BUS_FIELDS = [] {
    Bus::Image image;
    std::size_t n = 0;
    for_each_bus_field(image, [&](const char *, const auto &field) { n += size_of(field); });
    return n;
}();
constexpr std::size_t payload_bytes(std::size_t chips) { return BUS_FIELDS + chips * CHIP; }
constexpr std::size_t padded(std::size_t chips) { return (payload_bytes(chips) + 7) / 8 * 8; }
constexpr std::size_t slot_bytes(std::size_t chips) { return state_layout::SLOT_HEAD + padded(chips) + 8; }
constexpr std::size_t file_bytes(std::size_t chips) { return state_layout::SLOTS + 2 * slot_bytes(chips); }

void put_le(std::uint8_t *p, std::uint64_t v, std::size_t bytes)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, bytes);
    } else {
        for (std::size_t i = 0; i < bytes; ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint64_t get_le(const std::uint8_t *p, std::size_t bytes)
{
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, bytes);
    } else {
        for (std::size_t i = 0; i < bytes; ++i)
            v |= std::uint64_t{p[i]} << (8 * i);
    }
    return v;
}

// The payload, written from and read into the image field by field.
struct Encoder {
    std::uint8_t *p;
    template <typename T>
    void operator()(const char *, const T &v)
    {
        put_le(p, static_cast<std::uint64_t>(v), sizeof v);
        p += sizeof v;
    }
    template <std::size_t N>
    void operator()(const char *, const std::array<std::uint8_t, N> &a)
    {
        std::memcpy(p, a.data(), N);
        p += N;
    }
    template <std::size_t N>
    void operator()(const char *, const std::array<bool, N> &a)
    {
        for (bool b : a)
            *p++ = b ? 1 : 0;
    }
};

struct Decoder {
    const std::uint8_t *p;
    template <typename T>
    void operator()(const char *, T &v)
    {
        v = static_cast<T>(get_le(p, sizeof v));
        p += sizeof v;
    }
    template <std::size_t N>
    void operator()(const char *, std::array<std::uint8_t, N> &a)
    {
        std::memcpy(a.data(), p, N);
        p += N;
    }
    template <std::size_t N>
    void operator()(const char *name, std::array<bool, N> &a)
    {
        for (bool &b : a) {
            if (*p > 1)
                throw StateError(std::string("damaged: a ") + name + " flag is neither 0 nor 1");
            b = *p++ == 1;
        }
    }
};

// A slot's checksum: its generation and padded payload, 8 bytes at a time,
// summed twice (Fletcher's way: a changed word moves the first sum, and
// moved words the second). Never 0, which marks a slot not sealed.
std::uint64_t checksum(std::uint64_t generation, const std::uint8_t *payload, std::size_t chips)
{
    std::uint64_t a = 0x6a09e667f3bcc908ULL + generation, b = a;
    for (std::size_t i = 0; i < padded(chips); i += 8) {
        a += get_le(payload + i, 8);
        b += a;
    }
    const std::uint64_t sum = a ^ (b * 0x9e3779b97f4a7c15ULL);
    return sum ? sum : 1;
}

std::uint64_t *generation_word(std::uint8_t *slot) { return reinterpret_cast<std::uint64_t *>(slot); }
std::uint64_t generation_of(const std::uint8_t *slot)
{
    return __atomic_load_n(reinterpret_cast<const std::uint64_t *>(slot), __ATOMIC_ACQUIRE);
}

// The order a lock-free reader relies on: a slot's generation is 0 while
// it is written, and the payload is whole before the generation is set.
// (ThreadSanitizer takes no fences; its builds run on x86, whose stores and
// loads keep their order.)
void fence()
{
#ifndef __SANITIZE_THREAD__
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// A slot made from the bus, generation `generation`: every chip, or the
// chips in `chips` (the rest as the slot holds them already); sealed (with
// its checksum) or not (0 in its place: the shim's stores, which a process
// killed at any moment must leave whole without it, are sealed by the
// supervisor when its command ends). `changed` is what its transaction
// changed.
struct Written {
    std::uint64_t chips;  // those written
    std::uint64_t changed;
};
void put_slot(std::uint8_t *slot, const Bus &bus, std::uint64_t generation, Written w, bool sealed)
{
    const std::size_t n = bus.chip_count();
    __atomic_store_n(generation_word(slot), 0, __ATOMIC_RELAXED);
    fence();
    put_le(slot + 8, w.changed, 8);
    std::uint8_t *payload = slot + state_layout::SLOT_HEAD;
    std::memset(payload + payload_bytes(n), 0, padded(n) - payload_bytes(n));
    Bus::Image fields{.chips = {}, .now = bus.now(), .transfers = bus.transfers(), .failures = bus.failures()};
    for_each_bus_field(fields, Encoder{payload});
    for (std::uint64_t c = w.chips; c; c &= c - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctzll(c));
        if (i < n)
            encode_chip(bus.chip(i).state(), payload + BUS_FIELDS + i * CHIP);
    }
    put_le(payload + padded(n), sealed ? checksum(generation, payload, n) : 0, 8);
    fence();
    __atomic_store_n(generation_word(slot), generation, __ATOMIC_RELEASE);
}

std::uint64_t every_chip(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

Bus::Image get_slot(const std::uint8_t *slot, std::size_t n)
{
    const std::uint8_t *payload = slot + state_layout::SLOT_HEAD;
    const std::uint64_t sum = get_le(payload + padded(n), 8);
    if (sum != 0 && sum != checksum(get_le(slot, 8), payload, n))
        throw StateError("damaged: its checksum does not match");
    for (std::size_t i = payload_bytes(n); i < padded(n); ++i)
        if (payload[i] != 0)
            throw StateError("damaged: its padding is not zero");
    Bus::Image image;
    for_each_bus_field(image, Decoder{payload});
    image.chips.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        image.chips.push_back(decode_chip(payload + BUS_FIELDS + i * CHIP));
    if (image.now < 0)
        throw StateError("damaged: its times cannot be right");
    for (const Pca9685::Image &c : image.chips)
        if (c.woke_at < -1 || c.woke_at > image.now)
            throw StateError("damaged: its times cannot be right");
    return image;
}

std::uint32_t current_slot(const std::uint8_t *file)
{
    return __atomic_load_n(reinterpret_cast<const std::uint32_t *>(file + state_layout::CURRENT), __ATOMIC_ACQUIRE);
}

// The number of chips a file says it holds, at most 64; 0 when it does
// not say.
std::size_t chips_in(const std::uint8_t *file, std::size_t size)
{
    if (size < state_layout::SLOTS)
        return 0;
    const std::uint64_t n = get_le(file + state_layout::CHIPS, 4);
    return n >= 1 && n <= MAX_CHIPS ? n : 0;
}

const std::uint8_t *slot_at(const std::uint8_t *file, std::size_t chips, std::uint32_t n)
{
    return file + state_layout::SLOTS + n * slot_bytes(chips);
}
std::uint8_t *slot_at(std::uint8_t *file, std::size_t chips, std::uint32_t n)
{
    return file + state_layout::SLOTS + n * slot_bytes(chips);
}

// The header, and which slot is current: the number of chips.
std::size_t check_header(const std::uint8_t *bytes, std::size_t size)
{
    if (size < state_layout::SLOTS || std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0)
        throw StateError("not a virtual PCA9685 state file");
    const std::uint64_t version = get_le(bytes + 16, 4), bytes_of_payload = get_le(bytes + 20, 4);
    if (version != STATE_VERSION)
        throw StateError("from another version (" + std::to_string(version) + "; this one reads " +
                         std::to_string(STATE_VERSION) + ")");
    const std::size_t n = chips_in(bytes, size);
    if (!n)
        throw StateError("damaged: it holds " + std::to_string(get_le(bytes + state_layout::CHIPS, 4)) +
                         " chips, not 1 to 64");
    if (size != file_bytes(n))
        throw StateError("of the wrong size, " + std::to_string(size) + " bytes, not " +
                         std::to_string(file_bytes(n)) + " for " + std::to_string(n) + " chips");
    if (bytes_of_payload != payload_bytes(n))
        throw StateError("its payload size is " + std::to_string(bytes_of_payload) + ", not " +
                         std::to_string(payload_bytes(n)));
    if (get_le(bytes + state_layout::CURRENT, 4) > 1)
        throw StateError("damaged: its current slot is neither 0 nor 1");
    for (std::size_t i = 0; i < MAX_CHIPS; ++i) {
        const std::uint8_t a = bytes[state_layout::ADDRESSES + i];
        if (i < n ? (a < FIRST_CHIP_ADDRESS || a > LAST_CHIP_ADDRESS) : a != 0)
            throw StateError("damaged: its chips' addresses cannot be right");
    }
    return n;
}

std::vector<std::uint8_t> addresses_in(const std::uint8_t *file, std::size_t n)
{
    return {file + state_layout::ADDRESSES, file + state_layout::ADDRESSES + n};
}

std::string address_list(const std::vector<std::uint8_t> &addresses)
{
    std::string out;
    for (std::uint8_t a : addresses)
        out += (out.empty() ? "" : " ") + hex_of(a);
    return out;
}

std::string why(const std::string &path, const std::string &what) { return "state file " + path + ": " + what; }

}  // namespace

namespace state_layout {
std::size_t chip_size() { return CHIP; }
std::size_t payload_size(std::size_t chips) { return payload_bytes(chips); }
std::size_t slot_size(std::size_t chips) { return slot_bytes(chips); }
std::size_t file_size(std::size_t chips) { return file_bytes(chips); }
}  // namespace state_layout

std::vector<std::uint8_t> encode_state(const Bus &bus)
{
    const std::size_t n = bus.chip_count();
    std::vector<std::uint8_t> out(file_bytes(n), 0);
    std::memcpy(out.data(), MAGIC, sizeof MAGIC);
    put_le(out.data() + 16, STATE_VERSION, 4);
    put_le(out.data() + 20, payload_bytes(n), 4);
    put_le(out.data() + state_layout::CHIPS, n, 4);
    for (std::size_t i = 0; i < n; ++i)
        out[state_layout::ADDRESSES + i] = bus.spec(i).address;
    const Written all{every_chip(n), every_chip(n)};
    put_slot(slot_at(out.data(), n, 0), bus, 1, all, true);
    put_slot(slot_at(out.data(), n, 1), bus, 1, all, true);
    return out;
}

Decoded decode_state(const std::uint8_t *bytes, std::size_t size)
{
    const std::size_t n = check_header(bytes, size);
    return {get_slot(slot_at(bytes, n, current_slot(bytes)), n), addresses_in(bytes, n)};
}

void encode_chip(const Pca9685::Image &image, std::uint8_t *out)
{
    for_each_field(const_cast<Pca9685::Image &>(image), Encoder{out});
}

Pca9685::Image decode_chip(const std::uint8_t *in)
{
    Pca9685::Image image;
    for_each_field(image, Decoder{in});
    return image;
}

namespace {
std::uint32_t *lock_word(std::uint8_t *map) { return reinterpret_cast<std::uint32_t *>(map + state_layout::LOCK); }
}  // namespace

StateFile::Locked::Locked(StateFile &f) : file_(f), died_(take_shared_lock(lock_word(f.map_)))
{
    // The dead holder may have been halfway through writing the slot that
    // was not current: the current one is whole.
    if (died_)
        file_.seen_ = 0;
}
StateFile::Locked::~Locked() { release_shared_lock(lock_word(file_.map_)); }

StateFile::StateFile(const std::string &path, const Bus &power_on) : path_(path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd == -1)
        throw StateError(why(path, std::strerror(errno)));
    fd_ = fd;
    const auto refuse = [&](const std::string &what) {
        close(fd_);
        fd_ = -1;
        throw StateError(why(path, what));
    };
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        refuse("not a regular file");
    // The file's flock says who has it open: every command's supervisor
    // holds a shared lock while it runs; the first holds it exclusively
    // while it makes the file or clears its lock.
    const bool first = flock(fd_, LOCK_EX | LOCK_NB) == 0;
    if (!first)
        while (flock(fd_, LOCK_SH) == -1)
            if (errno != EINTR)
                refuse(std::string("cannot be locked: ") + std::strerror(errno));
    if (fstat(fd_, &st) != 0)
        refuse(std::strerror(errno));
    // Made now (empty): the bus at power-on, written whole at once.
    if (first && st.st_size == 0) {
        const std::vector<std::uint8_t> bytes = encode_state(power_on);
        if (pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            refuse(std::strerror(errno ? errno : ENOSPC));
    }
    try {
        map(fd_, first, path, &power_on);
    } catch (const StateError &e) {
        close(fd_);
        fd_ = -1;
        throw;
    }
    if (first)
        flock(fd_, LOCK_SH);  // others may come now
}

std::unique_ptr<StateFile> StateFile::anonymous(const Bus &power_on)
{
    std::unique_ptr<StateFile> f(new StateFile);
    f->path_ = "(the command's chips)";
    f->fd_ = memfd_create("pca9685-chip", MFD_CLOEXEC);
    if (f->fd_ == -1)
        throw StateError(std::string("the chips cannot be made: ") + std::strerror(errno));
    const std::vector<std::uint8_t> bytes = encode_state(power_on);
    if (pwrite(f->fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw StateError(std::string("the chips cannot be made: ") + std::strerror(errno ? errno : ENOSPC));
    f->map(f->fd_, true, f->path_, &power_on);
    return f;
}

std::unique_ptr<StateFile> StateFile::attach(const std::string &path, const std::string &shown_as)
{
    std::unique_ptr<StateFile> f(new StateFile);
    f->path_ = shown_as;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd == -1)
        throw StateError(why(shown_as, std::strerror(errno)));
    try {
        f->map(fd, false, shown_as, nullptr);
    } catch (const StateError &) {
        close(fd);
        throw;
    }
    close(fd);
    return f;
}

// Maps the whole file and checks it, and that it holds the chips of `bus`
// (when given); the first to open it clears its lock (whatever it held, a
// process killed holding it or a machine that stopped, is over).
void StateFile::map(int fd, bool first, const std::string &shown_as, const Bus *bus)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw StateError(why(shown_as, std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        throw StateError(why(shown_as, "not a regular file"));
    std::uint8_t head[state_layout::SLOTS];
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size < sizeof head || pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
        throw StateError(why(shown_as, "of the wrong size, " + std::to_string(st.st_size) + " bytes"));
    try {
        chips_ = check_header(head, size);
    } catch (const StateError &e) {
        throw StateError(why(shown_as, e.what()));
    }
    if (bus) {
        std::vector<std::uint8_t> wanted;
        for (std::size_t i = 0; i < bus->chip_count(); ++i)
            wanted.push_back(bus->spec(i).address);
        if (addresses_in(head, chips_) != wanted)
            throw StateError(why(shown_as, "holds the chips of another bus (at " +
                                               address_list(addresses_in(head, chips_)) + "; this bus has " +
                                               address_list(wanted) + ")"));
    }
    size_ = size;
    void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        throw StateError(why(shown_as, std::strerror(errno)));
    map_ = static_cast<std::uint8_t *>(m);
    try {
        check_header(map_, size_);
        if (first)
            std::memset(map_ + state_layout::LOCK, 0, state_layout::LOCK_SIZE);
        Locked locked(*this);
        get_slot(slot_at(map_, chips_, current_slot(map_)), chips_);
    } catch (const StateError &e) {
        munmap(map_, size_);
        map_ = nullptr;
        throw StateError(why(shown_as, e.what()));
    }
}

StateFile::~StateFile()
{
    if (map_)
        munmap(map_, size_);
    if (fd_ != -1)
        close(fd_);
}

void StateFile::sync(Bus &bus)
{
    const std::uint8_t *slot = slot_at(map_, chips_, current_slot(map_));
    const std::uint64_t generation = generation_of(slot);
    if (generation == seen_ && seen_ != 0)
        return;
    try {
        bus.restore(get_slot(slot, chips_));
    } catch (const StateError &e) {
        throw StateError(why(path_, e.what()));
    }
    seen_ = generation;
}

std::uint64_t StateFile::generation() const
{
    return generation_of(static_cast<const std::uint8_t *>(slot_at(map_, chips_, current_slot(map_))));
}

void StateFile::store(Bus &bus)
{
    const std::uint32_t current = current_slot(map_);
    const std::uint8_t *now = slot_at(map_, chips_, current);
    std::uint8_t *other = slot_at(map_, chips_, 1 - current);
    const std::uint64_t generation = generation_of(now) + 1;
    const std::uint64_t changed = bus.take_reached();
    // The other slot is a transaction behind the current one: it wants
    // what that transaction changed, and what this one did.
    Written w{every_chip(chips_), changed};
    if (stored_ && generation_of(other) + 2 == generation)
        w.chips = changed | get_le(now + 8, 8);
    put_slot(other, bus, generation, w, false);
    __atomic_store_n(reinterpret_cast<std::uint32_t *>(map_ + state_layout::CURRENT), 1 - current, __ATOMIC_RELEASE);
    seen_ = generation;
    stored_ = true;
}

Bus::Image StateFile::snapshot() const
{
    const std::size_t bytes = slot_bytes(chips_);
    std::vector<std::uint8_t> copy(bytes);
    for (;;) {
        const std::uint32_t current = current_slot(map_);
        const std::uint8_t *slot = slot_at(map_, chips_, current);
        const std::uint64_t before = generation_of(slot);
        if (before == 0)
            continue;  // being written: the writer came round to it
        std::memcpy(copy.data(), slot, bytes);
        fence();
        // A writer that came round to this slot while it was copied has
        // changed its generation, or moved the current slot on.
        if (generation_of(slot) != before || current_slot(map_) != current)
            continue;
        try {
            return get_slot(copy.data(), chips_);
        } catch (const StateError &) {
        }
    }
}

void StateFile::seal()
{
    Locked locked(*this);
    std::uint8_t *slot = slot_at(map_, chips_, current_slot(map_));
    std::uint8_t *payload = slot + state_layout::SLOT_HEAD;
    put_le(payload + padded(chips_), checksum(get_le(slot, 8), payload, chips_), 8);
}

}  // namespace model
