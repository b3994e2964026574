/*
 * The printer port: straight in and out instructions once ioperm has
 * opened the two ports to this process, otherwise the kernel's
 * parallel-port device (ppdev), whose data register is the output port
 * and whose status register is the input port.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

#include "linux_internal.h"

enum plat_port_mode plat_port_mode = PLAT_PORT_NONE;

bool linux_read_small_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return true;
}

linux_port_state linux_ports = {0, 0, 0, -1};
volatile sig_atomic_t linux_ports_ready = 0;

namespace
{

const char *const PARPORT_PROC = "/proc/sys/dev/parport";

inline void direct_outb(uint16_t port, uint8_t value)
{
    __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

/* Why the device could not be had, and what to do about it. */
void ppdev_problem(const char *what, const std::string &dev, int err)
{
    const char *hint = "";
    if (err == ENOENT)
        hint = " (load the ppdev module: modprobe ppdev)";
    else if (err == EACCES || err == EPERM)
        hint = " (run as root, or add the user to the group that owns it, usually lp)";
    else if (err == EBUSY)
        hint = " (another program or driver, such as lp, holds the port)";
    con_printf("Cannot %s %s: %s%s.\n", what, dev.c_str(), std::strerror(err), hint);
}

/* Claim the device exclusively, lines forward (the data lines drive the
 * cable). Returns the descriptor or -1 after saying why. */
int ppdev_open(const std::string &dev)
{
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ppdev_problem("open", dev, errno);
        return -1;
    }
    /* exclusive before the claim: no other driver may share the port
     * while it carries the recorder's lines */
    if (ioctl(fd, PPEXCL) != 0 || ioctl(fd, PPCLAIM) != 0) {
        int err = errno;
        close(fd);
        ppdev_problem("claim", dev, err);
        return -1;
    }
    int mode = IEEE1284_MODE_COMPAT;
    int forward = 0;
    if (ioctl(fd, PPSETMODE, &mode) != 0 || ioctl(fd, PPDATADIR, &forward) != 0) {
        int err = errno;
        close(fd);
        ppdev_problem("set up", dev, err);
        return -1;
    }
    return fd;
}

void ports_ready(enum plat_port_mode mode, uint16_t out, uint16_t in, uint8_t idle, int fd)
{
    linux_ports.out = out;
    linux_ports.in = in;
    linux_ports.idle = idle;
    linux_ports.fd = fd;
    plat_port_mode = mode;
    /* the handler must never see the flag before the state it guards */
    std::atomic_signal_fence(std::memory_order_seq_cst);
    linux_ports_ready = 1;
}

} // namespace

std::string linux_ioperm_refusal(int err, uint16_t out, uint16_t in)
{
    char head[64];
    std::snprintf(head, sizeof head, "Cannot reach ports 0x%04x/0x%04x directly: ", out, in);
    std::string s = head;
    if (err == ENOSYS)
        return s + "this kernel is built without ioperm (ENOSYS). Use the kernel's parallel-port device "
                   "instead (ppdev: modprobe ppdev, then /dev/parportN).";
    if (err == EPERM)
        return s + "permission denied (EPERM). Run as root or with CAP_SYS_RAWIO (a locked-down kernel "
                   "refuses even that), or use the kernel's parallel-port device (ppdev, /dev/parportN).";
    return s + std::strerror(err) + ".";
}

std::string linux_find_parport(const std::string &procdir, uint16_t base)
{
    DIR *d = opendir(procdir.c_str());
    if (!d)
        return "";
    std::string found;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char text[64];
        if (!linux_read_small_file((procdir + "/" + e->d_name + "/base-addr").c_str(), text, sizeof text))
            continue;
        char *end;
        errno = 0;
        unsigned long addr = std::strtoul(text, &end, 10);
        if (end == text || errno != 0)
            continue;
        if (addr == base) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

void linux_ports_to_idle(void)
{
    if (!linux_ports_ready)
        return;
    uint8_t idle = linux_ports.idle;
    if (plat_port_mode == PLAT_PORT_DIRECT)
        direct_outb(linux_ports.out, idle);
    else if (plat_port_mode == PLAT_PORT_PPDEV)
        ioctl(linux_ports.fd, PPWDATA, &idle); /* a bare system call: fine in a handler */
}

void plat_io_setup(uint16_t out_port, uint16_t in_port, uint8_t idle_byte)
{
    if (ioperm(out_port, 1, 1) == 0 && ioperm(in_port, 1, 1) == 0) {
        ports_ready(PLAT_PORT_DIRECT, out_port, in_port, idle_byte, -1);
        linux_gate_prepare();
        return;
    }
    int err = errno;
    ioperm(out_port, 1, 0);

    std::string name = linux_find_parport(PARPORT_PROC, out_port);
    int fd = -1;
    if (!name.empty()) {
        fd = ppdev_open("/dev/" + name);
        if (fd >= 0) {
            ports_ready(PLAT_PORT_PPDEV, out_port, in_port, idle_byte, fd);
            /* every access is a system call of a microsecond or so; the
             * user should know why timing is coarser than usual */
            con_printf("Ports reached through /dev/%s (direct access refused: %s).\n", name.c_str(),
                       std::strerror(err));
            linux_gate_prepare();
            return;
        }
    }
    con_printf("%s\n", linux_ioperm_refusal(err, out_port, in_port).c_str());
    if (name.empty())
        con_printf("No parallel-port device has base address 0x%04x (see %s; is the parport_pc module "
                   "loaded?).\n",
                   out_port, PARPORT_PROC);
    con_flush();
    std::exit(1);
}

void plat_outb(uint16_t port, uint8_t value)
{
    if (plat_port_mode == PLAT_PORT_DIRECT) {
        direct_outb(port, value);
    } else if (plat_port_mode == PLAT_PORT_PPDEV && port == linux_ports.out) {
        ioctl(linux_ports.fd, PPWDATA, &value);
    }
    /* before set-up, or another port through ppdev: not the cable's */
}

uint8_t plat_ppdev_inb(uint16_t port)
{
    unsigned char v = 0xFF; /* a port that is not there reads all ones */
    if (plat_port_mode != PLAT_PORT_PPDEV)
        return v;
    if (port == linux_ports.in)
        ioctl(linux_ports.fd, PPRSTATUS, &v);
    else if (port == linux_ports.out)
        ioctl(linux_ports.fd, PPRDATA, &v);
    return v;
}
