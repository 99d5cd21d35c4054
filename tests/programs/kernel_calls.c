/* What a C program sees of /dev/i2c-1, call by call: kernel_calls CASE.
 * Prints one "name value" line a call: the value read, "ok", or the errno's
 * name. The chip is at 0x7f, just after power-on. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define CHIP 0x7f
#define BUS "/dev/i2c-1"

static void said(const char *name, long rc)
{
    if (rc < 0)
        printf("%s %s\n", name, strerrorname_np(errno));
    else
        printf("%s ok\n", name);
}

static int bus(void)
{
    int fd = open(BUS, O_RDWR);
    if (fd < 0 || ioctl(fd, I2C_SLAVE, CHIP) < 0) {
        perror(BUS);
        exit(2);
    }
    return fd;
}

static int smbus(int fd, char rw, uint8_t command, int size, union i2c_smbus_data *data)
{
    struct i2c_smbus_ioctl_data args = {.read_write = rw, .command = command, .size = size, .data = data};
    return ioctl(fd, I2C_SMBUS, &args);
}

static int read_reg(int fd, uint8_t reg)
{
    union i2c_smbus_data d;
    return smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d) < 0 ? -1 : d.byte;
}

static int write_reg(int fd, uint8_t reg, uint8_t value)
{
    union i2c_smbus_data d = {.byte = value};
    return smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &d);
}

static void print_reg(const char *name, int fd, uint8_t reg)
{
    const int v = read_reg(fd, reg);
    if (v < 0)
        said(name, -1);
    else
        printf("%s %02x\n", name, v);
}

/* The size of a file a plain write went to. */
static long size_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* A descriptor of the bus closed behind the library's back, its number
 * then given to an ordinary file: the file gets the bytes, the chip none. */
static void descriptors(const char *dir)
{
    static const char *ways[] = {"raw-close", "close-range", "fclose-fdopen"};
    char path[4096];
    for (int i = 0; i < 3; ++i) {
        const int fd = bus();
        if (i == 0)
            syscall(SYS_close, fd);
        else if (i == 1)
            close_range(fd, fd, 0);
        else
            fclose(fdopen(fd, "r+"));
        snprintf(path, sizeof path, "%s/%s", dir, ways[i]);
        const int file = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        const ssize_t n = write(file, "hello\n", 6);
        printf("%s same-number %s write %zd size %ld\n", ways[i], file == fd ? "yes" : "no", n, size_of(path));
        close(file);
    }
    /* The bus opened again under a reused number works, and the chip got
     * nothing of the files' bytes (LED0_ON_L 'h' is 0x68). */
    const int fd = bus();
    print_reg("reopened-led0-on-l", fd, 0x06);
    close(fd);
}

/* The positioned and vectored forms are plain transfers: i2c-dev ignores
 * the position and reads or writes each segment as its own transfer. */
static void positioned(void)
{
    const int fd = bus();
    const uint8_t mode1 = 0x00;
    uint8_t byte = 0;
    said("pwrite", pwrite(fd, &mode1, 1, 12345));
    said("pread", pread(fd, &byte, 1, 999));
    printf("pread-mode1 %02x\n", byte);
    const uint8_t led0[] = {0x06, 0x55}, pointer[] = {0x06};
    struct iovec two[] = {{(void *)led0, 2}, {(void *)pointer, 1}};
    printf("writev %zd\n", writev(fd, two, 2));
    struct iovec one[] = {{&byte, 1}};
    printf("readv %zd\n", readv(fd, one, 1));
    printf("readv-led0-on-l %02x\n", byte);
    said("preadv2-nowait", preadv2(fd, one, 1, -1, RWF_NOWAIT));
    said("lseek", lseek(fd, 0, SEEK_SET));
    close(fd);
}

static void status(const char *name, const struct stat *st)
{
    printf("%s %s %u:%u %04o uid %u\n", name, S_ISCHR(st->st_mode) ? "chr" : "other", major(st->st_rdev),
           minor(st->st_rdev), st->st_mode & 07777, st->st_uid);
}

/* The node by any path that names it, and as stat and access see it. */
static void paths(const char *dir)
{
    static const char *names[] = {"/dev/./i2c-1", "//dev//i2c-1", "/dev/../dev/i2c-1", "link", "dev-link/i2c-1"};
    char path[4096];
    snprintf(path, sizeof path, "%s/dev-link", dir);
    if (symlink("/dev", path) != 0 || chdir(dir) != 0 || symlink(BUS, "link") != 0) {
        perror(dir);
        exit(2);
    }
    for (int i = 0; i < 5; ++i) {
        const int fd = open(names[i], O_RDWR);
        said(names[i], fd < 0 ? -1 : ioctl(fd, I2C_SLAVE, CHIP) < 0 ? -1 : read_reg(fd, 0x00));
        close(fd);
    }
    const int dev = open("/dev", O_RDONLY | O_DIRECTORY);
    const int at = openat(dev, "i2c-1", O_RDWR);
    said("openat-dev", at);
    close(at);
    close(dev);
    FILE *f = fopen(BUS, "r+");
    said("fopen", f ? 0 : -1);
    if (f) {
        setvbuf(f, NULL, _IONBF, 0);
        const uint8_t mode1 = 0x00;
        uint8_t byte = 0;
        said("fileno-slave", ioctl(fileno(f), I2C_SLAVE, CHIP));
        said("fwrite", fwrite(&mode1, 1, 1, f) == 1 ? 0 : -1);
        said("fread", fread(&byte, 1, 1, f) == 1 ? 0 : -1);
        printf("fread-mode1 %02x\n", byte);
        fclose(f);
    }
    struct stat st;
    said("stat", stat(BUS, &st));
    status("stat-is", &st);
    said("lstat-link", lstat("link", &st));
    printf("lstat-link-is %s\n", S_ISLNK(st.st_mode) ? "link" : "other");
    said("stat-link", stat("link", &st));
    status("stat-link-is", &st);
    const int fd = bus();
    said("fstat", fstat(fd, &st));
    status("fstat-is", &st);
    said("access-rw", access(BUS, R_OK | W_OK));
    said("access-x", access(BUS, X_OK));
    said("stat-missing", stat("/dev/i2c-9", &st));
    /* A reopen through /proc is a new open file: no address set. */
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int again = open(self, O_RDWR);
    uint8_t byte;
    said("reopen-read", again < 0 ? -1 : read(again, &byte, 1));
    said("dup-read", read(fd, &byte, 1));
    /* A dup is the same open file: the address set through one is the
       other's. */
    const int plain = open(BUS, O_RDWR);
    const int twin = dup(plain);
    said("dup-slave", ioctl(twin, I2C_SLAVE, 0x7F));
    said("dup-shares-address", read(plain, &byte, 1));
    close(again);
    close(fd);
}

/* What the kernel copies: the bytes each size has, and EFAULT for a bad
 * pointer. A page with a guard page after it. */
static void memory(void)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t *p = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(p + page, page, PROT_NONE);
    void *bad = p + page;
    const int fd = bus();
    said("byte-at-page-end", smbus(fd, I2C_SMBUS_READ, 0x00, I2C_SMBUS_BYTE_DATA, (void *)(p + page - 1)));
    printf("byte-at-page-end-is %02x\n", p[page - 1]);
    said("word-at-page-end", smbus(fd, I2C_SMBUS_READ, 0x00, I2C_SMBUS_WORD_DATA, (void *)(p + page - 1)));
    said("funcs-bad", ioctl(fd, I2C_FUNCS, bad));
    said("smbus-arg-bad", ioctl(fd, I2C_SMBUS, bad));
    said("smbus-data-bad", smbus(fd, I2C_SMBUS_READ, 0x00, I2C_SMBUS_BYTE_DATA, bad));
    said("rdwr-arg-bad", ioctl(fd, I2C_RDWR, bad));
    struct i2c_rdwr_ioctl_data rdwr = {.msgs = bad, .nmsgs = 1};
    said("rdwr-msgs-bad", ioctl(fd, I2C_RDWR, &rdwr));
    struct i2c_msg msg = {.addr = CHIP, .flags = I2C_M_RD, .len = 1, .buf = bad};
    rdwr.msgs = &msg;
    said("rdwr-buf-bad", ioctl(fd, I2C_RDWR, &rdwr));
    said("read-bad", read(fd, bad, 1));
    said("write-bad", write(fd, bad, 1));
    close(fd);
}

/* SMBus CRC-8 (x^8 + x^2 + x + 1), as the SMBus specification has it. */
static uint8_t crc8(const uint8_t *p, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = crc & 0x80 ? (uint8_t)(crc << 1) ^ 0x07 : (uint8_t)(crc << 1);
    }
    return crc;
}

/* The Pi's adapter and what the kernel answers on it. MODE1 is 0x11 at
 * power-on: auto-increment off, so every byte of a write after the first
 * data byte goes to the same register again. */
static void answers(void)
{
    const int fd = bus();
    unsigned long funcs = 0;
    ioctl(fd, I2C_FUNCS, &funcs);
    printf("funcs %s\n", funcs == (I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL) ? "i2c+smbus-emul" : "other");
    /* A word goes low byte first; with AI on it fills LED0_ON_L, then _H. */
    write_reg(fd, 0x00, 0x21);
    union i2c_smbus_data d = {.word = 0x0155};
    said("word-write", smbus(fd, I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_WORD_DATA, &d));
    print_reg("word-led0-on-l", fd, 0x06);
    print_reg("word-led0-on-h", fd, 0x07);
    said("word-read", smbus(fd, I2C_SMBUS_READ, 0x06, I2C_SMBUS_WORD_DATA, &d));
    printf("word-read-is %04x\n", d.word);
    write_reg(fd, 0x00, 0x01); /* AI off again */
    /* The PEC byte follows the data: without AI it lands in the same register. */
    const uint8_t sent[] = {CHIP << 1, 0x06, 0x55};
    ioctl(fd, I2C_PEC, 1);
    said("pec-write", write_reg(fd, 0x06, 0x55));
    ioctl(fd, I2C_PEC, 0);
    const int led0 = read_reg(fd, 0x06);
    printf("pec-write-led0-on-l %s\n", led0 == crc8(sent, 3) ? "crc" : led0 == 0x55 ? "data" : "other");
    ioctl(fd, I2C_PEC, 1);
    said("pec-read", read_reg(fd, 0x06));
    ioctl(fd, I2C_PEC, 0);
    /* Process call: two bytes written to 06h, then two read (the trace shows them). */
    d.word = 0x1234;
    said("process-call", smbus(fd, I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_PROC_CALL, &d));
    /* SMBus block write: the count byte, then the data, to 06h. */
    union i2c_smbus_data block = {.block = {1, 0xAA}};
    said("block-write", smbus(fd, I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_BLOCK_DATA, &block));
    print_reg("block-write-led0-on-l", fd, 0x06);
    said("block-write-0", smbus(fd, I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_BLOCK_DATA, &(union i2c_smbus_data){.block = {0}}));
    said("i2c-block-33", smbus(fd, I2C_SMBUS_READ, 0x06, I2C_SMBUS_I2C_BLOCK_DATA, &(union i2c_smbus_data){.block = {33}}));
    /* SMBus block read: the adapter reads the count byte only (no
     * I2C_M_RECV_LEN); a count over 32 is EPROTO. LED0_ON_L is 0xAA. */
    said("block-read-big-count", smbus(fd, I2C_SMBUS_READ, 0x06, I2C_SMBUS_BLOCK_DATA, &block));
    write_reg(fd, 0x06, 0x02);
    said("block-read", smbus(fd, I2C_SMBUS_READ, 0x06, I2C_SMBUS_BLOCK_DATA, &block));
    printf("block-read-is %02x %02x %02x\n", block.block[0], block.block[1], block.block[2]);
    ioctl(fd, I2C_SLAVE, 0x41);
    said("nack", read_reg(fd, 0x00));
    ioctl(fd, I2C_SLAVE, CHIP);
    uint8_t pointer = 0x00, two[2];
    struct i2c_msg not_last[] = {{CHIP, I2C_M_RD, 1, two}, {CHIP, 0, 1, &pointer}};
    struct i2c_rdwr_ioctl_data rdwr = {not_last, 2};
    said("read-not-last", ioctl(fd, I2C_RDWR, &rdwr));
    rdwr.nmsgs = 0;
    said("rdwr-none", ioctl(fd, I2C_RDWR, &rdwr));
    struct i2c_rdwr_ioctl_data null_msgs = {NULL, 1};
    said("rdwr-null", ioctl(fd, I2C_RDWR, &null_msgs));
    said("retries-big", ioctl(fd, I2C_RETRIES, (unsigned long)INT_MAX + 1));
    said("timeout-big", ioctl(fd, I2C_TIMEOUT, (unsigned long)INT_MAX / 10 + 1));
    said("fioclex", ioctl(fd, FIOCLEX));
    printf("cloexec %s\n", fcntl(fd, F_GETFD) & FD_CLOEXEC ? "set" : "clear");
    int on = 1;
    said("fionbio", ioctl(fd, FIONBIO, &on));
    said("unknown", ioctl(fd, 0x0799, 0));
    /* A 10-bit address: i2c-bcm2835 puts it in its 7-bit A register. */
    ioctl(fd, I2C_TENBIT, 1);
    said("ten-bit-slave", ioctl(fd, I2C_SLAVE, 0x3FF));
    print_reg("ten-bit-read", fd, 0x00);
    close(fd);
    /* Opened for reading only: no write; and close-on-exec kept. */
    const int ro = open(BUS, O_RDONLY | O_CLOEXEC);
    ioctl(ro, I2C_SLAVE, CHIP);
    said("write-read-only", write(ro, &pointer, 1));
    printf("o-cloexec %s\n", fcntl(ro, F_GETFD) & FD_CLOEXEC ? "set" : "clear");
    close(ro);
}

/* i2c-dev's limits and copies at their edges: a message of 8192 bytes and
 * 42 messages are taken (one more of either is EINVAL); a read's bytes are
 * copied back after the transfer, so a buffer the program may read but not
 * write is EFAULT with the transfer made; read() needs an open for
 * reading; the node exists for O_EXCL. */
static void limits(void)
{
    const long page = sysconf(_SC_PAGESIZE);
    const int fd = bus();
    write_reg(fd, 0x00, 0x21); /* awake, auto-increment */
    static uint8_t big[8193];
    big[0] = 0x06;
    struct i2c_msg one = {.addr = CHIP, .flags = 0, .len = 8192, .buf = big};
    struct i2c_rdwr_ioctl_data rdwr = {&one, 1};
    said("rdwr-8192-bytes", ioctl(fd, I2C_RDWR, &rdwr));
    one.len = 8193;
    said("rdwr-8193-bytes", ioctl(fd, I2C_RDWR, &rdwr));
    uint8_t pointer = 0x06;
    struct i2c_msg many[43];
    for (int i = 0; i < 43; ++i)
        many[i] = (struct i2c_msg){.addr = CHIP, .flags = 0, .len = 1, .buf = &pointer};
    struct i2c_rdwr_ioctl_data lots = {many, 42};
    said("rdwr-42-messages", ioctl(fd, I2C_RDWR, &lots));
    lots.nmsgs = 43;
    said("rdwr-43-messages", ioctl(fd, I2C_RDWR, &lots));
    uint8_t *ro = mmap(NULL, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct i2c_msg back = {.addr = CHIP, .flags = I2C_M_RD, .len = 1, .buf = ro};
    rdwr.msgs = &back;
    said("rdwr-read-into-read-only", ioctl(fd, I2C_RDWR, &rdwr));
    said("read-into-read-only", read(fd, ro, 1));
    munmap(ro, page);
    close(fd);
    const int wo = open(BUS, O_WRONLY);
    ioctl(wo, I2C_SLAVE, CHIP);
    uint8_t byte = 0;
    said("read-write-only", read(wo, &byte, 1));
    close(wo);
    said("open-excl", open(BUS, O_RDWR | O_CREAT | O_EXCL, 0600));
}

/* PEC as the I2C core computes it: over every byte on the wire, the read's
 * address byte with its R/W bit set; none for I2C block transfers. The
 * chip sends no PEC, so the byte after the data is checked as one: with
 * AI on, a byte-data read of LED0_ON_H (1) is followed by LED0_OFF_L, set to
 * the right CRC, and the read is taken. */
static void pec(void)
{
    const int fd = bus();
    write_reg(fd, 0x00, 0x21);
    const uint8_t wire[] = {CHIP << 1, 0x07, CHIP << 1 | 1, 0x01};
    write_reg(fd, 0x07, 0x01);
    write_reg(fd, 0x08, crc8(wire, sizeof wire));
    ioctl(fd, I2C_PEC, 1);
    const int value = read_reg(fd, 0x07);
    if (value < 0)
        said("pec-read-right-crc", value);
    else
        printf("pec-read-right-crc %02x\n", value);
    union i2c_smbus_data block = {.block = {3, 0x11, 0x22, 0x33}};
    said("pec-i2c-block-write", smbus(fd, I2C_SMBUS_WRITE, 0x0A, I2C_SMBUS_I2C_BLOCK_DATA, &block));
    close(fd);
}

/* The program's own handler for SIGTERM stays its own: it runs, and the
 * program goes on on the bus. */
static volatile sig_atomic_t own_handler_ran;
static void on_term(int sig)
{
    (void)sig;
    own_handler_ran = 1;
}
static void own_handlers(void)
{
    const int fd = bus();
    struct sigaction sa = {.sa_handler = on_term}, now;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGTERM, NULL, &now);
    printf("handler-kept %s\n", now.sa_handler == on_term ? "yes" : "no");
    kill(getpid(), SIGTERM);
    printf("own-handler-ran %s\n", own_handler_ran ? "yes" : "no");
    write_reg(fd, 0x06, 0x33);
    print_reg("after-own-handler", fd, 0x06);
    close(fd);
}

/* The VFS's answers on the node and its descriptors, as for a character
 * device whose file_operations have open, read, write, ioctl and release
 * alone; and a regular file beside it, whose calls go through. */
static void vfs(const char *dir)
{
    const int ro = open(BUS, O_RDONLY), rw = open(BUS, O_RDWR), wo = open(BUS, O_WRONLY);
    const char *mode[] = {"rdonly", "wronly", "rdwr", "?"};
    printf("getfl-rdonly %s\n", mode[fcntl(ro, F_GETFL) & O_ACCMODE]);
    printf("getfl-wronly %s\n", mode[fcntl(wo, F_GETFL) & O_ACCMODE]);
    printf("getfl-rdwr %s\n", mode[fcntl(rw, F_GETFL) & O_ACCMODE]);
    said("mmap", mmap(NULL, 4096, PROT_READ, MAP_SHARED, rw, 0) == MAP_FAILED ? -1 : 0);
    char link[64], target[128];
    for (int i = 0; i < 2; ++i) {
        snprintf(link, sizeof link, i ? "/dev/fd/%d" : "/proc/self/fd/%d", rw);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        printf("readlink-%s %s\n", i ? "dev-fd" : "proc", n > 0 ? target : strerrorname_np(errno));
    }
    char resolved[PATH_MAX];
    const char *real = realpath("/dev/./i2c-1", resolved);
    printf("realpath %s\n", real ? real : strerrorname_np(errno));
    char *canonical = canonicalize_file_name("//dev/../dev/i2c-1");
    printf("canonicalize %s\n", canonical ? canonical : strerrorname_np(errno));
    free(canonical);
    said("ftruncate", ftruncate(rw, 0));
    said("fsync", fsync(rw));
    said("fdatasync", fdatasync(rw));
    said("fallocate", fallocate(rw, 0, 0, 4096));
    said("fallocate-read-only", fallocate(ro, 0, 0, 4096));
    printf("posix-fallocate %s\n", strerrorname_np(posix_fallocate(rw, 0, 4096)));
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return;
    said("sendfile", sendfile(pipe_fds[1], rw, NULL, 1));
    said("splice", splice(rw, NULL, pipe_fds[1], NULL, 1, 0));
    said("copy-file-range", copy_file_range(rw, NULL, wo, NULL, 1, 0));
    char value[64];
    said("lgetxattr", lgetxattr(BUS, "security.selinux", value, sizeof value));
    said("getxattr", getxattr(BUS, "system.posix_acl_access", value, sizeof value));
    said("fgetxattr", fgetxattr(rw, "security.selinux", value, sizeof value));
    /* A file of the program's own: every call its own. */
    char path[4096];
    snprintf(path, sizeof path, "%s/own", dir);
    const int own = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    said("own-fallocate", fallocate(own, 0, 0, 4096));
    said("own-fsync", fsync(own));
    said("own-ftruncate", ftruncate(own, 10));
    void *m = mmap(NULL, 10, PROT_READ, MAP_SHARED, own, 0);
    said("own-mmap", m == MAP_FAILED ? -1 : 0);
    snprintf(link, sizeof link, "/proc/self/fd/%d", own);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    printf("own-readlink %s\n", strcmp(target, path) == 0 ? "its path" : target);
    close(own);
    close(ro);
    close(rw);
    close(wo);
}

/* A driver that waits without sleeping (select 5 ms, a busy loop of 60 ms:
 * long enough to count even if the machine preempts it) before RESTART:
 * the oscillator's 500 us have passed on the bus as on the wall. */
static void waits(int busy)
{
    const int fd = bus();
    write_reg(fd, 0x00, 0x01);                    /* awake */
    write_reg(fd, 0x09, 0x08);                    /* LED0 full-off: outputs running */
    write_reg(fd, 0x00, 0x11);                    /* SLEEP: RESTART reads 1 */
    write_reg(fd, 0x00, 0x01);                    /* SLEEP cleared (RESTART stays 1) */
    if (busy) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do
            clock_gettime(CLOCK_MONOTONIC, &now);
        while ((now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec < 60000000L);
    } else {
        struct timeval five_ms = {0, 5000};
        select(0, NULL, NULL, NULL, &five_ms);
    }
    write_reg(fd, 0x00, 0x81);                    /* RESTART */
    print_reg("restart-mode1", fd, 0x00);
    close(fd);
}

static volatile sig_atomic_t ticks;
static int self_pipe[2];

static void on_tick(int sig)
{
    (void)sig;
    ++ticks;
    const char byte = 1;
    (void)!write(self_pipe[1], &byte, 1); /* the classic self-pipe */
}

/* A fast timer whose handler writes while the program transfers. */
static void handler_writes(void)
{
    const int fd = bus();
    if (pipe2(self_pipe, O_NONBLOCK) != 0)
        exit(2);
    signal(SIGALRM, on_tick);
    const struct itimerval every = {{0, 50}, {0, 50}};
    setitimer(ITIMER_REAL, &every, NULL);
    while (ticks < 2000) {
        write_reg(fd, 0x06, (uint8_t)ticks);
        char drain[64];
        while (read(self_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    setitimer(ITIMER_REAL, &(struct itimerval){0}, NULL);
    printf("ticks %d\n", ticks >= 2000 ? 2000 : (int)ticks);
    close(fd);
}

/* On the bus, then waiting for a signal that ends it. */
static void waiting(void)
{
    const int fd = bus();
    write_reg(fd, 0x00, 0x01);
    printf("waiting\n");
    fflush(stdout);
    for (;;)
        pause();
}

/* Transfers, a fork whose child leaves at once, and an end by _exit. */
static void forks(void)
{
    const int fd = bus();
    write_reg(fd, 0x06, 0x11);
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, NULL, 0);
    write_reg(fd, 0x06, 0x22);
    fflush(stdout);
    _exit(0);
}

/* Sleeps past the end of bus time. */
static void long_sleeps(void)
{
    const int fd = bus();
    for (int i = 0; i < 3; ++i)
        sleep(UINT_MAX);
    print_reg("after-long-sleeps", fd, 0x00);
    close(fd);
}

static void *transfers(void *arg)
{
    (void)arg;
    for (int i = 0; i < 200; ++i) {
        const int fd = open(BUS, O_RDWR);
        ioctl(fd, I2C_SLAVE, CHIP);
        write_reg(fd, 0x06, (uint8_t)i);
        read_reg(fd, 0x06);
        close(fd);
    }
    return NULL;
}

/* Eight threads opening, transferring and closing at once. */
static void threads(void)
{
    pthread_t t[8];
    for (int i = 0; i < 8; ++i)
        pthread_create(&t[i], NULL, transfers, NULL);
    for (int i = 0; i < 8; ++i)
        pthread_join(t[i], NULL);
    printf("threads done\n");
}


/* As a daemon does once it runs: every descriptor from 3 up closed, then
 * its own log opened, which takes the lowest number; the bus opened again
 * after. Nothing of the chip's lands in the log, and both transfers are on
 * the wire. */
static void daemon_fds(const char *dir)
{
    int fd = bus();
    write_reg(fd, 0x06, 0x11);
    for (int n = 3; n < 1024; ++n)
        close(n);
    char path[4096];
    snprintf(path, sizeof path, "%s/log", dir);
    const int log = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    printf("log-fd %d\n", log);
    (void)!write(log, "mine\n", 5);
    fd = bus();
    write_reg(fd, 0x06, 0x22);
    print_reg("after-daemon-led0-on-l", fd, 0x06);
    close(log);
    printf("log-size %ld\n", size_of(path));
}

/* How many times the node opens under a limit on descriptors: all but the
 * three standard ones, as on a board. */
static void nofile(void)
{
    const rlim_t limits[] = {6, 1024};
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    for (int i = 0; i < 2; ++i) {
        const struct rlimit r = {limits[i], old.rlim_max};
        setrlimit(RLIMIT_NOFILE, &r);
        int fds[1024], n = 0;
        while (n < 1024 && (fds[n] = open(BUS, O_RDWR)) >= 0)
            ++n;
        printf("opens-at-%lu %d %s\n", (unsigned long)limits[i], n, strerrorname_np(errno));
        while (n > 0)
            close(fds[--n]);
    }
}

static void on_alarm(int sig) { (void)sig; }

static double seconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) + (now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Paced, on the bus: a signal cuts a sleep short, with the time left, as
 * without the virtual chip. */
static void signal_sleeps(void)
{
    const int fd = bus();
    write_reg(fd, 0x00, 0x01);
    struct sigaction sa = {0};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    alarm(1);
    const unsigned left = sleep(5);
    const double took = seconds_since(&start);
    printf("sleep-left %u\n", left);
    printf("sleep-took-about-1s %s\n", took > 0.9 && took < 2.5 ? "yes" : "no");
    const struct itimerval soon = {{0, 0}, {0, 300000}};
    setitimer(ITIMER_REAL, &soon, NULL);
    struct timespec two = {2, 0}, rest = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &start);
    said("nanosleep", nanosleep(&two, &rest));
    const double rest_s = rest.tv_sec + rest.tv_nsec / 1e9;
    printf("nanosleep-left-about-1.7s %s\n", rest_s > 1.2 && rest_s < 1.9 ? "yes" : "no");
    print_reg("after-sleeps-mode1", fd, 0x00);
    close(fd);
}

static int handler_fd;
static volatile sig_atomic_t handler_ticks, handler_failures;

static void on_tick_transfer(int sig)
{
    (void)sig;
    const int saved = errno;
    ++handler_ticks;
    if (write_reg(handler_fd, 0x07, (uint8_t)handler_ticks) < 0)
        ++handler_failures;
    errno = saved;
}

/* A handler that transfers, under a fast timer, while the program
 * transfers too: the kernel's transfer is not interrupted, and the
 * handler's own succeeds. */
static void handler_transfers(void)
{
    const int fd = bus();
    handler_fd = bus();
    signal(SIGALRM, on_tick_transfer);
    const struct itimerval every = {{0, 50}, {0, 50}};
    setitimer(ITIMER_REAL, &every, NULL);
    int failures = 0;
    while (handler_ticks < 2000)
        if (write_reg(fd, 0x06, (uint8_t)handler_ticks) < 0)
            ++failures;
    setitimer(ITIMER_REAL, &(struct itimerval){0}, NULL);
    printf("handler-failures %d\n", (int)handler_failures);
    printf("program-failures %d\n", failures);
}

/* freopen of standard output onto the node, in a child: stdio writes the
 * adapter (the general call's software reset), and the node stays a
 * character device (the C library's own open, as root, would have made a
 * regular file of it). */
static void reopened(const char *dir)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(BUS, "w", stdout))
            _exit(1);
        printf("\006");
        if (fflush(stdout) != 0)
            _exit(1);
        /* And back onto a file of its own, as a program's log. */
        char log[4200];
        snprintf(log, sizeof log, "%s/back", dir);
        if (!freopen(log, "w", stdout))
            _exit(2);
        printf("back\n");
        _exit(fflush(stdout) == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("freopen-child %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed");
    char log[4200], back[8] = "";
    snprintf(log, sizeof log, "%s/back", dir);
    FILE *f = fopen(log, "r");
    if (f) {
        (void)!fgets(back, sizeof back, f);
        fclose(f);
    }
    printf("freopen-back %s", back[0] ? back : "nothing\n");
    struct stat st;
    printf("freopen-node %s\n", stat(BUS, &st) == 0 && S_ISCHR(st.st_mode) ? "chr" : "other");
}

/* A descriptor sent over a socket (SCM_RIGHTS), with one byte; whether it
 * went. */
static int send_descriptor(int sock, int fd)
{
    char byte = 0, control[CMSG_SPACE(sizeof fd)];
    struct iovec io = {&byte, 1};
    struct msghdr m = {.msg_iov = &io, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &m, 0) == 1;
}

/* The descriptor received with one byte; -1 for none. */
static int receive_descriptor(int sock)
{
    int fd = -1;
    char byte, control[CMSG_SPACE(sizeof fd)];
    struct iovec io = {&byte, 1};
    struct msghdr m = {.msg_iov = &io, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    if (recvmsg(sock, &m, 0) == 1 && CMSG_FIRSTHDR(&m))
        memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
    return fd;
}

/* A bus descriptor passed over a socket (SCM_RIGHTS) by a child that then
 * ends: the adapter for every call at once, as the kernel passes the open
 * file itself. */
static void passed(void)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        exit(2);
    const pid_t child = fork();
    if (child == 0)
        _exit(send_descriptor(pair[1], open(BUS, O_RDWR)) ? 0 : 1);
    waitpid(child, NULL, 0);
    const int fd = receive_descriptor(pair[0]);
    const uint8_t reset = 0x06; /* the general call's software reset: no address set yet */
    said("received-write", write(fd, &reset, 1));
    said("received-slave", ioctl(fd, I2C_SLAVE, CHIP));
    print_reg("received-read-mode1", fd, 0x00);
}

/* The chip as a process of the command reads it: LED0..2's ON_L. */
static void reads(const char *who)
{
    const int fd = bus();
    printf("%s-reads %02x %02x\n", who, read_reg(fd, 0x06), read_reg(fd, 0x0a));
    write_reg(fd, 0x0e, 0x33);
    close(fd);
}

/* One chip for every process of the command, in one time order: a fork's
 * child, a posix_spawn'd and a system() process, each of them seeing what
 * the others wrote. */
static void processes(const char *self)
{
    const int fd = bus();
    write_reg(fd, 0x06, 0x11);
    const pid_t child = fork();
    if (child == 0) {
        write_reg(fd, 0x0a, 0x22);
        _exit(0);
    }
    waitpid(child, NULL, 0);
    pid_t spawned;
    char *argv[] = {(char *)self, "reads", "spawned", NULL};
    fflush(stdout);
    if (posix_spawn(&spawned, self, NULL, NULL, argv, environ) == 0)
        waitpid(spawned, NULL, 0);
    char line[4200];
    snprintf(line, sizeof line, "%s reads system", self);
    fflush(stdout);
    (void)!system(line);
    print_reg("parent-reads-led2-on-l", fd, 0x0e);
    /* A descriptor inherited over exec keeps its open file's address: in a
       spawned process, and in a child that execs itself. */
    char number[16];
    snprintf(number, sizeof number, "%d", fd);
    char *inherit[] = {(char *)self, "inherited", number, NULL};
    fflush(stdout);
    if (posix_spawn(&spawned, self, NULL, NULL, inherit, environ) == 0)
        waitpid(spawned, NULL, 0);
    const pid_t execs = fork();
    if (execs == 0) {
        const int own = bus();
        snprintf(number, sizeof number, "%d", own);
        execv(self, inherit);
        _exit(127);
    }
    waitpid(execs, NULL, 0);
    close(fd);
}

/* What follows an open file through processes: a descriptor whose address
 * was set before, inherited by a grandchild; by a child whose parent closes
 * its copy at once; and one a child, its address set, sends its parent over
 * a socket. And what a read of a receive-length message and byte and word
 * data at a page's end put on the wire. */
static void lineage(const char *self)
{
    const int fd = bus();
    write_reg(fd, 0x06, 0x11);
    char number[16];
    snprintf(number, sizeof number, "%d", fd);
    char *inherit[] = {(char *)self, "inherited", number, NULL};
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        pid_t grandchild;
        if (posix_spawn(&grandchild, self, NULL, NULL, inherit, environ) == 0)
            waitpid(grandchild, NULL, 0);
        _exit(0);
    }
    waitpid(child, NULL, 0);
    const int lone = bus();
    snprintf(number, sizeof number, "%d", lone);
    pid_t spawned;
    if (posix_spawn(&spawned, self, NULL, NULL, inherit, environ) == 0) {
        close(lone);
        waitpid(spawned, NULL, 0);
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        exit(2);
    const pid_t sender = fork();
    if (sender == 0) {
        const int sent = send_descriptor(pair[1], bus());
        char byte;
        (void)!read(pair[1], &byte, 1); /* held open until the parent has it */
        _exit(sent ? 0 : 1);
    }
    const int received = receive_descriptor(pair[0]);
    print_reg("received-set-reads", received, 0x06);
    (void)!write(pair[0], "", 1);
    waitpid(sender, NULL, 0);
    /* The Pi's adapter reads no length of its own: as many bytes as the
       message's first said. */
    uint8_t reg = 0x06, block[1 + 32 + 1] = {1};
    struct i2c_msg msgs[] = {{.addr = CHIP, .flags = 0, .len = 1, .buf = &reg},
                             {.addr = CHIP, .flags = I2C_M_RD | I2C_M_RECV_LEN, .len = sizeof block, .buf = block}};
    struct i2c_rdwr_ioctl_data rdwr = {.msgs = msgs, .nmsgs = 2};
    said("recv-len", ioctl(fd, I2C_RDWR, &rdwr) == 2 ? 0 : -1);
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t *p = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(p + page, page, PROT_NONE);
    p[page - 1] = 0x42;
    said("byte-write-at-page-end", smbus(fd, I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_BYTE_DATA, (void *)(p + page - 1)));
    said("byte-read-at-page-end", smbus(fd, I2C_SMBUS_READ, 0x06, I2C_SMBUS_BYTE_DATA, (void *)(p + page - 1)));
    p[page - 2] = 0x34;
    p[page - 1] = 0x12;
    said("word-write-at-page-end", smbus(fd, I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_WORD_DATA, (void *)(p + page - 2)));
    said("word-read-at-page-end", smbus(fd, I2C_SMBUS_READ, 0x06, I2C_SMBUS_WORD_DATA, (void *)(p + page - 2)));
    close(fd);
}

/* A program that closes the bus at its exit (a destructor's close), ended
 * by the stop point inside a transfer. */
static int closed_at_exit = -1;
static void close_at_exit(void) { close(closed_at_exit); }
static void exit_closes(void)
{
    closed_at_exit = bus();
    atexit(close_at_exit);
    for (int i = 0; i < 5; ++i)
        write_reg(closed_at_exit, 0x06, (uint8_t)i);
}

/* Standard output put on the bus and back, as a program that sends a
 * shell's redirection for a while: stdio writes the adapter, then its own
 * file again. */
static void stdout_back(void)
{
    fflush(stdout);
    const int saved = dup(1), fd = open(BUS, O_WRONLY);
    dup2(fd, 1);
    printf("\006");
    const int sent = fflush(stdout);
    dup2(saved, 1);
    printf("stdout-back %s\n", sent == 0 ? "ok" : "failed");
    exit(fflush(stdout) == 0 ? 0 : 1);
}

/* A descriptor of the bus it was given, its address set before. */
static void inherited(const char *number)
{
    printf("inherited-reads %02x\n", read_reg(atoi(number), 0x06));
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *c = argv[1], *dir = argc > 2 ? argv[2] : "/tmp";
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!strcmp(c, "descriptors"))
        descriptors(dir);
    else if (!strcmp(c, "positioned"))
        positioned();
    else if (!strcmp(c, "paths"))
        paths(dir);
    else if (!strcmp(c, "memory"))
        memory();
    else if (!strcmp(c, "answers"))
        answers();
    else if (!strcmp(c, "select"))
        waits(0);
    else if (!strcmp(c, "busy"))
        waits(1);
    else if (!strcmp(c, "handler-writes"))
        handler_writes();
    else if (!strcmp(c, "waiting"))
        waiting();
    else if (!strcmp(c, "forks"))
        forks();
    else if (!strcmp(c, "long-sleeps"))
        long_sleeps();
    else if (!strcmp(c, "threads"))
        threads();
    else if (!strcmp(c, "limits"))
        limits();
    else if (!strcmp(c, "vfs"))
        vfs(dir);
    else if (!strcmp(c, "pec"))
        pec();
    else if (!strcmp(c, "own-handlers"))
        own_handlers();
    else if (!strcmp(c, "daemon-fds"))
        daemon_fds(dir);
    else if (!strcmp(c, "nofile"))
        nofile();
    else if (!strcmp(c, "signal-sleeps"))
        signal_sleeps();
    else if (!strcmp(c, "handler-transfers"))
        handler_transfers();
    else if (!strcmp(c, "processes"))
        processes(argv[0]);
    else if (!strcmp(c, "passed"))
        passed();
    else if (!strcmp(c, "freopen"))
        reopened(dir);
    else if (!strcmp(c, "reads"))
        reads(dir);
    else if (!strcmp(c, "inherited"))
        inherited(dir);
    else if (!strcmp(c, "lineage"))
        lineage(argv[0]);
    else if (!strcmp(c, "exit-closes"))
        exit_closes();
    else if (!strcmp(c, "stdout-back"))
        stdout_back();
    else
        return 2;
    return 0;
}
