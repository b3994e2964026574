/*
 * The printer port: straight in and out instructions once ioperm has
 * opened the two ports to this process, otherwise the kernel's
 * parallel-port device (ppdev), whose data register is the output port
 * and whose status register is the input port.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

#include "platform.h"
#include "linux_sched.h"
#include "linux_ports.h"
#include "linux_ppdev.h"

enum plat_port_mode plat_port_mode = PLAT_PORT_NONE;

linux_port_state linux_ports = {0, 0, 0, -1};
volatile sig_atomic_t linux_ports_ready = 0;

namespace
{

inline void direct_outb(uint16_t port, uint8_t value)
{
    __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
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
    /* The lines hold what the port last had (the kernel's probe leaves
     * 0x00, which with the usual wiring is the command line active); the
     * recorder must see them at rest before anything else happens. */
    linux_ports_to_idle();
}

} // namespace

std::string linux_ioperm_refusal(int err, uint16_t out, uint16_t in)
{
    char head[64];
    std::snprintf(head, sizeof head, "ポート 0x%04x/0x%04x に直接アクセスできません: ", out, in);
    std::string s = head;
    if (err == ENOSYS)
        return s + "このカーネルは ioperm なしでビルドされています(ENOSYS)。代わりにカーネルのパラレルポート"
                   "デバイスを使ってください(ppdev: modprobe ppdev のあと /dev/parportN)。";
    if (err == EPERM)
        return s +
               "権限がありません(EPERM)。root か CAP_SYS_RAWIO で実行するか(ロックダウンされたカーネルは"
               "それでも拒みます)、カーネルのパラレルポートデバイス(ppdev、/dev/parportN)を使ってください。";
    return s + std::strerror(err) + "。";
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

namespace
{

[[noreturn]] void ports_refused()
{
    con_flush();
    std::exit(1);
}

/* Direct access: the kernel's parallel-port device of that base, when
 * there is one, is claimed all the same and held for the run, so that no
 * driver or program takes the port in the middle of it, and so that the
 * data lines are set forward. -1 when there is none to claim. */
int hold_for_direct(uint16_t out)
{
    std::vector<linux_parport> listed = linux_list_parports(LINUX_PARPORT_PROC);
    std::string name;
    for (const linux_parport &p : listed)
        if (p.base == out)
            name = p.name;
    if (name.empty()) {
        DIR *d = opendir(LINUX_PARPORT_PROC);
        if (d) { /* without the listing (no parport module) nothing can be said */
            closedir(d);
            con_printf("%s\n", linux_unlisted_base_line(out, listed).c_str());
        }
        return -1;
    }
    /* without the ppdev module there is nothing to hold the port with */
    int fd = linux_ppdev_open("/dev/" + name, name, true);
    if (fd == -1)
        ports_refused();
    return fd < 0 ? -1 : fd;
}

} // namespace

int linux_ports_direct(uint16_t out_port, uint16_t in_port)
{
    if (ioperm(out_port, 1, 1) == 0 && ioperm(in_port, 1, 1) == 0) {
        plat_port_mode = PLAT_PORT_DIRECT;
        return 0;
    }
    int err = errno;
    ioperm(out_port, 1, 0); /* both or neither */
    return err;
}

void plat_io_setup(uint16_t out_port, uint16_t in_port, uint8_t idle_byte)
{
    /* MAGNO_PPDEV asks for the kernel's device even where direct access
     * would work (a port only ppdev reaches the right way, or a test
     * device in its place) */
    bool ppdev_only = linux_ppdev_wanted(std::getenv("MAGNO_PPDEV"));
    int err = ppdev_only ? 0 : linux_ports_direct(out_port, in_port);
    if (!ppdev_only && err == 0) {
        int fd = hold_for_direct(out_port);
        ports_ready(PLAT_PORT_DIRECT, out_port, in_port, idle_byte, fd);
        linux_sched_prepare();
        return;
    }

    std::string name = linux_find_parport(LINUX_PARPORT_PROC, out_port);
    int fd = -1;
    if (!name.empty()) {
        std::string dev = "/dev/" + name;
        if (in_port != static_cast<uint16_t>(out_port + 1)) {
            con_printf("%s\n", linux_ppdev_input_refusal(dev, out_port, in_port).c_str());
            ports_refused();
        }
        fd = linux_ppdev_open(dev, name);
        if (fd >= 0) {
            ports_ready(PLAT_PORT_PPDEV, out_port, in_port, idle_byte, fd);
            /* every access is a system call of a microsecond or so; the
             * user should know why timing is coarser than usual */
            if (ppdev_only)
                con_printf("ポートは /dev/%s 経由で使います(MAGNO_PPDEV)。\n", name.c_str());
            else
                con_printf("ポートは /dev/%s 経由で使います(直接アクセスは拒否されました: %s)。\n",
                           name.c_str(), std::strerror(err));
            linux_sched_prepare();
            return;
        }
    }
    if (!ppdev_only)
        con_printf("%s\n", linux_ioperm_refusal(err, out_port, in_port).c_str());
    if (name.empty())
        con_printf("ベースアドレス 0x%04x のパラレルポートデバイスがありません(%s を見てください。parport_pc "
                   "モジュールは読み込まれていますか?)。\n",
                   out_port, LINUX_PARPORT_PROC);
    ports_refused();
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
