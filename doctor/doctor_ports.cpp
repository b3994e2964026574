/*
 * The ports: the printer port's two registers, reached either with ioperm
 * (root or CAP_SYS_RAWIO, and a kernel that has it and is not locked
 * down) or through the kernel's parallel-port device (module ppdev, one
 * /dev/parportN per port, usually group lp), claimed exclusively, which a
 * printer driver (lp) registered on the port can prevent.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "doctor_checks.h"
#include "doctor_util.h"
#include "linux_sched.h"
#include "linux_ppdev.h"

namespace
{

/* How this user may open a device node: "" when not at all. */
std::string node_access(const doctor_probe &p, const struct stat &st)
{
    if (p.uid == 0)
        return "as root";
    if (st.st_uid == p.uid && (st.st_mode & 0600) == 0600)
        return "as its owner";
    if ((st.st_mode & 0060) == 0060)
        for (gid_t g : p.groups)
            if (g == st.st_gid)
                return "through group " + doctor_group_name(p, g);
    if ((st.st_mode & 0006) == 0006)
        return "as anyone";
    return "";
}

bool ppdev_loaded(const doctor_probe &p)
{
    std::string text;
    if (doctor_read(p, "/proc/modules", text) &&
        (text.compare(0, 6, "ppdev ") == 0 || text.find("\nppdev ") != std::string::npos))
        return true;
    struct stat st;
    return stat((p.root + "/sys/module/ppdev").c_str(), &st) == 0; /* built in */
}

/* The line of the port at the cable's output address: its device node,
 * whether this user may open it, what holds it; usable gets the node when
 * magno would take it (not with direct access). */
doctor_line cable_port_line(const doctor_probe &p, const std::string &name, bool loaded, bool modules,
                            std::string &usable, doctor_report &r)
{
    const std::string proc = LINUX_PARPORT_PROC;
    bool direct = p.ioperm_err == 0;
    std::string line = name + ": base " + doctor_hex4(p.out);
    int level = DOCTOR_OK;
    /* drivers registered on the port other than ppdev's own */
    std::vector<std::string> others;
    for (const std::string &d : linux_parport_holders(p.root + proc, name))
        if (d.compare(0, 5, "ppdev") != 0)
            others.push_back(d);
    std::sort(others.begin(), others.end());
    std::string active;
    if (doctor_read(p, proc + "/" + name + "/devices/active", active))
        active = doctor_trimmed(active);
    struct stat st;
    std::string node = "/dev/" + name;
    if (stat((p.root + node).c_str(), &st) != 0) {
        level = DOCTOR_WARN;
        line += loaded    ? ", " + node + " missing"
                : modules ? ", no " + node + " (the ppdev module is not loaded)"
                          : ", no " + node + " (this kernel has no ppdev and cannot load modules)";
        if (!loaded && modules)
            doctor_add_fix(r, DOCTOR_FIX_PPDEV,
                           "Load the parallel-port device driver:\n    sudo modprobe ppdev");
    } else {
        std::string how = node_access(p, st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (how.empty()) {
            level = DOCTOR_WARN;
            std::string grp = doctor_group_name(p, st.st_gid);
            line += ", " + node + " (group " + grp + ", mode " + mode + ") not open to this user";
            doctor_add_fix(r, DOCTOR_FIX_PPDEV,
                           "Let this user open " + node + ":" + doctor_join_group(p, grp));
        } else {
            line += ", " + node + " open to this user " + how;
            if (!direct)
                usable = node;
        }
    }
    if (!others.empty() || (!active.empty() && active != "none" && active.compare(0, 5, "ppdev") != 0)) {
        std::string who = others.empty() ? active : others[0];
        for (size_t i = 1; i < others.size(); i++)
            who += ", " + others[i];
        level = DOCTOR_WARN;
        line += "; held by " + who + (active.empty() || active == "none" ? "" : " (active: " + active + ")");
        if (!direct)
            usable.clear();
        if (who.find("lp") != std::string::npos)
            doctor_add_fix(r, DOCTOR_FIX_PPDEV, "Free the port from the printer driver:\n    sudo rmmod lp");
    }
    return {level, line};
}

/* Why ioperm refused the ports, as far as the files tell. */
std::string ioperm_refusal(const doctor_probe &p)
{
    std::string s = "ioperm refused: ";
    if (p.ioperm_err == ENOSYS)
        return s + "the kernel is built without it (ENOSYS)";
    if (p.ioperm_err != EPERM)
        return s + std::strerror(p.ioperm_err);
    s += "not permitted (EPERM)";
    if (!linux_has_cap(doctor_caps(p), LINUX_CAP_SYS_RAWIO))
        return s + ": CAP_SYS_RAWIO is missing (root has it)";
    std::string lock;
    if (doctor_read(p, "/sys/kernel/security/lockdown", lock) && lock.find("[none]") == std::string::npos)
        return s + " though CAP_SYS_RAWIO is held: the kernel is locked down (" + doctor_trimmed(lock) + ")";
    return s + " though CAP_SYS_RAWIO is held: a container or security policy forbids it";
}

/* The input port's byte: all ones or all zeros is no recorder. */
void status_byte(const doctor_probe &p, doctor_report &r)
{
    if (p.status_byte < 0)
        return;
    char s[160];
    bool flat = p.status_byte == 0xFF || p.status_byte == 0x00;
    if (flat)
        std::snprintf(s, sizeof s,
                      "status byte 0x%02x at %s: all bits %d usually means no cable or the wrong port",
                      p.status_byte, doctor_hex4(p.in).c_str(), p.status_byte ? 1 : 0);
    else
        std::snprintf(s, sizeof s, "status byte 0x%02x at %s", p.status_byte, doctor_hex4(p.in).c_str());
    doctor_add(r, flat ? DOCTOR_WARN : DOCTOR_OK, s);
}

} // namespace

void doctor_check_ports(const doctor_probe &p, doctor_report &r)
{
    doctor_add(r, DOCTOR_HEAD,
               "Ports " + doctor_hex4(p.out) + " (output) and " + doctor_hex4(p.in) + " (input)");
    bool direct = p.ioperm_err == 0;

    /* the parallel ports the kernel knows (the tool's own listing, with
     * the ports whose base it cannot read), and the one of the output port */
    const std::string proc = LINUX_PARPORT_PROC;
    bool loaded = ppdev_loaded(p);
    /* a kernel without /proc/modules loads nothing: what it lacks, it
     * lacks for good */
    std::string text;
    bool modules = doctor_read(p, "/proc/modules", text);
    struct stat st;
    auto listed_module = [&](const std::string &m) {
        return text.compare(0, m.size() + 1, m + " ") == 0 || text.find("\n" + m + " ") != std::string::npos;
    };
    bool parport_in_kernel = stat((p.root + "/sys/module/parport").c_str(), &st) == 0 ||
                             stat((p.root + proc).c_str(), &st) == 0 || listed_module("parport") ||
                             listed_module("parport_pc");
    std::string usable; /* the device magno would open */
    bool any = false;
    std::vector<doctor_line> port_lines;
    std::vector<linux_parport> listed = linux_list_parports(p.root + proc, true);
    std::sort(listed.begin(), listed.end(),
              [](const linux_parport &a, const linux_parport &b) { return a.name < b.name; });
    for (const linux_parport &port : listed) {
        if (port.name.compare(0, 7, "parport") != 0)
            continue;
        any = true;
        if (port.base_known && port.base == p.out)
            port_lines.push_back(cable_port_line(p, port.name, loaded, modules, usable, r));
        else
            port_lines.push_back({DOCTOR_INFO, port.name + ": base " +
                                                   (port.base_known ? doctor_hex4(port.base) : "unknown") +
                                                   " (not the cable's output port)"});
    }

    if (direct)
        doctor_add(r, DOCTOR_OK, "ioperm gives both ports: magno reads and writes them directly");
    else
        doctor_add(r, usable.empty() ? DOCTOR_FAIL : DOCTOR_WARN, ioperm_refusal(p));
    if (!any && !parport_in_kernel && !modules) {
        doctor_add(r, direct ? DOCTOR_INFO : DOCTOR_FAIL,
                   "no printer port: this kernel has no parallel-port support (no /sys/module/parport, no " +
                       proc + ") and cannot load it (no /proc/modules: no loadable modules)" +
                       (direct ? "; magno reaches the ports directly" : ": magno cannot be used here"));
    } else if (!any && !parport_in_kernel) {
        doctor_add(r, direct ? DOCTOR_INFO : DOCTOR_FAIL,
                   "no parallel port known to the kernel (" + proc + " absent: parport_pc is not loaded)");
        if (!direct)
            doctor_add_fix(r, DOCTOR_FIX_PPDEV,
                           "Load the printer-port drivers:\n    sudo modprobe parport_pc ppdev" +
                               doctor_join_group(p, "lp"));
    } else if (!any) {
        doctor_add(r, direct ? DOCTOR_INFO : DOCTOR_FAIL,
                   "no printer port on this machine: the kernel's parallel-port driver found none (" + proc +
                       " is empty)");
    } else
        doctor_add(r, loaded ? DOCTOR_OK : (direct ? DOCTOR_INFO : DOCTOR_WARN),
                   loaded ? "the ppdev module is loaded" : "the ppdev module is not loaded");
    for (const doctor_line &l : port_lines)
        r.lines.push_back(l);

    if (direct)
        doctor_add(r, DOCTOR_OK, "magno would use direct port access (ioperm)");
    else if (!usable.empty())
        doctor_add(r, DOCTOR_OK,
                   "magno would use " + usable + " (every port access a system call of a microsecond or so)");
    else
        doctor_add(r, DOCTOR_FAIL,
                   "magno cannot reach the ports: neither ioperm nor a usable parallel-port device of base " +
                       doctor_hex4(p.out));
    /* only what can work: a port there is, a module this kernel can load */
    std::string commands =
        (loaded || !modules ? "" : "\n    sudo modprobe ppdev") + doctor_join_group(p, "lp");
    if (!direct && usable.empty() && any && (loaded || modules) && !commands.empty())
        doctor_add_fix(
            r, DOCTOR_FIX_PPDEV,
            "Reach the port through the parallel-port device (without root: as a member of group lp):" +
                commands);
    status_byte(p, r);
}
