/*
 * What magno needs from a Linux machine, checked one point a line.
 *
 * Ports: the printer port's two registers, reached either with ioperm
 * (root or CAP_SYS_RAWIO, and a kernel that has it and is not locked
 * down) or through the kernel's parallel-port device (module ppdev, one
 * /dev/parportN per port, usually group lp), claimed exclusively, which a
 * printer driver (lp) registered on the port can prevent.
 * Counter: present, invariant (its rate independent of the clock speed
 * and running in idle states), its rate, the governor of the CPU.
 * Scheduling: real-time throttling, what priority, nice value and locked
 * memory this user may have, isolated CPUs, the CPU magno would take.
 */
#include "doctor_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include "linux_internal.h"

namespace
{

const int CAP_IPC_LOCK_BIT = 14;
const int CAP_SYS_RAWIO_BIT = 17;
const int CAP_SYS_NICE_BIT = 23;

const int FIX_THROTTLING = 10, FIX_ISOLATE = 20, FIX_GOVERNOR = 30, FIX_LIMITS = 40, FIX_PPDEV = 50;

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

bool read_at(const doctor_probe &p, const std::string &path, std::string &text)
{
    return linux_read_text(p.root + path, text);
}

void add(doctor_report &r, int level, const std::string &text)
{
    r.lines.push_back({level, text});
}

void fix(doctor_report &r, int rank, const std::string &text)
{
    for (const doctor_fix &f : r.fixes)
        if (f.text == text)
            return;
    r.fixes.push_back({rank, text});
}

std::string hex4(unsigned v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%04x", v);
    return s;
}

uint64_t caps(const doctor_probe &p)
{
    std::string text;
    return read_at(p, "/proc/self/status", text) ? linux_cap_eff(text) : 0;
}

bool has_cap(uint64_t c, int bit)
{
    return (c >> bit) & 1;
}

/* The soft value of one row of /proc/self/limits: -1 unlimited, -2 unknown. */
long long limit(const doctor_probe &p, const char *name)
{
    std::string text;
    return read_at(p, "/proc/self/limits", text) ? linux_soft_limit(text, name) : -2;
}

std::vector<std::string> dir_names(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string group_name(const doctor_probe &p, gid_t gid)
{
    std::string text;
    if (read_at(p, "/etc/group", text)) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
            if (a != std::string::npos && b != std::string::npos && c != std::string::npos &&
                std::strtoul(line.c_str() + b + 1, nullptr, 10) == gid)
                return line.substr(0, a);
        }
    }
    return std::to_string(gid);
}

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
                return "through group " + group_name(p, g);
    if ((st.st_mode & 0006) == 0006)
        return "as anyone";
    return "";
}

bool ppdev_loaded(const doctor_probe &p)
{
    std::string text;
    if (read_at(p, "/proc/modules", text) &&
        (text.compare(0, 6, "ppdev ") == 0 || text.find("\nppdev ") != std::string::npos))
        return true;
    struct stat st;
    return stat((p.root + "/sys/module/ppdev").c_str(), &st) == 0; /* built in */
}

std::string user_name(const doctor_probe &p)
{
    return p.user.empty() ? "$USER" : p.user;
}

/* The line that adds this user to a group, unless it is root. */
std::string join_group(const doctor_probe &p, const std::string &group)
{
    return p.uid == 0 ? ""
                      : "\n    sudo usermod -aG " + group + " " + user_name(p) + "    # then log in again";
}

std::string limits_fix(const doctor_probe &p)
{
    return "Let members of group lp have real-time priority, nice -20 and locked memory (as in the "
           "95-magno.conf "
           "installed with magno's documentation):\n"
           "    printf '@lp - rtprio 49\\n@lp - nice -20\\n@lp - memlock unlimited\\n' | sudo tee "
           "/etc/security/limits.d/95-magno.conf" +
           join_group(p, "lp");
}

std::string mhz(uint64_t hz)
{
    char s[32];
    std::snprintf(s, sizeof s, "%llu.%03llu MHz", static_cast<unsigned long long>(hz / 1000000),
                  static_cast<unsigned long long>(hz / 1000 % 1000));
    return s;
}

} // namespace

std::string doctor_cpu_list(const std::vector<int> &cpus)
{
    std::string s;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            j++;
        if (!s.empty())
            s += ",";
        s += std::to_string(cpus[i]);
        if (j > i)
            s += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return s;
}

doctor_cpu doctor_choose_cpu(const doctor_probe &p)
{
    /* the gate's pick already looked at every thread of the machine: only
     * the interrupt counts are wanted then */
    std::vector<uint64_t> interrupts;
    linux_cpu_choice ch;
    if (p.picked_cpu >= 0) {
        ch = {p.picked_cpu, p.picked_reason};
        std::string text;
        if (read_at(p, "/proc/interrupts", text))
            interrupts = linux_cpu_parse_interrupts(text);
    } else {
        linux_cpu_facts f = linux_cpu_read_facts(p.root, p.allowed, p.self_pid);
        ch = linux_cpu_choose(f);
        interrupts = f.interrupts;
    }
    doctor_cpu c;
    c.chosen = ch.cpu >= 0 ? ch.cpu : p.start_cpu;
    c.reason = ch.reason;
    c.measured = p.forced_cpu >= 0 ? p.forced_cpu : c.chosen;
    c.interrupts = c.chosen >= 0 && static_cast<size_t>(c.chosen) < interrupts.size()
                       ? interrupts[static_cast<size_t>(c.chosen)]
                       : 0;
    return c;
}

void doctor_check_ports(const doctor_probe &p, doctor_report &r)
{
    add(r, DOCTOR_HEAD, "Ports " + hex4(p.out) + " (output) and " + hex4(p.in) + " (input)");
    uint64_t c = caps(p);
    bool direct = p.ioperm_err == 0;

    /* the parallel ports the kernel knows, and the one of the output port */
    const std::string proc = "/proc/sys/dev/parport";
    bool loaded = ppdev_loaded(p);
    std::string usable; /* the device magno would open */
    bool any = false;
    std::vector<doctor_line> port_lines;
    for (const std::string &name : dir_names(p.root + proc)) {
        if (name.compare(0, 7, "parport") != 0)
            continue;
        any = true;
        std::string text;
        long base = -1;
        if (read_at(p, proc + "/" + name + "/base-addr", text))
            base = std::strtol(text.c_str(), nullptr, 10);
        std::string line = name + ": base " + (base >= 0 ? hex4(static_cast<unsigned>(base)) : "unknown");
        bool ours = base == p.out;
        if (!ours) {
            port_lines.push_back({DOCTOR_INFO, line + " (not the cable's output port)"});
            continue;
        }
        int level = DOCTOR_OK;
        /* drivers registered on the port other than ppdev's own */
        std::vector<std::string> others;
        for (const std::string &d : linux_parport_holders(p.root + proc, name))
            if (d.compare(0, 5, "ppdev") != 0)
                others.push_back(d);
        std::sort(others.begin(), others.end());
        std::string active;
        if (read_at(p, proc + "/" + name + "/devices/active", active))
            active = trimmed(active);
        struct stat st;
        std::string node = "/dev/" + name;
        if (stat((p.root + node).c_str(), &st) != 0) {
            level = DOCTOR_WARN;
            line += loaded ? ", " + node + " missing" : ", no " + node + " (the ppdev module is not loaded)";
            if (!loaded)
                fix(r, FIX_PPDEV, "Load the parallel-port device driver:\n    sudo modprobe ppdev");
        } else {
            std::string how = node_access(p, st);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            if (how.empty()) {
                level = DOCTOR_WARN;
                std::string grp = group_name(p, st.st_gid);
                line += ", " + node + " (group " + grp + ", mode " + mode + ") not open to this user";
                fix(r, FIX_PPDEV, "Let this user open " + node + ":" + join_group(p, grp));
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
            line +=
                "; held by " + who + (active.empty() || active == "none" ? "" : " (active: " + active + ")");
            if (!direct)
                usable.clear();
            if (who.find("lp") != std::string::npos)
                fix(r, FIX_PPDEV, "Free the port from the printer driver:\n    sudo rmmod lp");
        }
        port_lines.push_back({level, line});
    }

    if (direct) {
        add(r, DOCTOR_OK, "ioperm gives both ports: magno reads and writes them directly");
    } else {
        int level = usable.empty() ? DOCTOR_FAIL : DOCTOR_WARN;
        std::string s = "ioperm refused: ";
        if (p.ioperm_err == ENOSYS) {
            s += "the kernel is built without it (ENOSYS)";
        } else if (p.ioperm_err == EPERM) {
            s += "not permitted (EPERM)";
            if (!has_cap(c, CAP_SYS_RAWIO_BIT)) {
                s += ": CAP_SYS_RAWIO is missing (root has it)";
            } else {
                std::string lock;
                if (read_at(p, "/sys/kernel/security/lockdown", lock) &&
                    lock.find("[none]") == std::string::npos)
                    s += " though CAP_SYS_RAWIO is held: the kernel is locked down (" + trimmed(lock) + ")";
                else
                    s += " though CAP_SYS_RAWIO is held: a container or security policy forbids it";
            }
        } else {
            s += std::strerror(p.ioperm_err);
        }
        add(r, level, s);
    }
    if (!any)
        add(r, direct ? DOCTOR_INFO : DOCTOR_FAIL,
            "no parallel port known to the kernel (" + proc + " is empty or absent; is parport_pc loaded?)");
    else
        add(r, loaded ? DOCTOR_OK : (direct ? DOCTOR_INFO : DOCTOR_WARN),
            loaded ? "the ppdev module is loaded" : "the ppdev module is not loaded");
    for (const doctor_line &l : port_lines)
        r.lines.push_back(l);

    if (direct)
        add(r, DOCTOR_OK, "magno would use direct port access (ioperm)");
    else if (!usable.empty())
        add(r, DOCTOR_OK,
            "magno would use " + usable + " (every port access a system call of a microsecond or so)");
    else
        add(r, DOCTOR_FAIL,
            "magno cannot reach the ports: neither ioperm nor a usable parallel-port device of base " +
                hex4(p.out));
    if (!direct && usable.empty()) {
        fix(r, FIX_PPDEV,
            "Reach the port through the parallel-port device (without root: as a member of group lp):\n"
            "    sudo modprobe ppdev" +
                join_group(p, "lp"));
    }

    if (p.status_byte >= 0) {
        char s[160];
        if (p.status_byte == 0xFF || p.status_byte == 0x00)
            std::snprintf(s, sizeof s,
                          "status byte 0x%02x at %s: all bits %d usually means no cable or the wrong port",
                          p.status_byte, hex4(p.in).c_str(), p.status_byte ? 1 : 0);
        else
            std::snprintf(s, sizeof s, "status byte 0x%02x at %s", p.status_byte, hex4(p.in).c_str());
        add(r, p.status_byte == 0xFF || p.status_byte == 0x00 ? DOCTOR_WARN : DOCTOR_OK, s);
    }
}

void doctor_check_counter(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r)
{
    add(r, DOCTOR_HEAD, "Counter");
    if (!p.has_tsc) {
        add(r, DOCTOR_FAIL, "the processor has no time-stamp counter: magno cannot time anything here");
        return;
    }
    add(r, DOCTOR_OK, "time-stamp counter present");
    if (p.invariant_tsc) {
        add(r, DOCTOR_OK, "invariant: its rate does not follow the clock speed or idle states");
    } else {
        add(r, DOCTOR_WARN,
            "not invariant: its rate follows the clock speed, so keep the clock fixed (performance "
            "governor)");
    }
    if (p.measured_hz) {
        std::string s = "rate measured as magno measures it: " + mhz(p.measured_hz);
        int level = DOCTOR_OK;
        std::string text;
        if (read_at(p, "/sys/devices/system/cpu/cpu0/tsc_freq_khz", text) &&
            std::strtoull(text.c_str(), nullptr, 10)) {
            uint64_t k = std::strtoull(text.c_str(), nullptr, 10) * 1000;
            s += "; the kernel's: " + mhz(k);
            uint64_t diff = k > p.measured_hz ? k - p.measured_hz : p.measured_hz - k;
            /* a thousandth is 0.125 us of a 125 us period: more means the
             * measurement was disturbed */
            if (diff * 1000 > k) {
                level = DOCTOR_WARN;
                s += ": they differ by more than 0.1 %; give the kernel's with -c";
            }
        }
        add(r, level, s);
    }
    std::string cs;
    if (read_at(p, "/sys/devices/system/clocksource/clocksource0/current_clocksource", cs)) {
        cs = trimmed(cs);
        if (cs == "tsc")
            add(r, DOCTOR_OK, "the kernel keeps its time on the counter (clocksource tsc)");
        else
            add(r, DOCTOR_WARN,
                "the kernel keeps its time on " + cs +
                    ", not on the counter: it may have found the counter unstable");
    }
    std::string gov;
    std::string path =
        "/sys/devices/system/cpu/cpu" + std::to_string(cpu.measured) + "/cpufreq/scaling_governor";
    if (!read_at(p, path, gov)) {
        add(r, DOCTOR_OK, "CPU " + std::to_string(cpu.measured) + ": no frequency governor exposed");
    } else if (trimmed(gov) == "performance") {
        add(r, DOCTOR_OK, "CPU " + std::to_string(cpu.measured) + ": governor performance");
    } else {
        add(r, DOCTOR_WARN,
            "CPU " + std::to_string(cpu.measured) + ": governor " + trimmed(gov) +
                " (the clock speed changes under the loop; wake-ups from idle take longer)");
        fix(r, FIX_GOVERNOR,
            "Keep CPU " + std::to_string(cpu.measured) +
                " at full speed (until the next boot):\n    echo performance | sudo tee " + path);
    }
}

void doctor_check_sched(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r)
{
    add(r, DOCTOR_HEAD, "Scheduling");
    uint64_t c = caps(p);
    std::string rt;
    bool rt_known = read_at(p, "/proc/sys/kernel/sched_rt_runtime_us", rt);
    rt = trimmed(rt);
    linux_gate_plan plan = linux_gate_decide(rt_known ? rt.c_str() : nullptr, true);
    if (plan.sched == LINUX_SCHED_REALTIME) {
        add(r, DOCTOR_OK, "real-time throttling off (kernel.sched_rt_runtime_us = -1)");
    } else {
        std::string period;
        read_at(p, "/proc/sys/kernel/sched_rt_period_us", period);
        period = trimmed(period);
        add(r, DOCTOR_WARN,
            "real-time throttling on (kernel.sched_rt_runtime_us = " + (rt_known ? rt : "unreadable") +
                (period.empty() ? "" : " of " + period) +
                "): a busy real-time loop is stopped for part of every second, so magno keeps normal "
                "scheduling");
        fix(r, FIX_THROTTLING,
            "Turn real-time throttling off for the capture, and back on afterwards:\n"
            "    sudo sysctl kernel.sched_rt_runtime_us=-1\n"
            "    sudo sysctl kernel.sched_rt_runtime_us=" +
                (rt_known && !rt.empty() ? rt : "950000") + "    # to restore it");
    }

    bool nice_cap = has_cap(c, CAP_SYS_NICE_BIT);
    long long rtprio = limit(p, "Max realtime priority");
    /* magno runs its loops at 49, below the kernel's threaded interrupt
     * handlers, or lower where the rtprio limit says so */
    if (nice_cap)
        add(r, DOCTOR_OK, "real-time priority: allowed (CAP_SYS_NICE); magno takes 49");
    else if (rtprio == -1 || rtprio > 0)
        add(r, DOCTOR_OK,
            "real-time priority: up to " + (rtprio == -1 ? std::string("any") : std::to_string(rtprio)) +
                " (rtprio limit); magno takes " + std::to_string(rtprio == -1 || rtprio >= 49 ? 49 : rtprio));
    else {
        add(r, DOCTOR_WARN, "real-time priority: none for this user (no CAP_SYS_NICE, rtprio limit 0)");
        fix(r, FIX_LIMITS, limits_fix(p));
    }

    long long nice = limit(p, "Max nice priority");
    if (nice_cap || nice == -1 || nice >= 40) {
        add(r, DOCTOR_OK,
            std::string("nice value: down to -20") + (nice_cap ? " (CAP_SYS_NICE)" : " (nice limit)"));
    } else {
        long long floor_nice = nice > 0 ? 20 - nice : 0;
        add(r, floor_nice <= -20 ? DOCTOR_OK : DOCTOR_WARN,
            "nice value: down to " + std::to_string(floor_nice) + " (nice limit " +
                std::to_string(nice < 0 ? 0 : nice) + ")");
        if (floor_nice > -20)
            fix(r, FIX_LIMITS, limits_fix(p));
    }

    long long mem = limit(p, "Max locked memory");
    if (has_cap(c, CAP_IPC_LOCK_BIT) || mem == -1) {
        add(r, DOCTOR_OK,
            std::string("locked memory: unlimited") + (mem == -1 ? " (memlock limit)" : " (CAP_IPC_LOCK)"));
    } else {
        add(r, DOCTOR_WARN,
            "locked memory: at most " +
                (mem >= 0 ? std::to_string(mem / 1024) + " KiB" : std::string("unknown")) +
                " (memlock limit): magno locks what it holds at start, not the capture buffer");
        fix(r, FIX_LIMITS, limits_fix(p));
    }

    std::string text;
    std::vector<int> iso, nohz;
    if (read_at(p, "/sys/devices/system/cpu/isolated", text))
        iso = linux_cpu_parse_list(text.c_str());
    if (read_at(p, "/sys/devices/system/cpu/nohz_full", text))
        nohz = linux_cpu_parse_list(text.c_str());
    std::string sib = std::to_string(cpu.chosen);
    if (read_at(p, "/sys/devices/system/cpu/cpu" + sib + "/topology/thread_siblings_list", text) &&
        !linux_cpu_parse_list(text.c_str()).empty())
        sib = doctor_cpu_list(linux_cpu_parse_list(text.c_str()));
    if (iso.empty()) {
        add(r, DOCTOR_WARN, "no isolated CPU (isolcpus=): every CPU takes other work and interrupts");
        fix(r, FIX_ISOLATE,
            "Keep a CPU core for magno alone: add to the kernel command line (GRUB_CMDLINE_LINUX in "
            "/etc/default/grub, then sudo update-grub and reboot):\n    isolcpus=" +
                sib + " nohz_full=" + sib);
    } else {
        bool ticks_off = !nohz.empty();
        add(r, ticks_off ? DOCTOR_OK : DOCTOR_WARN,
            "isolated CPUs: " + doctor_cpu_list(iso) +
                " (nohz_full: " + (ticks_off ? doctor_cpu_list(nohz) : "none") + ")");
        if (!ticks_off)
            fix(r, FIX_ISOLATE,
                "Stop the timer tick on the isolated CPUs: add to the kernel command line:\n    nohz_full=" +
                    doctor_cpu_list(iso));
    }

    std::string why;
    switch (cpu.reason) {
    case LINUX_CPU_ONLY:
        why = "the only CPU this process may run on";
        break;
    case LINUX_CPU_ISOLATED:
        why = "isolated";
        break;
    case LINUX_CPU_QUIET:
        why = "not CPU 0, nothing else running or pinned there or on its core, the least busy, fewest "
              "interrupts (" +
              std::to_string(cpu.interrupts) + " since boot)";
        break;
    case LINUX_CPU_LEAST_BAD:
        why = "no CPU is quiet; the least disturbed one";
        break;
    default:
        why = "its affinity could not be read: the CPU it runs on";
        break;
    }
    add(r, cpu.reason == LINUX_CPU_LEAST_BAD ? DOCTOR_WARN : DOCTOR_OK,
        "magno would pin to CPU " + std::to_string(cpu.chosen) + ": " + why);
    if (cpu.measured != cpu.chosen)
        add(r, DOCTOR_INFO, "measuring CPU " + std::to_string(cpu.measured) + " instead, as asked (--cpu)");
}

std::vector<std::string> doctor_fix_lines(const doctor_report &r)
{
    std::vector<doctor_fix> f = r.fixes;
    std::stable_sort(f.begin(), f.end(),
                     [](const doctor_fix &a, const doctor_fix &b) { return a.rank < b.rank; });
    std::vector<std::string> out;
    int n = 1;
    for (const doctor_fix &x : f) {
        std::string t = x.text;
        size_t nl;
        std::string first = std::to_string(n++) + ". ";
        while ((nl = t.find('\n')) != std::string::npos) {
            out.push_back(first + t.substr(0, nl));
            first = "  ";
            t = t.substr(nl + 1);
        }
        out.push_back(first + t);
    }
    return out;
}

std::string doctor_line_text(const doctor_line &l)
{
    switch (l.level) {
    case DOCTOR_OK:
        return "OK    " + l.text;
    case DOCTOR_WARN:
        return "WARN  " + l.text;
    case DOCTOR_FAIL:
        return "FAIL  " + l.text;
    case DOCTOR_HEAD:
        return l.text;
    default:
        return "      " + l.text;
    }
}

std::string doctor_summary(const doctor_report &r, int &status)
{
    int n[3] = {0, 0, 0};
    for (const doctor_line &l : r.lines)
        if (l.level <= DOCTOR_FAIL)
            n[l.level]++;
    status = n[DOCTOR_FAIL] ? 1 : 0;
    char s[200];
    std::snprintf(s, sizeof s, "Summary: %d OK, %d WARN, %d FAIL: %s", n[0], n[1], n[2],
                  status ? "a capture is expected to fail on this machine as it is"
                         : "a capture at every asked rate is expected to succeed");
    return s;
}
