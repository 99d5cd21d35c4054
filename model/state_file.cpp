#include "model/state_file.h"

#include <cerrno>
#include <array>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <sys/file.h>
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

constexpr std::size_t payload_size()
{
    Bus::Image image;
    std::size_t n = 0;
    for_each_field(image, [&](const char *, const auto &field) { n += size_of(field); });
    return n;
}

constexpr std::size_t PAYLOAD = payload_size();
constexpr std::size_t FILE_SIZE = sizeof MAGIC + 4 + 4 + PAYLOAD + 8;

std::uint64_t fnv1a(const std::uint8_t *p, std::size_t n)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

void put(std::vector<std::uint8_t> &out, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get(const std::uint8_t *&p, std::size_t bytes)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        v |= std::uint64_t{p[i]} << (8 * i);
    p += bytes;
    return v;
}

template <typename T>
void put_field(std::vector<std::uint8_t> &out, const T &v)
{
    put(out, static_cast<std::uint64_t>(v), sizeof v);
}
template <typename T, std::size_t N>
void put_field(std::vector<std::uint8_t> &out, const std::array<T, N> &a)
{
    for (const T &v : a)
        put_field(out, v);
}

template <typename T>
void get_field(const char *name, const std::uint8_t *&p, T &v)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (*p > 1)
            throw StateError(std::string("damaged: a ") + name + " flag is neither 0 nor 1");
        v = *p++ == 1;
    } else {
        v = static_cast<T>(get(p, sizeof v));
    }
}
template <typename T, std::size_t N>
void get_field(const char *name, const std::uint8_t *&p, std::array<T, N> &a)
{
    for (T &v : a)
        get_field(name, p, v);
}

std::string why(const std::string &path, const std::string &what) { return "state file " + path + ": " + what; }

}  // namespace

std::vector<std::uint8_t> encode_state(const Bus::Image &image)
{
    std::vector<std::uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    put(out, STATE_VERSION, 4);
    put(out, PAYLOAD, 4);
    const std::size_t start = out.size();
    Bus::Image copy = image;
    for_each_field(copy, [&](const char *, const auto &field) { put_field(out, field); });
    put(out, fnv1a(out.data() + start, PAYLOAD), 8);
    return out;
}

Bus::Image decode_state(const std::uint8_t *bytes, std::size_t size)
{
    if (size != FILE_SIZE)
        throw StateError("of the wrong size, " + std::to_string(size) + " bytes, not " + std::to_string(FILE_SIZE));
    if (std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0)
        throw StateError("not a virtual PCA9685 state file");
    const std::uint8_t *p = bytes + sizeof MAGIC;
    const std::uint64_t version = get(p, 4), payload = get(p, 4);
    if (version != STATE_VERSION)
        throw StateError("from another version (" + std::to_string(version) + "; this one reads " +
                         std::to_string(STATE_VERSION) + ")");
    if (payload != PAYLOAD)
        throw StateError("its payload size is " + std::to_string(payload) + ", not " + std::to_string(PAYLOAD));
    const std::uint8_t *const start = p;
    if (fnv1a(start, PAYLOAD) != [&] { const std::uint8_t *q = start + PAYLOAD; return get(q, 8); }())
        throw StateError("damaged: its checksum does not match");
    Bus::Image image;
    for_each_field(image, [&](const char *name, auto &field) { get_field(name, p, field); });
    if (image.now < 0 || image.chip.woke_at < -1 || image.chip.woke_at > image.now)
        throw StateError("damaged: its times cannot be right");
    return image;
}

StateFile::Locked::Locked(StateFile &f) : file(f)
{
    while (flock(file.fd_, LOCK_EX) == -1 && errno == EINTR) {
    }
}

StateFile::Locked::~Locked() { flock(file.fd_, LOCK_UN); }

StateFile::StateFile(const std::string &path, const Bus::Image &power_on) : path_(path)
{
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ == -1)
        throw StateError(why(path, std::strerror(errno)));
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        throw StateError(why(path, "not a regular file"));
    }
    Locked locked(*this);
    // Made now (empty): the chip at power-on. Otherwise read whole, or refused.
    if (fstat(fd_, &st) == 0 && st.st_size == 0) {
        store(power_on);
        return;
    }
    try {
        load();
    } catch (const StateError &) {
        flock(fd_, LOCK_UN);
        close(fd_);
        fd_ = -1;
        throw;
    }
}

StateFile::~StateFile()
{
    if (fd_ != -1)
        close(fd_);
}

Bus::Image StateFile::load()
{
    std::uint8_t bytes[FILE_SIZE + 1];
    const ssize_t n = pread(fd_, bytes, sizeof bytes, 0);
    if (n < 0)
        throw StateError(why(path_, std::strerror(errno)));
    try {
        return decode_state(bytes, static_cast<std::size_t>(n));
    } catch (const StateError &e) {
        throw StateError(why(path_, e.what()));
    }
}

void StateFile::store(const Bus::Image &image)
{
    const std::vector<std::uint8_t> bytes = encode_state(image);
    if (pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw StateError(why(path_, std::strerror(errno)));
}

}  // namespace model
