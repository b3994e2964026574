/*
 * The rig's start and end in the tool's process.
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
 *   MAGNO_RIG_CLAIM_HOLD_US  each claim of the device is held this long
 *                     before it looks at the port
 *   MAGNO_RIG_BUS, MAGNO_RIG_SIDE  under tools/rig/link: the bus to the
 *                     other program's port instead of a recorder, and
 *                     this program's side of it (rig_link.cpp)
 *   MAGNO_RIG_DIRECT  1: ioperm succeeds, and the in and out instructions
 *                     (which then fault, the process having no real I/O
 *                     permission) are carried out on the ports listed in
 *                     the tree: data register at the base, status register
 *                     at base + 1, control register at base + 2
 * Without MAGNO_RIG_ROOT every call goes straight to the C library. Every
 * port of the tree carries the same cable: one recorder, or the bus.
 */
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <unistd.h>

#include "rig.h"

namespace rig_dev
{

Rig *rig = nullptr;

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

void fail(const std::string &msg)
{
    /* the simulator's own messages name the simulator */
    const char *text = msg.compare(0, 11, "magno-sim: ") == 0 ? msg.c_str() + 11 : msg.c_str();
    std::fprintf(stderr, "magno-rig: %s\n", text);
    _exit(2);
}

void mark_ports(const char *env, bool Port::*flag)
{
    for (const std::string &name : split(std::getenv(env), ','))
        rig->ports[name].*flag = true;
}

__attribute__((constructor)) void rig_load()
{
    if (std::getenv("MAGNO_RIG_LIST_OPTIONS"))
        list_options_and_exit();
    const char *root = std::getenv("MAGNO_RIG_ROOT");
    if (!root || !*root)
        return;
    rig = new Rig;
    rig->root = root;
    if (const char *r = std::getenv("MAGNO_RIG_REPORT"))
        rig->report = r;

    read_options();
    rig->port_ns = rig->opt.in_ns;
    if (const char *h = std::getenv("MAGNO_RIG_CLAIM_HOLD_US"))
        rig->claim_hold_ns = std::strtoull(h, nullptr, 10) * 1000;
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
    if (const char *bus = std::getenv("MAGNO_RIG_BUS"); bus && *bus) {
        const char *side = std::getenv("MAGNO_RIG_SIDE");
        bus_attach(bus, side ? side : "");
        rig->t0 = raw_ns();
    } else {
        std::string err;
        rig->rec = recorder_model::Recorder::create(rig->opt, &rig->trace, err);
        if (!rig->rec)
            fail(err);
        rig->t0 = raw_ns();
        rig->rec->advance(0);
    }

    const char *direct = std::getenv("MAGNO_RIG_DIRECT");
    if (direct && *direct && std::strcmp(direct, "0") != 0)
        direct_install();
}
__attribute__((destructor)) void rig_unload()
{
    if (!rig)
        return;
    uint64_t end = now_ns();
    std::string err;
    bool ok = rig->rec ? rig->rec->finish(end, err) : true;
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

} // namespace rig_dev
