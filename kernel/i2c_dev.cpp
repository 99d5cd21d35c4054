#include "kernel/i2c_dev.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kernel {

bool names_i2c_dev_node(const char *path)
{
    struct stat st;
    if (::stat(path, &st) == 0)
        return S_ISCHR(st.st_mode) && major(st.st_rdev) == I2C_DEV_MAJOR;
    // Not there: where the name would be made, its folder resolved.
    const std::string p = path;
    const std::size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash ? slash : 1);
    const std::string name = p.substr(slash == std::string::npos ? 0 : slash + 1);
    char *real = realpath(dir.c_str(), nullptr);
    const bool in_dev = real && std::string(real) == "/dev";
    std::free(real);
    return in_dev && name.size() > 4 && name.rfind("i2c-", 0) == 0 &&
           name.find_first_not_of("0123456789", 4) == std::string::npos;
}

}  // namespace kernel
