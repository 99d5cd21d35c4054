#include "model/state_file.h"
#include "model/shared_lock.h"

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

constexpr std::size_t PAYLOAD = [] {
    Bus::Image image;
    std::size_t n = 0;
    for_each_field(image, [&](const char *, const auto &field) { n += size_of(field); });
    return n;
}();
constexpr std::size_t PADDED = (PAYLOAD + 7) / 8 * 8;
constexpr std::size_t SLOT = 8 + PADDED + 8;
constexpr std::size_t FILE_SIZE = state_layout::SLOTS + 2 * SLOT;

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
std::uint64_t checksum(std::uint64_t generation, const std::uint8_t *payload)
{
    std::uint64_t a = 0x6a09e667f3bcc908ULL + generation, b = a;
    for (std::size_t i = 0; i < PADDED; i += 8) {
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

// A slot made from the image, generation `generation`; sealed (with its
// checksum) or not (0 in its place: the shim's stores, which a process
// killed at any moment must leave whole without it, are sealed by the
// supervisor when its command ends).
void put_slot(std::uint8_t *slot, const Bus::Image &image, std::uint64_t generation, bool sealed)
{
    __atomic_store_n(generation_word(slot), 0, __ATOMIC_RELAXED);
    fence();
    std::uint8_t *payload = slot + 8;
    std::memset(payload + PAYLOAD, 0, PADDED - PAYLOAD);
    // The encoder only reads the fields.
    for_each_field(const_cast<Bus::Image &>(image), Encoder{payload});
    put_le(payload + PADDED, sealed ? checksum(generation, payload) : 0, 8);
    fence();
    __atomic_store_n(generation_word(slot), generation, __ATOMIC_RELEASE);
}

Bus::Image get_slot(const std::uint8_t *slot)
{
    const std::uint8_t *payload = slot + 8;
    const std::uint64_t sum = get_le(payload + PADDED, 8);
    if (sum != 0 && sum != checksum(get_le(slot, 8), payload))
        throw StateError("damaged: its checksum does not match");
    for (std::size_t i = PAYLOAD; i < PADDED; ++i)
        if (payload[i] != 0)
            throw StateError("damaged: its padding is not zero");
    Bus::Image image;
    for_each_field(image, Decoder{payload});
    if (image.now < 0 || image.chip.woke_at < -1 || image.chip.woke_at > image.now)
        throw StateError("damaged: its times cannot be right");
    return image;
}

std::uint32_t current_slot(const std::uint8_t *file)
{
    return __atomic_load_n(reinterpret_cast<const std::uint32_t *>(file + state_layout::CURRENT), __ATOMIC_ACQUIRE);
}

const std::uint8_t *slot_at(const std::uint8_t *file, std::uint32_t n) { return file + state_layout::SLOTS + n * SLOT; }
std::uint8_t *slot_at(std::uint8_t *file, std::uint32_t n) { return file + state_layout::SLOTS + n * SLOT; }

// The header, and which slot is current.
void check_header(const std::uint8_t *bytes, std::size_t size)
{
    if (size != FILE_SIZE)
        throw StateError("of the wrong size, " + std::to_string(size) + " bytes, not " + std::to_string(FILE_SIZE));
    if (std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0)
        throw StateError("not a virtual PCA9685 state file");
    const std::uint64_t version = get_le(bytes + 16, 4), payload = get_le(bytes + 20, 4);
    if (version != STATE_VERSION)
        throw StateError("from another version (" + std::to_string(version) + "; this one reads " +
                         std::to_string(STATE_VERSION) + ")");
    if (payload != PAYLOAD)
        throw StateError("its payload size is " + std::to_string(payload) + ", not " + std::to_string(PAYLOAD));
    if (get_le(bytes + state_layout::CURRENT, 4) > 1 || get_le(bytes + state_layout::CURRENT + 4, 4) != 0)
        throw StateError("damaged: its current slot is neither 0 nor 1");
}

std::string why(const std::string &path, const std::string &what) { return "state file " + path + ": " + what; }

}  // namespace

namespace state_layout {
std::size_t payload_size() { return PAYLOAD; }
std::size_t slot_size() { return SLOT; }
std::size_t file_size() { return FILE_SIZE; }
}  // namespace state_layout

std::vector<std::uint8_t> encode_state(const Bus::Image &image)
{
    std::vector<std::uint8_t> out(FILE_SIZE, 0);
    std::memcpy(out.data(), MAGIC, sizeof MAGIC);
    put_le(out.data() + 16, STATE_VERSION, 4);
    put_le(out.data() + 20, PAYLOAD, 4);
    put_slot(slot_at(out.data(), 0), image, 1, true);
    put_slot(slot_at(out.data(), 1), image, 1, true);
    return out;
}

Bus::Image decode_state(const std::uint8_t *bytes, std::size_t size)
{
    check_header(bytes, size);
    return get_slot(slot_at(bytes, current_slot(bytes)));
}

void encode_payload(const Bus::Image &image, std::uint8_t *out)
{
    for_each_field(const_cast<Bus::Image &>(image), Encoder{out});
}

Bus::Image decode_payload(const std::uint8_t *in)
{
    Bus::Image image;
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

StateFile::StateFile(const std::string &path, const Bus::Image &power_on) : path_(path)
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
    // Made now (empty): the chip at power-on, written whole at once.
    if (first && st.st_size == 0) {
        const std::vector<std::uint8_t> bytes = encode_state(power_on);
        if (pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            refuse(std::strerror(errno ? errno : ENOSPC));
    }
    try {
        map(fd_, first, path);
    } catch (const StateError &e) {
        close(fd_);
        fd_ = -1;
        throw;
    }
    if (first)
        flock(fd_, LOCK_SH);  // others may come now
}

std::unique_ptr<StateFile> StateFile::anonymous(const Bus::Image &power_on)
{
    std::unique_ptr<StateFile> f(new StateFile);
    f->path_ = "(the command's chip)";
    f->fd_ = memfd_create("pca9685-chip", MFD_CLOEXEC);
    if (f->fd_ == -1)
        throw StateError(std::string("the chip cannot be made: ") + std::strerror(errno));
    const std::vector<std::uint8_t> bytes = encode_state(power_on);
    if (pwrite(f->fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw StateError(std::string("the chip cannot be made: ") + std::strerror(errno ? errno : ENOSPC));
    f->map(f->fd_, true, f->path_);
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
        f->map(fd, false, shown_as);
    } catch (const StateError &) {
        close(fd);
        throw;
    }
    close(fd);
    return f;
}

// Maps the whole file and checks it; the first to open it clears its lock
// (whatever it held, a process killed holding it or a machine that stopped,
// is over).
void StateFile::map(int fd, bool first, const std::string &shown_as)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw StateError(why(shown_as, std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        throw StateError(why(shown_as, "not a regular file"));
    if (static_cast<std::size_t>(st.st_size) != FILE_SIZE)
        throw StateError(why(shown_as, "of the wrong size, " + std::to_string(st.st_size) + " bytes, not " +
                                           std::to_string(FILE_SIZE)));
    void *m = mmap(nullptr, FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        throw StateError(why(shown_as, std::strerror(errno)));
    map_ = static_cast<std::uint8_t *>(m);
    try {
        check_header(map_, FILE_SIZE);
        if (first)
            std::memset(map_ + state_layout::LOCK, 0, state_layout::LOCK_SIZE);
        Locked locked(*this);
        get_slot(slot_at(map_, current_slot(map_)));
    } catch (const StateError &e) {
        munmap(map_, FILE_SIZE);
        map_ = nullptr;
        throw StateError(why(shown_as, e.what()));
    }
}

StateFile::~StateFile()
{
    if (map_)
        munmap(map_, FILE_SIZE);
    if (fd_ != -1)
        close(fd_);
}

void StateFile::sync(Bus &bus)
{
    const std::uint8_t *slot = slot_at(map_, current_slot(map_));
    const std::uint64_t generation = generation_of(slot);
    if (generation == seen_ && seen_ != 0)
        return;
    try {
        bus.restore(get_slot(slot));
    } catch (const StateError &e) {
        throw StateError(why(path_, e.what()));
    }
    seen_ = generation;
}

std::uint64_t StateFile::generation() const { return generation_of(static_cast<const std::uint8_t *>(slot_at(map_, current_slot(map_)))); }

void StateFile::store(const Bus::Image &image)
{
    const std::uint32_t current = current_slot(map_);
    const std::uint64_t generation = generation_of(static_cast<const std::uint8_t *>(slot_at(map_, current))) + 1;
    put_slot(slot_at(map_, 1 - current), image, generation, false);
    __atomic_store_n(reinterpret_cast<std::uint32_t *>(map_ + state_layout::CURRENT), 1 - current, __ATOMIC_RELEASE);
    seen_ = generation;
}

Bus::Image StateFile::snapshot() const
{
    std::vector<std::uint8_t> copy(SLOT);
    for (;;) {
        const std::uint32_t current = current_slot(map_);
        const std::uint8_t *slot = slot_at(map_, current);
        const std::uint64_t before = generation_of(slot);
        if (before == 0)
            continue;  // being written: the writer came round to it
        std::memcpy(copy.data(), slot, SLOT);
        fence();
        // A writer that came round to this slot while it was copied has
        // changed its generation, or moved the current slot on.
        if (generation_of(slot) != before || current_slot(map_) != current)
            continue;
        try {
            return get_slot(copy.data());
        } catch (const StateError &) {
        }
    }
}

void StateFile::seal()
{
    Locked locked(*this);
    std::uint8_t *slot = slot_at(map_, current_slot(map_));
    put_le(slot + 8 + PADDED, checksum(get_le(slot, 8), slot + 8), 8);
}

}  // namespace model
