#include "model/state_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace model {

namespace {

const char MAGIC[16] = "pca9685-state";  // and three NULs
constexpr std::size_t PAYLOAD = 256 + 16 + 8 + 1 + 8 + 8 + 8 + 8;
constexpr std::size_t FILE_SIZE = sizeof MAGIC + 4 + 4 + PAYLOAD + 8;

std::uint64_t fnv1a(const std::uint8_t *p, std::size_t n)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

void put(std::vector<std::uint8_t> &out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get(const std::uint8_t *&p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::uint64_t{p[i]} << (8 * i);
    p += bytes;
    return v;
}

std::string why(const std::string &path, const std::string &what) { return "state file " + path + ": " + what; }

}  // namespace

std::vector<std::uint8_t> encode_state(const Bus::Image &image)
{
    std::vector<std::uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    put(out, STATE_VERSION, 4);
    put(out, PAYLOAD, 4);
    const std::size_t start = out.size();
    out.insert(out.end(), image.chip.regs.begin(), image.chip.regs.end());
    for (bool w : image.chip.written)
        out.push_back(w ? 1 : 0);
    put(out, static_cast<std::uint64_t>(image.chip.woke_at), 8);
    out.push_back(image.chip.pointer);
    put(out, image.chip.ignored_writes, 8);
    put(out, static_cast<std::uint64_t>(image.now), 8);
    put(out, image.transactions, 8);
    put(out, image.failures, 8);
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
    std::memcpy(image.chip.regs.data(), p, 256);
    p += 256;
    for (bool &w : image.chip.written) {
        if (*p > 1)
            throw StateError("damaged: a written flag is neither 0 nor 1");
        w = *p++ == 1;
    }
    image.chip.woke_at = static_cast<BusTime>(get(p, 8));
    image.chip.pointer = *p++;
    image.chip.ignored_writes = get(p, 8);
    image.now = static_cast<BusTime>(get(p, 8));
    image.transactions = get(p, 8);
    image.failures = get(p, 8);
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
