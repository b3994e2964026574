/*
 * The C library's entry points the rig stands in front of: open and its
 * variants, read (a key read of the tool), ioperm, mlockall, opendir,
 * close and ioctl. Anything not the rig's goes on to the C library.
 */
#include <cstdarg>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "rig.h"

namespace rig_dev
{

/* The C library's open, behind the rig's. */
open_t next_open()
{
    static open_t next = next_fn<open_t>("open");
    return next;
}

/* open and open64: a path the rig serves from its tree, any other by the
 * C library's function next. */
int open_or(open_t next, const char *path, int flags, mode_t mode)
{
    bool handled;
    int fd = open_redirected(path, flags, mode, handled);
    return handled ? fd : next(path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace rig_dev

using namespace rig_dev;

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_or(next_open(), path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    static open_t next = next_fn<open_t>("open64");
    return open_or(next, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    return open(path, flags);
}

int __open64_2(const char *path, int flags)
{
    return open64(path, flags);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    bool handled;
    int fd = open_redirected(path, flags, mode, handled);
    if (handled)
        return fd;
    using openat_t = int (*)(int, const char *, int, ...);
    static openat_t real_openat = next_fn<openat_t>("openat");
    return real_openat(dirfd, path, flags, mode);
}

/* A key read of the tool (one byte from standard input): the simulated
 * user at the recorder, who presses PLAY then when the cable has no
 * control lines (-n), as with magno-sim. */
ssize_t read(int fd, void *buf, size_t n)
{
    using read_t = ssize_t (*)(int, void *, size_t);
    static read_t real_read = next_fn<read_t>("read");
    ssize_t r = real_read(fd, buf, n);
    if (rig && rig->rec && fd == 0 && n == 1 && !rig->in_call) {
        rig->in_call = true;
        uint64_t t = now_ns();
        if (rig->trace.enabled())
            rig->trace.event(t, "key");
        rig->rec->key(t);
        rig->in_call = false;
    }
    return r;
}

/* With direct access granted by the rig, ioperm succeeds for any range;
 * the instructions then fault and are carried out by on_io_fault. */
int ioperm(unsigned long from, unsigned long num, int turn_on)
{
    using ioperm_t = int (*)(unsigned long, unsigned long, int);
    static ioperm_t real_ioperm = next_fn<ioperm_t>("ioperm");
    if (rig && rig->direct)
        return 0;
    return real_ioperm(from, num, turn_on);
}

/* Noted in the trace: the lines must be at rest before the memory is
 * locked, which may take a while on a big process. */
int mlockall(int flags)
{
    using mlockall_t = int (*)(int);
    static mlockall_t real_mlockall = next_fn<mlockall_t>("mlockall");
    if (rig && rig->trace.enabled())
        rig->trace.event(now_ns(), "sys", "mlockall");
    return real_mlockall(flags);
}

DIR *opendir(const char *path)
{
    using opendir_t = DIR *(*)(const char *);
    static opendir_t real_opendir = next_fn<opendir_t>("opendir");
    std::string real = redirect(path);
    return real_opendir(real.empty() ? path : real.c_str());
}

int close(int fd)
{
    using close_t = int (*)(int);
    static close_t real_close = next_fn<close_t>("close");
    if (rig && !rig->in_call) {
        auto it = rig->devs.find(fd);
        if (it != rig->devs.end()) {
            Device &d = it->second;
            Port &p = rig->ports[d.port];
            if (d.claimed)
                ppdev_release(fd, d);
            if (d.registered) {
                p.registered--;
                if (d.excl)
                    p.excl_held = false;
            }
            trace_dev("close", d.port);
            rig->devs.erase(it);
        }
    }
    return real_close(fd);
}

int ioctl(int fd, unsigned long req, ...)
{
    /* a claim may sleep: from here on it takes signals as the kernel's
     * sleep does (rig_ppdev.cpp) */
    bool claim = rig && req == PPCLAIM;
    sigset_t before;
    if (claim)
        claim_hold_signals(before);
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (rig) {
        auto it = rig->devs.find(fd);
        if (it != rig->devs.end()) {
            if (rig->in_call) {
                /* a signal handler putting the lines at rest while a
                 * request is under way: the latch takes the byte, the
                 * model (in the middle of that request) is left alone */
                if (req == PPWDATA)
                    data_latch(rig->ports[it->second.port], get<unsigned char>(arg));
                if (claim)
                    claim_restore_signals(before);
                return 0;
            }
            rig->in_call = true;
            if (claim)
                rig->claim_mask = before;
            int err = ppdev_ioctl(fd, it->second, req, arg);
            rig->in_call = false;
            if (claim)
                claim_restore_signals(before);
            if (err) {
                errno = err;
                return -1;
            }
            return 0;
        }
    }
    if (claim)
        claim_restore_signals(before);
    using ioctl_t = int (*)(int, unsigned long, ...);
    static ioctl_t real_ioctl = next_fn<ioctl_t>("ioctl");
    return real_ioctl(fd, req, arg);
}

} // extern "C"
