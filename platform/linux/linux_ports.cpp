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

/* Why the device could not be had, and what to do about it. `what` is
 * the step that failed, said as "<device>を<what>" (開けません,
 * 確保できません, 設定できません); the system's errno text stays as it is. */
void ppdev_problem(const char *what, const std::string &dev, int err)
{
    const char *hint = "";
    if (err == ENOENT)
        hint = "(ppdev モジュールを読み込んでください: modprobe ppdev)";
    else if (err == EACCES || err == EPERM)
        hint = "(root で実行するか、デバイスを持つグループ(普通は lp)にユーザーを加えてください)";
    else if (err == EBUSY)
        hint = "(lp など、ほかのプログラムかドライバがポートを使っています)";
    con_printf("%sを%s: %s%s。\n", dev.c_str(), what, std::strerror(err), hint);
}

/* SIGALRM during a shared claim: only interrupts the kernel's wait. */
void claim_timeout(int) {}

/* PPCLAIM bounded in time: the kernel sleeps until the port is free, and a
 * driver that prints holds it as long as the job lasts. False with errno
 * set (EINTR: still held when the time was up). */
bool claim_within(int fd, int seconds)
{
    struct sigaction sa, old_sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = claim_timeout; /* no SA_RESTART: the claim returns EINTR */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_sa);
    struct itimerval limit, old_limit;
    std::memset(&limit, 0, sizeof limit);
    limit.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &limit, &old_limit);
    int r = ioctl(fd, PPCLAIM);
    int err = errno;
    /* whatever timer the process had runs on (less the time spent here) */
    std::memset(&limit, 0, sizeof limit);
    setitimer(ITIMER_REAL, &limit, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    if (old_limit.it_value.tv_sec || old_limit.it_value.tv_usec) {
        old_limit.it_value.tv_sec =
            old_limit.it_value.tv_sec > seconds ? old_limit.it_value.tv_sec - seconds : 0;
        if (!old_limit.it_value.tv_sec && !old_limit.it_value.tv_usec)
            old_limit.it_value.tv_usec = 1;
        setitimer(ITIMER_REAL, &old_limit, nullptr);
    }
    errno = err;
    return r == 0;
}

/* Claim the device, lines forward (the data lines drive the cable).
 * Exclusive first: no other driver may use the port while it carries the
 * recorder's lines. The kernel refuses that with ENXIO while any other
 * driver (lp, most often) is registered on the port, even an idle one;
 * then the claim is shared, which still keeps every other driver off the
 * port for as long as it is held, since ppdev's claim cannot be
 * preempted. Returns the descriptor or -1 after saying why; with
 * absent_ok, -2 without a word when there is no device to open. */
int ppdev_open(const std::string &dev, const std::string &name, bool absent_ok = false)
{
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (absent_ok && (err == ENOENT || err == ENODEV || err == ENXIO))
            return -2; /* no ppdev module, or no device behind the node */
        ppdev_problem("開けません", dev, err);
        return -1;
    }
    if (ioctl(fd, PPEXCL) != 0 || ioctl(fd, PPCLAIM) != 0) {
        int err = errno;
        close(fd);
        if (err != ENXIO) {
            ppdev_problem("確保できません", dev, err);
            return -1;
        }
        std::vector<std::string> holders = linux_parport_holders(PARPORT_PROC, name);
        con_printf("%s\n", linux_shared_claim_note(dev, holders).c_str());
        /* the exclusive flag cannot be taken back: a new descriptor */
        fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ppdev_problem("開けません", dev, errno);
            return -1;
        }
        if (!claim_within(fd, LINUX_CLAIM_SECONDS)) {
            err = errno;
            close(fd);
            if (err == EINTR)
                con_printf("%s\n", linux_claim_timeout_line(dev, holders).c_str());
            else
                ppdev_problem("確保できません", dev, err);
            return -1;
        }
    }
    int mode = IEEE1284_MODE_COMPAT;
    int forward = 0;
    if (ioctl(fd, PPSETMODE, &mode) != 0 || ioctl(fd, PPDATADIR, &forward) != 0) {
        int err = errno;
        close(fd);
        ppdev_problem("設定できません", dev, err);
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

std::vector<linux_parport> linux_list_parports(const std::string &procdir)
{
    std::vector<linux_parport> ports;
    DIR *d = opendir(procdir.c_str());
    if (!d)
        return ports;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char text[64];
        if (!linux_read_small_file((procdir + "/" + e->d_name + "/base-addr").c_str(), text, sizeof text))
            continue;
        char *end;
        errno = 0;
        unsigned long addr = std::strtoul(text, &end, 10);
        if (end == text || errno != 0 || addr > 0xFFFF)
            continue;
        ports.push_back({e->d_name, static_cast<uint16_t>(addr)});
    }
    closedir(d);
    return ports;
}

std::string linux_find_parport(const std::string &procdir, uint16_t base)
{
    for (const linux_parport &p : linux_list_parports(procdir))
        if (p.base == base)
            return p.name;
    return "";
}

std::vector<std::string> linux_parport_holders(const std::string &procdir, const std::string &name)
{
    /* the kernel lists every driver registered on a port as a directory
     * under devices/, beside the file "active" */
    std::vector<std::string> holders;
    DIR *d = opendir((procdir + "/" + name + "/devices").c_str());
    if (!d)
        return holders;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::strcmp(e->d_name, "active") == 0)
            continue;
        holders.push_back(e->d_name);
    }
    closedir(d);
    return holders;
}

namespace
{

std::string holder_words(const std::vector<std::string> &holders)
{
    if (holders.empty())
        return "他のドライバ(lp など)";
    std::string s = "他のドライバ(";
    for (size_t i = 0; i < holders.size(); i++)
        s += (i ? ", " : "") + holders[i];
    return s + ")";
}

} // namespace

std::string linux_shared_claim_note(const std::string &dev, const std::vector<std::string> &holders)
{
    return dev + " には" + holder_words(holders) +
           "が登録されているため占有できません。共有で確保して使います"
           "(占有するには rmmod lp で外すか、プリンタのサービスを止めてください)。";
}

std::string linux_claim_timeout_line(const std::string &dev, const std::vector<std::string> &holders)
{
    char secs[16];
    std::snprintf(secs, sizeof secs, "%d", LINUX_CLAIM_SECONDS);
    return dev + " は" + holder_words(holders) + "が使用中で、" + secs +
           "秒待っても確保できませんでした。印刷が終わるのを待つか、rmmod lp "
           "またはプリンタのサービスを止めてから、もう一度実行してください。";
}

std::string linux_unlisted_base_line(uint16_t base, const std::vector<linux_parport> &ports)
{
    char head[160];
    std::snprintf(head, sizeof head,
                  "注意: 出力ポート %04x はカーネルのパラレルポート(%s)にありません。見つかったポート: ",
                  base, PARPORT_PROC);
    std::string s = head;
    if (ports.empty())
        s += "なし";
    for (size_t i = 0; i < ports.size(); i++) {
        char one[64];
        std::snprintf(one, sizeof one, "%s%s=%04x", i ? ", " : "", ports[i].name.c_str(), ports[i].base);
        s += one;
    }
    return s + "。アドレスが違うときは -p で指定してください。";
}

std::string linux_ppdev_input_refusal(const std::string &dev, uint16_t out, uint16_t in)
{
    char s[320];
    std::snprintf(s, sizeof s,
                  "%s で読めるのはステータスレジスタ(%04x)だけです。入力ポート %04x は使えません"
                  "(-p の入力ポートは出力ポート+1にしてください)。",
                  dev.c_str(), static_cast<unsigned>((out + 1) & 0xFFFF), in);
    return s;
}

bool linux_ppdev_wanted(const char *env)
{
    return env && *env && std::strcmp(env, "0") != 0;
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
    std::vector<linux_parport> listed = linux_list_parports(PARPORT_PROC);
    std::string name;
    for (const linux_parport &p : listed)
        if (p.base == out)
            name = p.name;
    if (name.empty()) {
        DIR *d = opendir(PARPORT_PROC);
        if (d) { /* without the listing (no parport module) nothing can be said */
            closedir(d);
            con_printf("%s\n", linux_unlisted_base_line(out, listed).c_str());
        }
        return -1;
    }
    /* without the ppdev module there is nothing to hold the port with */
    int fd = ppdev_open("/dev/" + name, name, true);
    if (fd == -1)
        ports_refused();
    return fd < 0 ? -1 : fd;
}

} // namespace

void plat_io_setup(uint16_t out_port, uint16_t in_port, uint8_t idle_byte)
{
    /* MAGNO_PPDEV asks for the kernel's device even where direct access
     * would work (a port only ppdev reaches the right way, or a test
     * device in its place) */
    bool ppdev_only = linux_ppdev_wanted(std::getenv("MAGNO_PPDEV"));
    if (!ppdev_only && ioperm(out_port, 1, 1) == 0 && ioperm(in_port, 1, 1) == 0) {
        int fd = hold_for_direct(out_port);
        ports_ready(PLAT_PORT_DIRECT, out_port, in_port, idle_byte, fd);
        linux_gate_prepare();
        return;
    }
    int err = ppdev_only ? 0 : errno;
    if (!ppdev_only)
        ioperm(out_port, 1, 0);

    std::string name = linux_find_parport(PARPORT_PROC, out_port);
    int fd = -1;
    if (!name.empty()) {
        std::string dev = "/dev/" + name;
        if (in_port != static_cast<uint16_t>(out_port + 1)) {
            con_printf("%s\n", linux_ppdev_input_refusal(dev, out_port, in_port).c_str());
            ports_refused();
        }
        fd = ppdev_open(dev, name);
        if (fd >= 0) {
            ports_ready(PLAT_PORT_PPDEV, out_port, in_port, idle_byte, fd);
            /* every access is a system call of a microsecond or so; the
             * user should know why timing is coarser than usual */
            if (ppdev_only)
                con_printf("ポートは /dev/%s 経由で使います(MAGNO_PPDEV)。\n", name.c_str());
            else
                con_printf("ポートは /dev/%s 経由で使います(直接アクセスは拒否されました: %s)。\n",
                           name.c_str(), std::strerror(err));
            linux_gate_prepare();
            return;
        }
    }
    if (!ppdev_only)
        con_printf("%s\n", linux_ioperm_refusal(err, out_port, in_port).c_str());
    if (name.empty())
        con_printf("ベースアドレス 0x%04x のパラレルポートデバイスがありません(%s を見てください。parport_pc "
                   "モジュールは読み込まれていますか?)。\n",
                   out_port, PARPORT_PROC);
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
