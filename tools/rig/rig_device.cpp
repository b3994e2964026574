/*
 * A printer port for a machine that has none, put under the real magno
 * with LD_PRELOAD. It answers where the kernel would:
 *   - the parallel-port listing (/proc/sys/dev/parport/...) and the device
 *     nodes (/dev/parportN) are looked up under MAGNO_RIG_ROOT instead;
 *   - an open device node is a ppdev descriptor whose ioctls behave as the
 *     kernel's ppdev does, refusals included (an exclusive claim while
 *     another driver such as lp is registered on the port fails with
 *     ENXIO; a claim of a port that another device holds blocks until a
 *     signal interrupts it);
 *   - behind the data and status registers sits the simulated recorder,
 *     run in real time: a data write hands it the byte at the time of the
 *     write, a status read first runs it up to the time of the read. Every
 *     register access is held for the cost of a port access (ISA: about a
 *     microsecond), spent inside the call as the bus would.
 *
 * Configuration (environment, read once at load):
 *   MAGNO_RIG_ROOT    the fake tree: ROOT/dev/parportN (any regular file)
 *                     and ROOT/proc/sys/dev/parport/parportN/base-addr
 *   MAGNO_RIG_OPTS    the simulator's options, one a line (--tape, --trace,
 *                     --save-tape, --fault, --port-ns ...)
 *   MAGNO_RIG_LP      ports (comma-separated names) on which another
 *                     driver is registered
 *   MAGNO_RIG_LP_BUSY ports on which that driver holds the port (printing)
 *   MAGNO_RIG_REVERSE ports whose data lines an earlier user left reversed
 *   MAGNO_RIG_REPORT  file for the figures of the run, written at exit
 *   MAGNO_RIG_DIRECT  1: ioperm succeeds, and the in and out instructions
 *                     (which then fault, the process having no real I/O
 *                     permission) are carried out on the ports listed in
 *                     the tree: data register at the base, status register
 *                     at base + 1, control register at base + 2
 * A one-byte read of standard input is the tool's key read: the recorder
 * hears of it as magno-sim's does.
 * Without MAGNO_RIG_ROOT every call goes straight to the C library. Every
 * port of the tree carries the same cable: one recorder.
 */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

#include "options.h"
#include "recorder.h"
#include "trace.h"

namespace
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
    std::unique_ptr<sim::Recorder> rec;
    sim::Trace trace;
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
};

Rig *rig = nullptr;

template <typename F> F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint64_t raw_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t now_ns()
{
    return raw_ns() - rig->t0;
}

/* The bus cycle: the access ends port_ns after it began. */
uint64_t spend_access(uint64_t start)
{
    uint64_t end = start + rig->port_ns, t;
    while ((t = now_ns()) < end) {
    }
    return t;
}

std::vector<std::string> split(const char *s, char sep)
{
    std::vector<std::string> out;
    if (!s)
        return out;
    std::string cur;
    for (const char *p = s;; p++) {
        if (*p == sep || *p == '\0') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (!*p)
                break;
        } else {
            cur += *p;
        }
    }
    return out;
}

bool starts_with(const char *path, const char *prefix)
{
    return path && std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

/* The fake tree's copy of a path the rig serves, or "" for any other. */
std::string redirect(const char *path)
{
    if (!rig || !path)
        return "";
    if (starts_with(path, DEV_PREFIX) || starts_with(path, PROC_PREFIX))
        return rig->root + path;
    return "";
}

/* The tool's own arguments, as the kernel holds them. */
std::vector<std::string> own_args()
{
    std::vector<std::string> args;
    FILE *f = std::fopen("/proc/self/cmdline", "r");
    if (!f)
        return args;
    std::string cur;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    std::fclose(f);
    return args;
}

void fail(const std::string &msg)
{
    /* the simulator's own messages name the simulator */
    const char *text = msg.compare(0, 11, "magno-sim: ") == 0 ? msg.c_str() + 11 : msg.c_str();
    std::fprintf(stderr, "magno-rig: %s\n", text);
    _exit(2);
}

void trace_dev(const char *what, const std::string &port, const char *more = "")
{
    if (rig->trace.enabled())
        rig->trace.eventf(now_ns(), "ppdev", "%s %s%s%s", what, port.c_str(), *more ? " " : "", more);
}

void mark_ports(const char *env, bool Port::*flag)
{
    for (const std::string &name : split(std::getenv(env), ','))
        rig->ports[name].*flag = true;
}

void data_write(Port &p, uint8_t v);
uint8_t status_read();

/* The register at a port address of the tree, as the bus decodes it. */
Port *port_at(uint16_t addr, int &reg)
{
    for (auto &e : rig->ports) {
        Port &p = e.second;
        if (p.base >= 0 && addr >= p.base && addr <= p.base + 2) {
            reg = addr - p.base;
            return &p;
        }
    }
    return nullptr;
}

uint8_t direct_in(uint16_t addr)
{
    int reg;
    Port *p = port_at(addr, reg);
    if (!p)
        return 0xFF; /* nothing answers: the bus floats high */
    if (reg == 1)
        return status_read();
    spend_access(now_ns());
    return reg == 0 ? (p->reverse ? 0xFF : p->data) : p->control;
}

void direct_out(uint16_t addr, uint8_t v)
{
    int reg;
    Port *p = port_at(addr, reg);
    if (!p)
        return;
    if (reg == 0) {
        data_write(*p, v);
    } else if (reg == 2) {
        spend_access(now_ns());
        p->control = v;
        p->reverse = (v & 0x20) != 0; /* the direction bit */
    }
}

/* The in and out instructions the tool runs with direct access fault
 * here; each is carried out and the tool goes on behind it. Any other
 * fault is the tool's own: the default action takes over. */
void on_io_fault(int, siginfo_t *, void *ctx)
{
    ucontext_t *uc = static_cast<ucontext_t *>(ctx);
    greg_t *g = uc->uc_mcontext.gregs;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(g[REG_RIP]);
    uint16_t addr;
    int len;
    switch (ip[0]) {
    case 0xEC: /* in al, dx */
    case 0xEE: /* out dx, al */
        addr = static_cast<uint16_t>(g[REG_RDX]);
        len = 1;
        break;
    case 0xE4: /* in al, imm8 */
    case 0xE6: /* out imm8, al */
        addr = ip[1];
        len = 2;
        break;
    default:
        signal(SIGSEGV, SIG_DFL);
        return;
    }
    bool in = ip[0] == 0xEC || ip[0] == 0xE4;
    if (rig->in_call) {
        /* the tool's signal handler idling the lines in the middle of a
         * request of its main flow: the latch only */
        if (!in) {
            int reg;
            if (Port *p = port_at(addr, reg))
                if (reg == 0)
                    p->data = static_cast<uint8_t>(g[REG_RAX]);
        }
    } else {
        rig->in_call = true;
        if (in)
            g[REG_RAX] = (g[REG_RAX] & ~static_cast<greg_t>(0xFF)) | direct_in(addr);
        else
            direct_out(addr, static_cast<uint8_t>(g[REG_RAX]));
        rig->in_call = false;
    }
    g[REG_RIP] += len;
}

/* The simulator's options the rig cannot honour: they are about its
 * virtual processor and virtual time, and the rig runs the real tool on
 * the real processor in real time. */
const struct {
    const char *name;
    const char *why;
} unsupported[] = {
    {"--signal-at", "the rig runs in real time: send magno the signal itself (kill -INT PID)"},
    {"--cpu-mhz", "the rig runs magno on the real processor"},
    {"--no-tsc", "the rig runs magno on the real processor"},
    {"--pass-by-pass", "the rig runs magno on the real processor"},
    {"--stall", "the rig runs magno on the real processor"},
};

/* words[1..end): the simulator's options as given, with their values */
void refuse_unsupported(const std::vector<std::string> &words, size_t end)
{
    for (size_t i = 1; i < end; i++) {
        const std::string &w = words[i];
        size_t eq = w.find('=');
        std::string name = w.substr(0, eq);
        for (const auto &u : unsupported)
            if (name == u.name)
                fail(name + " is not for the rig: " + u.why);
        const sim::OptionSpec *s = sim::find_option(name);
        if (s && s->value && eq == std::string::npos)
            i++; /* its value */
    }
}

/* The rig's recorder is behind every port of the tree (--port), not at
 * the cable's port addresses: a cable that names other ones would be
 * ignored, so it is refused. Its bits are the recorder's wiring. */
void refuse_cable_ports()
{
    const sim::Cable c = rig->opt.cable, plain;
    if (c.wp == plain.wp && c.rp == plain.rp)
        return;
    char line[200];
    std::snprintf(
        line, sizeof line,
        "--cable: the rig's recorder is behind every --port, so the cable's ports must stay %x and %x "
        "(not %x and %x): give the ports with --port",
        plain.wp, plain.rp, c.wp, c.rp);
    fail(line);
}

__attribute__((constructor)) void rig_load()
{
    if (std::getenv("MAGNO_RIG_LIST_OPTIONS")) {
        /* for tools/rig/run: which of the simulator's options take a value */
        size_t n = 0;
        const sim::OptionSpec *specs = sim::option_specs(&n);
        for (size_t i = 0; i < n; i++)
            std::printf("%s %d\n", specs[i].name, specs[i].value ? 1 : 0);
        std::fflush(stdout);
        _exit(0);
    }
    const char *root = std::getenv("MAGNO_RIG_ROOT");
    if (!root || !*root)
        return;
    rig = new Rig;
    rig->root = root;
    if (const char *r = std::getenv("MAGNO_RIG_REPORT"))
        rig->report = r;

    /* the simulator's options, then the tool's own command line, so that
     * the recorder knows about a cable without control lines (-n) */
    std::vector<std::string> words = {"magno-rig"};
    for (const std::string &o : split(std::getenv("MAGNO_RIG_OPTS"), '\n'))
        words.push_back(o);
    std::vector<std::string> tool = own_args();
    size_t first_tool = words.size();
    for (size_t i = 1; i < tool.size(); i++)
        words.push_back(tool[i]);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int tool_argi = 0;
    std::string err;
    int r = sim::parse_options(static_cast<int>(words.size()), argv.data(), rig->opt, tool_argi, err);
    if (r != 0)
        fail(r > 0 ? "--help is the simulator's; see magno-sim --help" : err);
    if (static_cast<size_t>(tool_argi) < first_tool)
        fail("'" + words[static_cast<size_t>(tool_argi)] + "' is not a simulator option");
    refuse_unsupported(words, first_tool);
    refuse_cable_ports();
    rig->port_ns = rig->opt.in_ns;
    /* the report's place is checked before the run, not found wanting
     * after it */
    if (!rig->report.empty()) {
        rig->report_file = std::fopen(rig->report.c_str(), "w");
        if (!rig->report_file)
            fail("cannot create report '" + rig->report + "': " + std::strerror(errno));
    }

    /* the ports the kernel lists, with their bases */
    if (DIR *d = opendir((rig->root + PROC_PREFIX).c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.compare(0, 7, "parport") != 0)
                continue;
            if (FILE *f = std::fopen((rig->root + PROC_PREFIX + "/" + name + "/base-addr").c_str(), "r")) {
                int base;
                if (std::fscanf(f, "%d", &base) == 1)
                    rig->ports[name].base = base;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    mark_ports("MAGNO_RIG_LP", &Port::other_driver);
    mark_ports("MAGNO_RIG_LP_BUSY", &Port::other_busy);
    mark_ports("MAGNO_RIG_REVERSE", &Port::reverse);
    for (auto &p : rig->ports) {
        p.second.name = p.first;
        if (p.second.other_busy)
            p.second.other_driver = true; /* a driver holds a port it is registered on */
    }

    if (!rig->opt.trace_file.empty() && !rig->trace.open(rig->opt.trace_file))
        fail("cannot create trace file '" + rig->opt.trace_file + "'");
    rig->rec = sim::Recorder::create(rig->opt, &rig->trace, err);
    if (!rig->rec)
        fail(err);
    rig->t0 = raw_ns();
    rig->rec->advance(0);

    const char *direct = std::getenv("MAGNO_RIG_DIRECT");
    if (direct && *direct && std::strcmp(direct, "0") != 0) {
        rig->direct = true;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_io_fault;
        sa.sa_flags = SA_SIGINFO;
        sigfillset(&sa.sa_mask); /* nothing of the tool's runs in the middle of a bus cycle */
        sigaction(SIGSEGV, &sa, nullptr);
    }
}

void write_report(FILE *f, uint64_t end)
{
    auto gaps = [f](const char *name, const Gaps &g) {
        std::fprintf(f, "%s_count=%" PRIu64 "\n%s_worst_ns=%" PRIu64 "\n%s_worst_at_ns=%" PRIu64 "\n", name,
                     g.count, name, g.worst, name, g.worst_at);
        std::fprintf(f, "%s_hist_us=", name);
        int top = GAP_BUCKETS - 1;
        while (top > 0 && !g.hist[top])
            top--;
        for (int k = 0; k <= top; k++)
            std::fprintf(f, "%s<%llu:%" PRIu64, k ? " " : "", 1ull << k, g.hist[k]);
        std::fprintf(f, "\n");
    };
    std::fprintf(f, "run_ns=%" PRIu64 "\nport_ns=%u\nstatus_reads=%" PRIu64 "\ndata_writes=%" PRIu64 "\n",
                 end, rig->port_ns, rig->reads, rig->writes);
    gaps("play_read_gap", rig->play_reads);
}

__attribute__((destructor)) void rig_unload()
{
    if (!rig)
        return;
    uint64_t end = now_ns();
    std::string err;
    bool ok = rig->rec->finish(end, err);
    rig->trace.close();
    if (rig->report_file) {
        write_report(rig->report_file, end);
        bool written = !std::ferror(rig->report_file);
        if (std::fclose(rig->report_file) != 0)
            written = false;
        if (!written) {
            std::string why = "report '" + rig->report + "' could not be written: " + std::strerror(errno);
            err = ok ? why : err + "\nmagno-rig: " + why;
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "magno-rig: %s\n", err.c_str());
        _exit(2);
    }
}

/* The port a device node names ("/dev/parport0" -> "parport0"). */
std::string port_of(const char *path)
{
    return std::string(path + 5);
}

int ppdev_claim(int fd, Device &d)
{
    if (d.claimed)
        return EINVAL; /* already got it */
    Port &p = rig->ports[d.port];
    p.name = d.port;
    if (!d.registered) {
        /* registration happens at the first claim; an exclusive device
         * wants the port to itself, and nothing joins one */
        if (p.base < 0 || p.excl_held || (d.excl && (p.registered > 0 || p.other_driver))) {
            trace_dev("refused", d.port, d.excl ? "exclusive" : "shared");
            return ENXIO;
        }
        d.registered = true;
        p.registered++;
        if (d.excl)
            p.excl_held = true;
    }
    if ((p.claimed_by >= 0 && p.claimed_by != fd) || p.other_busy) {
        /* parport_claim_or_block: sleep until the holder lets go or a
         * signal arrives */
        trace_dev("blocked", d.port);
        struct timespec ts = {0, 10000000};
        for (;;) {
            if (nanosleep(&ts, nullptr) != 0 && errno == EINTR)
                return EINTR;
        }
    }
    d.claimed = true;
    p.claimed_by = fd;
    trace_dev("claim", d.port, d.excl ? "exclusive" : "shared");
    return 0;
}

void ppdev_release(int fd, Device &d)
{
    Port &p = rig->ports[d.port];
    d.claimed = false;
    if (p.claimed_by == fd)
        p.claimed_by = -1;
    trace_dev("release", d.port);
}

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

void data_write(Port &p, uint8_t v)
{
    uint64_t t = spend_access(now_ns());
    p.data = v;
    rig->writes++;
    if (rig->play_signal)
        rig->play_done = true;
    if (p.reverse)
        return; /* the latch changes, the pins do not */
    if (rig->trace.enabled())
        rig->trace.eventf(t, "out", "%02x", v);
    rig->rec->advance(t);
    rig->rec->write(t, v);
}

uint8_t status_read()
{
    uint64_t t = spend_access(now_ns());
    rig->reads++;
    rig->rec->advance(t);
    uint8_t in = rig->rec->input();
    if (rig->rec->state() != ST_PLAY) {
        rig->play_reads.cut();
        rig->play_signal = rig->play_done = false;
        rig->play_last = in;
        return in;
    }
    if (!rig->play_signal && ((in ^ rig->play_last) & rig->opt.cable.rr))
        rig->play_signal = true;
    rig->play_last = in;
    if (rig->play_signal && !rig->play_done)
        rig->play_reads.add(t);
    return in;
}

/* One ppdev request; 0 or an errno value. */
int ppdev_ioctl(int fd, Device &d, unsigned long req, void *arg)
{
    Port &p = rig->ports[d.port];
    switch (req) {
    case PPEXCL:
        if (d.registered)
            return d.excl ? 0 : EINVAL; /* too late: already registered */
        d.excl = true;
        return 0;
    case PPCLAIM:
        return ppdev_claim(fd, d);
    case PPSETMODE:
        d.mode = get<int>(arg);
        return 0;
    case PPGETMODE:
        put<int>(arg, d.mode);
        return 0;
    case PPGETMODES:
        put<unsigned>(arg, PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE);
        return 0;
    case PPSETFLAGS:
        d.flags = get<int>(arg);
        return 0;
    case PPGETFLAGS:
        put<int>(arg, d.flags);
        return 0;
    default:
        break;
    }
    /* everything else needs the port claimed */
    if (!d.claimed)
        return EINVAL;
    switch (req) {
    case PPRELEASE:
        ppdev_release(fd, d);
        return 0;
    case PPYIELD:
        return 0;
    case PPRSTATUS:
        put<unsigned char>(arg, status_read());
        return 0;
    case PPRDATA:
        spend_access(now_ns());
        put<unsigned char>(arg, p.reverse ? 0xFF : p.data);
        return 0;
    case PPWDATA:
        data_write(p, get<unsigned char>(arg));
        return 0;
    case PPRCONTROL:
        spend_access(now_ns());
        put<unsigned char>(arg, p.control);
        return 0;
    case PPWCONTROL:
        spend_access(now_ns());
        p.control = get<unsigned char>(arg);
        return 0;
    case PPFCONTROL: {
        spend_access(now_ns());
        ppdev_frob_struct fr = get<ppdev_frob_struct>(arg);
        p.control = static_cast<unsigned char>((p.control & ~fr.mask) ^ fr.val);
        return 0;
    }
    case PPDATADIR:
        p.reverse = get<int>(arg) != 0;
        trace_dev("datadir", d.port, p.reverse ? "reverse" : "forward");
        return 0;
    case PPNEGOT:
        return get<int>(arg) == IEEE1284_MODE_COMPAT ? 0 : EIO;
    case PPWCTLONIRQ:
    case PPCLRIRQ:
        return 0;
    default:
        return ENOTTY;
    }
}

using open_t = int (*)(const char *, int, ...);

/* The C library's open, behind the rig's. */
open_t next_open()
{
    static open_t next = next_fn<open_t>("open");
    return next;
}

int open_device(const char *path, const std::string &real, int flags)
{
    /* the node itself is any file: only its descriptor matters */
    int fd = next_open()(real.c_str(), (flags & O_CLOEXEC) | O_RDONLY);
    if (fd < 0)
        return -1;
    Device d;
    d.port = port_of(path);
    rig->devs[fd] = d;
    rig->ports[d.port].name = d.port;
    trace_dev("open", d.port);
    return fd;
}

int open_redirected(const char *path, int flags, mode_t mode, bool &handled)
{
    handled = false;
    std::string real = redirect(path);
    if (real.empty())
        return -1;
    handled = true;
    if (starts_with(path, DEV_PREFIX))
        return open_device(path, real, flags);
    return next_open()(real.c_str(), flags, mode);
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

} // namespace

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
    if (rig && fd == 0 && n == 1 && !rig->in_call) {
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
                    rig->ports[it->second.port].data = get<unsigned char>(arg);
                return 0;
            }
            rig->in_call = true;
            int err = ppdev_ioctl(fd, it->second, req, arg);
            rig->in_call = false;
            if (err) {
                errno = err;
                return -1;
            }
            return 0;
        }
    }
    using ioctl_t = int (*)(int, unsigned long, ...);
    static ioctl_t real_ioctl = next_fn<ioctl_t>("ioctl");
    return real_ioctl(fd, req, arg);
}

} // extern "C"
