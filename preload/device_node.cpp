#include "preload/device_node.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kernel/i2c_dev.h"
#include "preload/controller.h"
#include "interpose/libc.h"

namespace vpca {

namespace {

constexpr unsigned I2C_MAJOR = kernel::I2C_DEV_MAJOR;
constexpr int MAX_LINKS = 40;       // as the kernel follows them (ELOOP)

struct Node {
    dev_t dir_dev = 0;  // /dev
    ino_t dir_ino = 0;
    bool dir_known = false;
    gid_t gid = 0;
    mode_t mode = S_IFCHR | 0600;
    time_t made = 0;
};
Node node;

// The gid of the group "i2c", from /etc/group: without NSS, which would
// open files and load libraries from inside a program's stat.
bool i2c_group(gid_t &gid)
{
    FILE *f = libc::fopen("/etc/group", "re");
    if (!f)
        return false;
    char line[1024];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned long id;
        char rest[2];
        if (std::strncmp(line, "i2c:", 4) == 0 && std::sscanf(line + 4, "%*[^:]:%lu%1[:]", &id, rest) == 2) {
            gid = static_cast<gid_t>(id);
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

std::string own_name() { return "i2c-" + std::to_string(controller_bus_number()); }

bool is_dev_directory(int dirfd, const std::string &dir)
{
    struct stat st;
    const int saved = errno;
    const bool ok = libc::fstatat(dirfd, dir.empty() ? "." : dir.c_str(), &st, 0) == 0;
    errno = saved;
    return ok && node.dir_known && st.st_dev == node.dir_dev && st.st_ino == node.dir_ino;
}

template <typename Stat>
void fill(Stat &st)
{
    std::memset(&st, 0, sizeof st);
    st.st_dev = node.dir_dev;
    st.st_ino = 0x890000 + controller_bus_number();
    st.st_mode = node.mode;
    st.st_nlink = 1;
    st.st_uid = 0;
    st.st_gid = node.gid;
    st.st_rdev = makedev(I2C_MAJOR, controller_bus_number());
    st.st_blksize = 4096;
    st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = node.made;
}

}  // namespace

void learn_device_node()
{
    struct stat st;
    if (libc::stat("/dev", &st) == 0) {
        node.dir_dev = st.st_dev;
        node.dir_ino = st.st_ino;
        node.dir_known = true;
    }
    if (i2c_group(node.gid))
        node.mode = S_IFCHR | 0660;
    node.made = std::time(nullptr);
}

bool device_present() { return controller_ready() && !controller->settings.fail_open; }

bool names_device(int dirfd, const char *path)
{
    if (!path || !controller_ready())
        return false;
    const std::string name = own_name();
    if (std::strcmp(path, ("/dev/" + name).c_str()) == 0)
        return true;
    const char *slash = std::strrchr(path, '/');
    const char *last = slash ? slash + 1 : path;
    if (name != last)
        return false;
    return is_dev_directory(dirfd, slash ? std::string(path, slash == path ? 1 : slash - path) : std::string());
}

bool links_to_device(int dirfd, const char *path)
{
    if (!path || !controller_ready())
        return false;
    const int saved = errno;
    std::string at = path;
    bool found = false;
    for (int hops = 0; hops < MAX_LINKS && !found; ++hops) {
        char target[4096];
        const ssize_t n = libc::readlinkat(dirfd, at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        target[n] = '\0';
        if (target[0] != '/') {
            const std::size_t slash = at.rfind('/');
            at = slash == std::string::npos ? std::string(target) : at.substr(0, slash + 1) + target;
        } else {
            at = target;
        }
        found = names_device(dirfd, at.c_str());
    }
    errno = saved;
    return found;
}

bool names_descriptor(const char *path)
{
    return path && (std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/dev/fd/", 8) == 0) &&
           std::strstr(path, "/fd/");
}

void device_status(struct stat &st) { fill(st); }

void device_status(struct stat64 &st) { fill(st); }

}  // namespace vpca
