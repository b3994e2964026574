/*
 * Which CPU the timed stretches run on.
 *
 * Nothing masks interrupts under Linux, so the sampling loop is only as
 * undisturbed as the CPU it sits on. CPU 0 takes most device interrupts
 * and the timer housekeeping; a CPU that already runs another busy task
 * hands the loop's time to it for whole scheduler slices (milliseconds);
 * a hardware thread whose sibling is busy shares its core's execution
 * units and caches. So the choice, made once at start-up before the
 * counter is calibrated, is:
 *   - an isolated CPU (isolcpus=) the affinity mask allows, if any;
 *   - otherwise the allowed CPU with nothing else runnable on it, no
 *     other process pinned to it and idle for most of the last tenth of
 *     a second, not CPU 0, whose sibling threads are idle, not one that
 *     takes the machine's device interrupts (more than twice the median
 *     since boot), and of those the highest-numbered.
 * The last rule keeps the choice the same from run to run on the same
 * machine: an idle machine's CPUs differ in the moment's busy share only
 * by the odd scheduler tick of a tenth of a second (0, 10 or 20 %) and in
 * their interrupt totals by a few timer interrupts, and ranking them by
 * those picked another CPU each run (5, then 9, then 11), which made the
 * advice to set that CPU apart useless. The highest quiet CPU is also the
 * one the doctor advises to isolate.
 * A mask of one CPU (taskset -c N) is the user's choice and kept as it is.
 *
 * The facts come from /proc and /sys under a root folder, so that the
 * decision can be checked against made-up machines.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <ctime>
#include <tuple>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include "platform.h"
#include "linux_cpu.h"

namespace
{

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (!std::isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

template <typename T> T at_or(const std::vector<T> &v, int i, T dflt)
{
    return i >= 0 && static_cast<size_t>(i) < v.size() ? v[static_cast<size_t>(i)] : dflt;
}

/* Something else runs there, has pinned itself there, or kept it busy
 * for most of the last moments (a build's compilers come and go). */
bool busy(const linux_cpu_facts &f, int cpu)
{
    return at_or(f.runnable, cpu, 0) > 0 || at_or(f.pinned, cpu, 0) > 0 || at_or(f.recent, cpu, 0) >= 50;
}

/* Sibling threads of cpu that run something, or (with zero) that are
 * CPU 0 itself. */
bool sibling_is(const linux_cpu_facts &f, int cpu, bool zero)
{
    if (cpu < 0 || static_cast<size_t>(cpu) >= f.siblings.size())
        return false;
    for (int s : f.siblings[static_cast<size_t>(cpu)])
        if (s != cpu && (zero ? s == 0 : busy(f, s)))
            return true;
    return false;
}

/* The CPUs that take the machine's device interrupts: more than twice
 * the median of the allowed CPUs' totals since boot (a timer interrupt
 * or two more is no difference). */
bool interrupt_heavy(const linux_cpu_facts &f, int cpu)
{
    std::vector<uint64_t> counts;
    for (int c : f.allowed)
        counts.push_back(at_or<uint64_t>(f.interrupts, c, 0));
    if (counts.empty())
        return false;
    std::sort(counts.begin(), counts.end());
    uint64_t median = counts[(counts.size() - 1) / 2];
    return at_or<uint64_t>(f.interrupts, cpu, 0) > 2 * median;
}

/* Smaller is quieter; among equals the highest CPU number. Where every
 * CPU is busy, one that another process has pinned itself to is the
 * worst of all: the scheduler moves other work off the loop's CPU, never
 * pinned work, and a pinned real-time loop (another capture) at the same
 * priority never lets this one run at all until it ends. The moment's
 * busy share counts only among CPUs that are busy anyway (all of them,
 * on a loaded machine: then the least busy). */
std::tuple<bool, bool, bool, bool, bool, int, bool, int> rank(const linux_cpu_facts &f, int cpu)
{
    bool b = busy(f, cpu);
    return std::make_tuple(at_or(f.pinned, cpu, 0) > 0, b, cpu == 0, sibling_is(f, cpu, false),
                           sibling_is(f, cpu, true), b ? at_or(f.recent, cpu, 0) : 0, interrupt_heavy(f, cpu),
                           -cpu);
}

/* The task's state, its flags and the CPU it last ran on, from the text
 * of /proc/PID/task/TID/stat; false when the text is not one. The
 * command name in parentheses may hold spaces and parentheses itself, so
 * the fields are counted from the last ')'. */
bool task_state(const std::string &text, char &state, unsigned long &flags, int &cpu)
{
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream in(text.substr(close + 1));
    std::string field;
    /* field 3 is the state, 9 the flags, 39 the processor */
    for (int n = 3; n <= 39; n++) {
        if (!(in >> field))
            return false;
        if (n == 3)
            state = field[0];
        else if (n == 9)
            flags = std::strtoul(field.c_str(), nullptr, 10);
    }
    char *end;
    long v = std::strtol(field.c_str(), &end, 10);
    if (*end || v < 0)
        return false;
    cpu = static_cast<int>(v);
    return true;
}

/* The kernel's own threads (PF_KTHREAD) are pinned per CPU by design. */
const unsigned long KERNEL_THREAD = 0x00200000;

/* The one CPU a task may run on, from the text of its status file; -1
 * when it may run on several. */
int pinned_cpu(const std::string &status)
{
    size_t at = status.find("\nCpus_allowed_list:");
    if (at == std::string::npos)
        return -1;
    std::vector<int> cpus = linux_cpu_parse_list(status.c_str() + at + 20);
    return cpus.size() == 1 ? cpus[0] : -1;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d))
        if (all_digits(e->d_name))
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

} // namespace

bool linux_read_text(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

std::vector<linux_cpu_time> linux_cpu_parse_stat(const std::string &text)
{
    std::vector<linux_cpu_time> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        /* "cpuN user nice system idle iowait irq softirq steal ..." */
        if (line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream row(line.substr(3));
        size_t cpu;
        if (!(row >> cpu) || cpu >= 65536)
            continue;
        uint64_t v[8] = {};
        for (int i = 0; i < 8 && row >> v[i]; i++) {
        }
        if (cpu >= out.size())
            out.resize(cpu + 1, {0, 0});
        uint64_t total = 0;
        for (uint64_t x : v)
            total += x;
        out[cpu] = {total - v[3] - v[4], total};
    }
    return out;
}

std::vector<int> linux_cpu_recent(const std::vector<linux_cpu_time> &before,
                                  const std::vector<linux_cpu_time> &after)
{
    std::vector<int> out(after.size(), 0);
    for (size_t c = 0; c < after.size() && c < before.size(); c++) {
        uint64_t total = after[c].total - before[c].total;
        uint64_t busy = after[c].busy - before[c].busy;
        /* a counter that went backwards (a CPU taken off and back) says nothing */
        if (after[c].total < before[c].total || after[c].busy < before[c].busy || total == 0 || busy > total)
            continue;
        out[c] = static_cast<int>(busy * 100 / total);
    }
    return out;
}

std::vector<int> linux_cpu_parse_list(const char *text)
{
    std::vector<int> out;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == ',' || *p == '\n' || *p == '\t')
            p++;
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            break;
        char *end;
        long a = std::strtol(p, &end, 10);
        long b = a;
        p = end;
        if (*p == '-' && std::isdigit(static_cast<unsigned char>(p[1]))) {
            b = std::strtol(p + 1, &end, 10);
            p = end;
        }
        /* more CPUs than any machine has is a damaged list */
        if (b < a || b >= 65536)
            break;
        for (long c = a; c <= b; c++)
            out.push_back(static_cast<int>(c));
    }
    return out;
}

std::vector<uint64_t> linux_cpu_parse_interrupts(const std::string &text)
{
    std::vector<uint64_t> total;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line))
        return total;
    /* the header names the columns: offline CPUs have none */
    std::vector<int> column;
    std::istringstream head(line);
    std::string word;
    while (head >> word) {
        if (word.compare(0, 3, "CPU") != 0 || !all_digits(word.c_str() + 3))
            return {};
        column.push_back(std::atoi(word.c_str() + 3));
        if (static_cast<size_t>(column.back()) >= total.size())
            total.resize(static_cast<size_t>(column.back()) + 1, 0);
    }
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream row(line.substr(colon + 1));
        /* the counts come first; the chip and the device names follow
         * (and rows such as ERR: carry one total only) */
        for (size_t i = 0; i < column.size() && row >> word && all_digits(word.c_str()); i++)
            total[static_cast<size_t>(column[i])] += std::strtoull(word.c_str(), nullptr, 10);
    }
    return total;
}

linux_cpu_choice linux_cpu_choose(const linux_cpu_facts &f)
{
    if (f.allowed.empty())
        return {-1, LINUX_CPU_UNKNOWN};
    if (f.allowed.size() == 1)
        return {f.allowed[0], LINUX_CPU_ONLY};
    std::vector<int> cands;
    for (int c : f.allowed)
        for (int i : f.isolated)
            if (c == i)
                cands.push_back(c);
    int reason = LINUX_CPU_ISOLATED;
    if (cands.empty()) {
        cands = f.allowed;
        reason = LINUX_CPU_QUIET;
    }
    int best = cands[0];
    for (int c : cands)
        if (rank(f, c) < rank(f, best))
            best = c;
    if (reason == LINUX_CPU_QUIET && (busy(f, best) || best == 0 || sibling_is(f, best, false)))
        reason = LINUX_CPU_LEAST_BAD;
    return {best, reason};
}

bool linux_cpu_yield(const linux_cpu_facts &f, int cpu, int self_pid)
{
    int first = at_or(f.first_pinner, cpu, 0);
    return first != 0 && first < self_pid;
}

linux_cpu_facts linux_cpu_read_facts(const std::string &root, const std::vector<int> &allowed, int self_pid)
{
    linux_cpu_facts f;
    f.allowed = allowed;
    std::string text;
    if (linux_read_text(root + "/sys/devices/system/cpu/isolated", text))
        f.isolated = linux_cpu_parse_list(text.c_str());
    if (linux_read_text(root + "/proc/interrupts", text))
        f.interrupts = linux_cpu_parse_interrupts(text);

    int top = -1;
    for (int c : allowed)
        top = c > top ? c : top;
    f.siblings.resize(static_cast<size_t>(top + 1));
    for (int c : allowed) {
        std::string path =
            root + "/sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/thread_siblings_list";
        if (linux_read_text(path, text))
            f.siblings[static_cast<size_t>(c)] = linux_cpu_parse_list(text.c_str());
    }

    /* every thread of every process but this one: where it is runnable,
     * and where a process has pinned itself (another capture, an audio
     * server's real-time thread), even while it sleeps */
    std::string proc = root + "/proc";
    for (const std::string &pid : entries(proc)) {
        int pid_n = std::atoi(pid.c_str());
        if (pid_n == self_pid)
            continue;
        std::string task = proc + "/" + pid + "/task";
        for (const std::string &tid : entries(task)) {
            char state;
            unsigned long flags = 0;
            int cpu;
            if (!linux_read_text(task + "/" + tid + "/stat", text) || !task_state(text, state, flags, cpu))
                continue;
            if (state == 'R') {
                if (static_cast<size_t>(cpu) >= f.runnable.size())
                    f.runnable.resize(static_cast<size_t>(cpu) + 1, 0);
                f.runnable[static_cast<size_t>(cpu)]++;
            }
            if (flags & KERNEL_THREAD || !linux_read_text(task + "/" + tid + "/status", text))
                continue;
            int pin = pinned_cpu(text);
            if (pin < 0)
                continue;
            if (static_cast<size_t>(pin) >= f.pinned.size())
                f.pinned.resize(static_cast<size_t>(pin) + 1, 0);
            f.pinned[static_cast<size_t>(pin)]++;
            if (f.first_pinner.size() < f.pinned.size())
                f.first_pinner.resize(f.pinned.size(), 0);
            int &first = f.first_pinner[static_cast<size_t>(pin)];
            if (first == 0 || pid_n < first)
                first = pid_n;
        }
    }
    return f;
}

std::vector<int> linux_cpu_allowed(void)
{
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return out;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            out.push_back(c);
    return out;
}

linux_cpu_choice linux_cpu_picked = {-1, LINUX_CPU_UNKNOWN};

int linux_cpu_pick(void)
{
    std::vector<int> allowed = linux_cpu_allowed();
    int self = static_cast<int>(getpid());
    linux_cpu_choice ch;
    if (allowed.size() == 1) {
        ch = {allowed[0], LINUX_CPU_ONLY};
    } else {
        /* how busy each CPU is over a tenth of a second, before the
         * counter is calibrated: the snapshot of runnable threads misses
         * work that comes and goes */
        std::string text;
        std::vector<linux_cpu_time> before, after;
        if (linux_read_text("/proc/stat", text))
            before = linux_cpu_parse_stat(text);
        struct timespec tenth = {0, 100000000};
        nanosleep(&tenth, nullptr);
        linux_cpu_facts facts = linux_cpu_read_facts("", allowed, self);
        if (linux_read_text("/proc/stat", text))
            after = linux_cpu_parse_stat(text);
        facts.recent = linux_cpu_recent(before, after);
        ch = linux_cpu_choose(facts);
        /* Two processes that start together see the same quiet CPU and
         * would both take it. So pin, look again, and where another has
         * pinned itself there too, the older one (the lower process id)
         * keeps it and this one takes the next best. */
        cpu_set_t set;
        CPU_ZERO(&set);
        if (ch.cpu >= 0) {
            CPU_SET(ch.cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
            linux_cpu_facts again = linux_cpu_read_facts("", allowed, self);
            again.recent = facts.recent;
            if (linux_cpu_yield(again, ch.cpu, self))
                ch = linux_cpu_choose(again);
        }
    }
    if (ch.cpu < 0)
        ch.cpu = sched_getcpu();
    linux_cpu_picked = ch;
    return ch.cpu;
}
