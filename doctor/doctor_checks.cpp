/*
 * What magno needs from a Linux machine, checked one point a line, in
 * groups: the ports (doctor_ports.cpp), the counter (doctor_counter.cpp),
 * the scheduling (doctor_sched.cpp) with the isolation of a CPU and the
 * memory (doctor_isolation.cpp). Here: what they share, the CPU magno
 * would take, and the report's fixes and summary.
 */
#include "doctor_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "doctor_util.h"
#include "linux_cpu.h"
#include "linux_sched.h"

// Strips trailing newlines, spaces and tabs only; leading blanks stay, and a string of nothing but
// these comes back empty.
std::string doctor_trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// The path is appended to the root as it is, so it must begin with "/": root "/tmp/t" and
// "/etc/group" read "/tmp/t/etc/group".
bool doctor_read(const doctor_probe &p, const std::string &path, std::string &text)
{
    return linux_read_text(p.root + path, text);
}

void doctor_add(doctor_report &r, int level, const std::string &text)
{
    r.lines.push_back({level, text});
}

// The text is the identity of a fix: when two checks ask for the same one, it is listed once and
// keeps the rank it was first added with.
void doctor_add_fix(doctor_report &r, int rank, const std::string &text)
{
    for (const doctor_fix &f : r.fixes)
        if (f.text == text)
            return;
    r.fixes.push_back({rank, text});
}

std::string doctor_hex4(unsigned v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%04x", v);
    return s;
}

// An unreadable status file counts as holding no capabilities.
uint64_t doctor_caps(const doctor_probe &p)
{
    std::string text;
    return doctor_read(p, "/proc/self/status", text) ? linux_cap_eff(text) : 0;
}

// Gives -2 when the limits file itself cannot be read.
long long doctor_limit(const doctor_probe &p, const char *name)
{
    std::string text;
    return doctor_read(p, "/proc/self/limits", text) ? linux_soft_limit(text, name) : -2;
}

// Looks the gid up in the group file under root, and falls back to the number as text when the
// file or the entry is absent.
std::string doctor_group_name(const doctor_probe &p, gid_t gid)
{
    std::string text;
    if (doctor_read(p, "/etc/group", text)) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            // For "lp:x:7:" the colons are at 2, 4 and 6, and strtoul reads 7 from after the
            // second. A missing colon makes the next search start again at 0, since npos + 1
            // wraps, so all three are tested before the line is used.
            size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
            if (a != std::string::npos && b != std::string::npos && c != std::string::npos &&
                std::strtoul(line.c_str() + b + 1, nullptr, 10) == gid)
                return line.substr(0, a);
        }
    }
    return std::to_string(gid);
}

// The result starts with a newline so that it can be appended to a fix as one more command line.
// Root gets nothing to append, and an unknown user name leaves $USER for the shell to expand.
std::string doctor_join_group(const doctor_probe &p, const std::string &group)
{
    return p.uid == 0 ? ""
                      : "\n    sudo usermod -aG " + group + " " + (p.user.empty() ? "$USER" : p.user) +
                            "    # then log in again";
}

std::string doctor_limits_fix(const doctor_probe &p)
{
    // The doubled backslashes keep "\n" as two characters in the printed command, where the
    // shell's printf turns them into line ends.
    return "Let members of group lp have real-time priority, nice -20 and locked memory (as in the "
           "95-magno.conf "
           "installed with magno's documentation):\n"
           "    printf '@lp - rtprio " +
           std::to_string(LINUX_RT_PRIORITY) +
           "\\n@lp - nice -20\\n@lp - memlock unlimited\\n' | sudo tee "
           "/etc/security/limits.d/95-magno.conf" +
           doctor_join_group(p, "lp");
}

std::string doctor_passes_fix(void)
{
    return "Capture with passes: magno keeps sampling over a hold-up, marks it in the image's gap map and "
           "reads the tape again to fill it (exit 0 when nothing is left lost); captures made apart are "
           "merged by x1tap:\n"
           "    magno R -g3 tape.tap\n"
           "    x1tap merge tape.tap again.tap merged.tap";
}

// Expects ascending numbers without repeats, since a run grows only while the next number is one
// higher. {0, 1, 2, 3, 8} gives "0-3,8", and an empty list gives "".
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
        if (doctor_read(p, "/proc/interrupts", text))
            interrupts = linux_cpu_parse_interrupts(text);
    } else {
        linux_cpu_facts f = linux_cpu_read_facts(p.root, p.allowed, p.self_pid);
        ch = linux_cpu_choose(f);
        interrupts = f.interrupts;
    }
    doctor_cpu c;
    // With no CPU picked (a negative number), the one the process started on stands in.
    c.chosen = ch.cpu >= 0 ? ch.cpu : p.start_cpu;
    c.reason = ch.reason;
    c.measured = p.forced_cpu >= 0 ? p.forced_cpu : c.chosen;
    // The count belongs to the chosen CPU even when --cpu has another one measured; it is 0 when
    // the interrupts file gave no figure for that CPU.
    c.interrupts = c.chosen >= 0 && static_cast<size_t>(c.chosen) < interrupts.size()
                       ? interrupts[static_cast<size_t>(c.chosen)]
                       : 0;
    /* one CPU for the whole report: its fair server, its isolation and
     * its measurement are the same CPU's */
    c.advised = c.measured;
    return c;
}

std::vector<std::string> doctor_fix_lines(const doctor_report &r)
{
    std::vector<doctor_fix> f = r.fixes;
    // Stable, so fixes of equal rank stay in the order the checks added them; the sort works on a
    // copy and leaves the report as it was.
    std::stable_sort(f.begin(), f.end(),
                     [](const doctor_fix &a, const doctor_fix &b) { return a.rank < b.rank; });
    std::vector<std::string> out;
    int n = 1;
    for (const doctor_fix &x : f) {
        std::string t = x.text;
        size_t nl;
        std::string first = std::to_string(n++) + ". ";
        // Only the first line of a fix carries its number; the others get two more spaces in
        // front. "A\n    cmd" as the first fix becomes "1. A" and "      cmd".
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
    // Information lines get six blanks, the width of "OK    ", so that their text lines up with
    // the judged ones.
    default:
        return "      " + l.text;
    }
}

std::string doctor_summary(const doctor_report &r, int &status, uint32_t seconds, uint32_t tape_seconds)
{
    // Indexed by level, which relies on OK, WARN and FAIL being 0, 1 and 2 in the enum;
    // information and heading lines lie above and are not counted.
    int n[3] = {0, 0, 0};
    for (const doctor_line &l : r.lines)
        if (l.level <= DOCTOR_FAIL)
            n[l.level]++;
    // Warnings alone leave the status at 0.
    status = n[DOCTOR_FAIL] ? 1 : 0;
    char s[200];
    std::snprintf(s, sizeof s, "Summary: %d OK, %d WARN, %d FAIL: %s", n[0], n[1], n[2],
                  status ? "a capture is expected to fail on this machine as it is"
                         : "a capture at every asked rate is expected to succeed");
    std::string line = s;
    // The default of 0 for either duration adds no reservation, nor does a measurement as long as
    // the tape. With 60 s measured and 3600 s of tape, the line ends in "60-minute capture"; the
    // division drops any part of a minute.
    if (!status && seconds > 0 && seconds < tape_seconds)
        line += " as far as " + std::to_string(seconds) + " s of measurement tell (not promised for a " +
                std::to_string(tape_seconds / 60) + "-minute capture)";
    return line;
}
