/*
 * The kernel's parallel-port device (ppdev): the ports the kernel lists
 * under /proc/sys/dev/parport with their base addresses and the drivers
 * registered on them, and the claim of /dev/parportN with the lines
 * forward, exclusive where no other driver is registered and shared
 * otherwise, with what to say when it is refused.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

#include "linux_files.h"
#include "linux_ppdev.h"
#include "platform.h"

const char *const LINUX_PARPORT_PROC = "/proc/sys/dev/parport";

namespace
{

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
} // namespace

int linux_ppdev_open(const std::string &dev, const std::string &name, bool absent_ok)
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
        std::vector<std::string> holders = linux_parport_holders(LINUX_PARPORT_PROC, name);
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

std::vector<linux_parport> linux_list_parports(const std::string &procdir, bool with_unknown)
{
    std::vector<linux_parport> ports;
    DIR *d = opendir(procdir.c_str());
    if (!d)
        return ports;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char text[64];
        char *end = text;
        unsigned long addr = 0;
        bool known =
            linux_read_small_file((procdir + "/" + e->d_name + "/base-addr").c_str(), text, sizeof text);
        if (known) {
            errno = 0;
            addr = std::strtoul(text, &end, 10);
            known = end != text && errno == 0 && addr <= 0xFFFF;
        }
        if (known)
            ports.push_back({e->d_name, static_cast<uint16_t>(addr), true});
        else if (with_unknown)
            ports.push_back({e->d_name, 0, false});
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
                  base, LINUX_PARPORT_PROC);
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
