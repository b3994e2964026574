/*
 * A printer port for a machine that has none, put under the real magno
 * with LD_PRELOAD (tools/rig/run). It answers where the kernel would:
 *   - the parallel-port listing and the device nodes come from a fake
 *     tree (rig_paths.cpp);
 *   - an open device node is a ppdev descriptor whose ioctls behave as the
 *     kernel's ppdev does, refusals included (rig_ppdev.cpp);
 *   - with direct access the in and out instructions are carried out on
 *     the tree's ports (rig_direct.cpp);
 *   - behind the data and status registers sits the simulated recorder,
 *     run in real time, every access held for the cost of a port access
 *     (rig_bus.cpp), or, under tools/rig/link, the port of another program
 *     on the far end of a cable (rig_link.cpp).
 * The C library's functions it stands in front of are in rig_shims.cpp;
 * its configuration and its start and end in rig_load.cpp and
 * rig_options.cpp. A one-byte read of standard input is the tool's key
 * read: the recorder hears of it as magno-sim's does.
 */
#ifndef MAGNO_RIG_H
#define MAGNO_RIG_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

#include "options.h"
#include "rig_link_bus.h"
#include "recorder.h"
#include "trace.h"

namespace rig_dev
{

const char *const DEV_PREFIX = "/dev/parport";
const char *const PROC_PREFIX = "/proc/sys/dev/parport";

/* The transport state of PLAY, as the recorder reports it. */
const uint8_t ST_PLAY = 0x02;

struct Port {
    std::string name;
    int base = -1;          /* from the tree's base-addr; -1: not listed */
    uint8_t data = 0x00;    /* the kernel's probe leaves the data lines at 0 */
    uint8_t control = 0x0C; /* nInit high, the others at rest */
    bool reverse = false;   /* data lines turned to input */
    bool other_driver = false;
    bool other_busy = false;
    int registered = 0; /* ppdev devices registered on the port */
    bool excl_held = false;
    int claimed_by = -1; /* descriptor holding the port */
};

struct Device {
    std::string port;
    bool excl = false, registered = false, claimed = false;
    int mode = IEEE1284_MODE_COMPAT;
    int flags = 0;
};

/* A log2 histogram of gaps in microseconds: bucket k holds gaps below 2^k us. */
const int GAP_BUCKETS = 24;

struct Gaps {
    uint64_t last = 0;
    bool have = false;
    uint64_t worst = 0;
    uint64_t worst_at = 0;
    uint64_t count = 0;
    uint64_t hist[GAP_BUCKETS] = {};
    void add(uint64_t t)
    {
        if (have) {
            uint64_t g = t - last;
            if (g > worst) {
                worst = g;
                worst_at = t;
            }
            count++;
            int k = 0;
            while (k < GAP_BUCKETS - 1 && (g >> k) >= 1000)
                k++;
            hist[k]++;
        }
        last = t;
        have = true;
    }
    void cut() { have = false; }
};

struct Rig {
    std::string root;
    sim::Options opt;
    std::unique_ptr<recorder_model::Recorder> rec;
    recorder_model::Trace trace;
    uint64_t t0 = 0;
    uint32_t port_ns = 1000;
    std::map<std::string, Port> ports;
    std::map<int, Device> devs;
    std::string report;
    FILE *report_file = nullptr; /* opened at load, written at exit */
    bool in_call = false;
    bool direct = false;
    uint64_t reads = 0, writes = 0;
    /* between status reads while the tape's signal plays: from the first
     * level change of the read-data line after PLAY to the next data write
     * (the STOP frame), so that the tool's waits before and after its
     * sampling loop are not counted */
    Gaps play_reads;
    bool play_signal = false, play_done = false;
    uint8_t play_last = 0;
    /* --stall T:D: the next hold-up of opt.stalls still to come */
    size_t next_stall = 0;
    /* --claim-hold: a claim is held this long on its way into the kernel,
     * before it looks at the port */
    uint64_t claim_hold_ns = 0;
    /* the tool's signal mask while a claim is under way: every signal is
     * held from the call's start, and only the claim's sleep lets them in */
    sigset_t claim_mask = {};
    /* tools/rig/link: the bus instead of a recorder (rec is then null),
     * this program's side of it (0 A, 1 B), and the status byte last read */
    Bus *bus = nullptr;
    int side = 0;
    int last_in = -1;
};

extern Rig *rig;

template <typename F> F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

/* The request's argument, whatever its alignment. */
template <typename T> T get(void *arg)
{
    T v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}
template <typename T> void put(void *arg, T v)
{
    std::memcpy(arg, &v, sizeof v);
}

/* rig_load.cpp: configuration */
std::vector<std::string> split(const char *s, char sep);
/* One line on stderr, status 2. */
[[noreturn]] void fail(const std::string &msg);

/* rig_options.cpp: the simulator's options as the rig takes them */
void list_options_and_exit();
void read_options();

/* rig_bus.cpp: register accesses in real time, and the report */
uint64_t raw_ns();
uint64_t now_ns();
uint64_t spend_access(uint64_t start);
void data_write(Port &p, uint8_t v);
/* A write to the data register from a signal handler while a request of
 * the tool is under way: the latch and the pins, the recorder left alone
 * in the middle of that request. */
void data_latch(Port &p, uint8_t v);
uint8_t status_read();
void write_report(FILE *f, uint64_t end);

/* rig_paths.cpp: the fake tree */
bool starts_with(const char *path, const char *prefix);
std::string redirect(const char *path);
int open_redirected(const char *path, int flags, mode_t mode, bool &handled);

/* rig_ppdev.cpp: the kernel's parallel-port device */
void trace_dev(const char *what, const std::string &port, const char *more = "");
void ppdev_release(int fd, Device &d);
/* Every signal held for a claim's way into the kernel, and the mask as it
 * was put back. */
void claim_hold_signals(sigset_t &before);
void claim_restore_signals(const sigset_t &before);
int ppdev_ioctl(int fd, Device &d, unsigned long req, void *arg);

/* rig_link.cpp: two programs on one cable */
void bus_attach(const char *path, const char *side);
void bus_drive(uint8_t v);
uint8_t bus_sense();

/* rig_direct.cpp: in and out instructions with direct access */
void direct_install();

/* rig_shims.cpp: the C library's open behind the rig's */
using open_t = int (*)(const char *, int, ...);
open_t next_open();

} // namespace rig_dev

#endif
