/*
 * tools/rig/link: two programs under the rig, their fake printer ports
 * joined by the cable between a PC and the X1's cassette connector (see
 * rig_link.cpp). The script finds this program in the build folder and
 * calls it with the path of tools/rig/run first:
 *
 *   magno_rig_link RUN [link options] -- PROG_A ARGS -- PROG_B ARGS
 *
 * A (the PC playing the recorder) starts first, on CPUs of its own; B
 * starts once A has driven its port and read it back, on the other CPUs.
 * When B ends A is sent SIGINT, as a user's Ctrl-C, and waited for. Both
 * outputs are printed, A's then B's, each behind a line that names the
 * program and how it ended; the exit status is B's (128 + the signal
 * where a signal ended it). Problems of the link itself: one line on
 * standard error, status 2.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rig_link_bus.h"

namespace
{

// The defaults of 30 s and 120 s quoted here repeat the starting values of ready_s and grace_s in
// main, so they change together. The 1000 ns is not set in this program: --port-ns is handed on
// only when given.
const char *const USAGE = "tools/rig/link [options] -- PROG_A ARGS... -- PROG_B ARGS...\n"
                          "\n"
                          "Runs two programs, each under the rig (tools/rig/run) on CPUs of its own,\n"
                          "their printer ports joined by the cable between a PC and the X1's cassette\n"
                          "connector: A is the PC that plays the recorder (magno E, the emulation's\n"
                          "default wiring), B the PC that drives a recorder (magno R, W, C or V, the\n"
                          "default wiring). A's BUSY, STATUS and read data reach B's BUSY, STATUS and\n"
                          "read-data bits, B's command, strobe and write data reach A's; a status bit\n"
                          "no wire reaches reads 0. B starts once A has driven its port and read it\n"
                          "back; when B ends, A is sent SIGINT and waited for. Both outputs are\n"
                          "printed (standard output and error of each together), A's then B's, each\n"
                          "behind a line \"--- A: PROG ARGS (status N)\"; the exit status is B's.\n"
                          "Problems of the link itself: one line on standard error, status 2.\n"
                          "\n"
                          "options:\n"
                          "  --build DIR        the build folder (default: build/dev beside the sources)\n"
                          "  --cpus-a LIST      the CPUs A may use (default: the lower half of those\n"
                          "  --cpus-b LIST      allowed to link; B: the upper half), e.g. 2-5 or 3,7\n"
                          "  --port-ns N        cost of one register access in ns (default 1000)\n"
                          "  --direct           direct access instead of ppdev, for both\n"
                          "  --trace-a FILE     each side's port accesses: the data bytes written and\n"
                          "  --trace-b FILE     every change of the status byte read\n"
                          "  --report-a FILE    each side's figures: accesses and the gaps between\n"
                          "  --report-b FILE    status reads\n"
                          "  --ready-s N        how long A may take to use its port (default 30 s)\n"
                          "  --grace-s N        how long A may take to end after SIGINT before it is\n"
                          "                     killed (default 120 s)\n";

// Ends the link itself, so it is for the parent process only: the child made in start reports by
// hand and leaves through _exit.
[[noreturn]] void fail(const std::string &msg)
{
    std::fprintf(stderr, "magno-rig: link: %s\n", msg.c_str());
    std::exit(2);
}

// Monotonic time, so that a change of the wall clock neither shortens nor stretches the waits in
// main.
uint64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. A signal cuts the nap short and the rest is not slept; the callers loop and look at their
// conditions again.
void nap_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Takes plain decimal digits only, so a sign, a blank or an empty string is refused. The limit of
// nine digits keeps the value at 999999999 or less, which fits a long, so strtol cannot overflow.
// v is also written when the number is above max, so use it only after a true result.
bool whole(const std::string &s, long max, long &v)
{
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    v = std::strtol(s.c_str(), nullptr, 10);
    return v <= max;
}

/* "2-5,7": the kernel's list format. */
bool cpu_list(const std::string &s, cpu_set_t &set)
{
    CPU_ZERO(&set);
    std::stringstream in(s);
    std::string item;
    bool any = false;
    while (std::getline(in, item, ',')) {
        // Without a dash, find gives npos and substr(0, npos) is the whole item, so "7" is read as
        // the range 7 to 7. "2-5" sets CPUs 2, 3, 4 and 5, while "-5", "5-" and "5-2" are refused.
        size_t dash = item.find('-');
        long a, b;
        if (!whole(item.substr(0, dash), CPU_SETSIZE - 1, a))
            return false;
        b = a;
        if (dash != std::string::npos && !whole(item.substr(dash + 1), CPU_SETSIZE - 1, b))
            return false;
        if (b < a)
            return false;
        for (long c = a; c <= b; c++)
            CPU_SET(static_cast<int>(c), &set);
        any = true;
    }
    // An empty list never enters the loop and is refused here, since a side with no CPU could not
    // run.
    return any;
}

// What the link knows of one program. The options and the default split fill it, start sets pid,
// and reap sets status and ended together. status is the raw value from waitpid and means nothing
// until ended is true; out is the path of a file, not the text.
struct Side {
    const char *name; /* "A", "B" */
    std::vector<std::string> prog;
    std::string trace, report;
    cpu_set_t cpus;
    bool cpus_given = false;
    std::string out; /* standard output and error, together */
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
};

std::string words(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &w : v)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// Takes the raw wait status, not an exit code: on Linux an exit with 1 arrives as 256 and gives
// "status 1", while a raw 9 is a death by SIGKILL and gives the name of that signal.
std::string how_ended(int st)
{
    if (WIFEXITED(st))
        return "status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return std::string("signal ") + strsignal(WTERMSIG(st));
    return "stopped";
}

// The handler only notes the signal, which is all that may be done at such a moment; the waiting
// loops poll the flag and act on it. Only the latest signal is kept.
volatile sig_atomic_t stop_signal = 0;
void on_stop(int sig)
{
    stop_signal = sig;
}

// Builds the command line "run, link options, trace and report, --, program" and runs it in a
// child process. The parent gets the pid back at once, and whether the program could really be
// started shows only later, in its exit status and output file.
pid_t start(Side &s, const std::string &run, const std::vector<std::string> &rig_opts, const std::string &bus,
            int side_index)
{
    std::vector<std::string> args = {run};
    args.insert(args.end(), rig_opts.begin(), rig_opts.end());
    if (!s.trace.empty())
        args.insert(args.end(), {"--trace", s.trace});
    if (!s.report.empty())
        args.insert(args.end(), {"--report", s.report});
    args.push_back("--");
    args.insert(args.end(), s.prog.begin(), s.prog.end());
    // The pointers lead into the strings of args, so args must not be changed from here until
    // execv.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Anything still buffered would be copied into the child by fork and could then be printed
    // twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        fail(std::string("cannot start ") + s.name + ": " + std::strerror(errno));
    // An ignored signal stays ignored across execv, and main ignores SIGINT, so without this reset
    // A might not react to the SIGINT that is meant to end it.
    if (pid == 0) {
        /* as from a shell: signals at their defaults, none held */
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Both outputs share this one open file and its position, so their text lands in the order
        // it is written. The copies made by dup2 do not carry O_CLOEXEC and stay open in the
        // program. From here on, the child's error messages go into this file too.
        int fd = open(s.out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(127);
        /* A never reads the keyboard: a key would end it */
        if (side_index == 0) {
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (in >= 0)
                dup2(in, 0);
        }
        // Set before execv because the CPU mask is inherited: the rig script and whatever it
        // starts stay on this side's CPUs.
        if (sched_setaffinity(0, sizeof s.cpus, &s.cpus) != 0) {
            std::fprintf(stderr, "magno-rig: link: cannot put %s on its CPUs: %s\n", s.name,
                         std::strerror(errno));
            _exit(2);
        }
        setenv("MAGNO_RIG_BUS", bus.c_str(), 1);
        setenv("MAGNO_RIG_SIDE", side_index == 0 ? "a" : "b", 1);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "magno-rig: link: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only if execv failed. _exit leaves without running the exit handlers and stdio
        // flushing that belong to the parent.
        _exit(127);
    }
    s.pid = pid;
    return pid;
}

// Collects the end of a program once. Later calls answer from s.ended, since a second waitpid on a
// collected pid would fail. With wait false, it returns false at once while the program still
// runs.
bool reap(Side &s, bool wait)
{
    if (s.ended)
        return true;
    for (;;) {
        int st;
        pid_t r = waitpid(s.pid, &st, wait ? 0 : WNOHANG);
        if (r == s.pid) {
            s.status = st;
            s.ended = true;
            return true;
        }
        if (r == 0)
            return false;
        if (errno != EINTR)
            fail(std::string("cannot wait for ") + s.name + ": " + std::strerror(errno));
        if (stop_signal && !wait)
            return false;
    }
}

/* Wait for s to end, forwarding a stop the link itself is sent. */
void wait_for(Side &s, Side *other)
{
    while (!reap(s, false)) {
        if (stop_signal) {
            int sig = stop_signal;
            // The flag is cleared before the signal is passed on, so one stop is forwarded once
            // and one that arrives later is seen in a later round. The loop then goes on waiting,
            // because the program decides how it ends.
            stop_signal = 0;
            kill(s.pid, sig);
            // A program that has been collected is not signalled, since its pid may belong to
            // another process by then.
            if (other && !other->ended)
                kill(other->pid, sig);
        }
        nap_ms(5);
    }
}

// Reads the output file back whole, so call it after the program has ended and before the files
// are removed.
void print(Side &s)
{
    std::ifstream f(s.out, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    std::string body = text.str();
    std::printf("--- %s: %s (%s)\n", s.name, words(s.prog).c_str(),
                s.ended ? how_ended(s.status).c_str() : "not run");
    std::fwrite(body.data(), 1, body.size(), stdout);
    // Closes an unfinished last line so that the next header starts on a line of its own. The test
    // for empty comes first because back() needs at least one character.
    if (!body.empty() && body.back() != '\n')
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("the path of tools/rig/run comes first");
    std::string run = argv[1];
    Side a, b;
    a.name = "A";
    b.name = "B";
    std::vector<std::string> rig_opts;
    long ready_s = 30, grace_s = 120;
    int i = 2;
    // Moves i onto the value, and the loop's own i++ then steps past it. The next argument is
    // taken as it stands, even if it begins with dashes.
    auto value = [&](const char *opt) -> std::string {
        if (i + 1 >= argc)
            fail(std::string("option ") + opt + " needs a value");
        i++;
        return argv[i];
    };
    for (; i < argc; i++) {
        std::string o = argv[i];
        if (o == "--")
            break;
        if (o == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        long n;
        if (o == "--build") {
            rig_opts.insert(rig_opts.end(), {"--build", value("--build")});
        } else if (o == "--port-ns") {
            std::string v = value("--port-ns");
            if (!whole(v, 1000000, n))
                fail("bad value '" + v + "' for --port-ns");
            // The text is passed on as typed; n served only to check it.
            rig_opts.insert(rig_opts.end(), {"--port-ns", v});
        } else if (o == "--direct") {
            rig_opts.push_back("--direct");
        } else if (o == "--cpus-a" || o == "--cpus-b") {
            Side &s = o == "--cpus-a" ? a : b;
            std::string v = value(o.c_str());
            if (!cpu_list(v, s.cpus))
                fail("bad value '" + v + "' for " + o);
            s.cpus_given = true;
        } else if (o == "--trace-a") {
            a.trace = value("--trace-a");
        } else if (o == "--trace-b") {
            b.trace = value("--trace-b");
        } else if (o == "--report-a") {
            a.report = value("--report-a");
        } else if (o == "--report-b") {
            b.report = value("--report-b");
        } else if (o == "--ready-s" || o == "--grace-s") {
            std::string v = value(o.c_str());
            if (!whole(v, 86400, n) || n == 0)
                fail("bad value '" + v + "' for " + o);
            (o == "--ready-s" ? ready_s : grace_s) = n;
        } else {
            fail("'" + o + "' is not a link option (see tools/rig/link --help)");
        }
    }
    if (i >= argc)
        fail("no programs (tools/rig/link [options] -- PROG_A ARGS -- PROG_B ARGS)");
    // A's arguments end at the next "--", so A cannot be given one itself. B takes everything
    // after that, further "--" included.
    for (i++; i < argc && std::strcmp(argv[i], "--") != 0; i++)
        a.prog.push_back(argv[i]);
    if (i >= argc)
        fail("no second program: give PROG_B behind a second --");
    for (i++; i < argc; i++)
        b.prog.push_back(argv[i]);
    if (a.prog.empty() || b.prog.empty())
        fail(std::string("no program ") + (a.prog.empty() ? "A" : "B") + " between its -- and the next");

    /* each side on CPUs the other never uses */
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        fail(std::string("cannot read the CPUs allowed: ") + std::strerror(errno));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    if (!a.cpus_given || !b.cpus_given) {
        if (cpus.size() < 2)
            fail("two programs need two CPUs; this process may use " + std::to_string(cpus.size()));
        // With an odd number B gets the extra one: of CPUs 0, 2, 4, 6 and 8, A gets 0 and 2, B
        // gets 4, 6 and 8.
        size_t half = cpus.size() / 2;
        cpu_set_t lower, upper;
        CPU_ZERO(&lower);
        CPU_ZERO(&upper);
        for (size_t k = 0; k < cpus.size(); k++)
            CPU_SET(cpus[k], k < half ? &lower : &upper);
        if (!a.cpus_given)
            a.cpus = lower;
        if (!b.cpus_given)
            b.cpus = upper;
    }
    // Checked after the defaults are filled in, because giving one side only can clash with the
    // other's half: on CPUs 0 to 7, --cpus-a 4-7 leaves B its default 4 to 7 and is refused here.
    cpu_set_t both;
    CPU_AND(&both, &a.cpus, &b.cpus);
    if (CPU_COUNT(&both) != 0)
        fail("--cpus-a and --cpus-b share a CPU: each side needs CPUs of its own");

    /* the bus and the outputs, in a folder of the link's own */
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/magno-link.XXXXXX";
    if (!mkdtemp(&dir[0]))
        fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    // The bus is best kept in a memory file system; where that cannot be written, it goes into the
    // temporary folder instead.
    std::string shm_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : dir;
    std::string bus_path = shm_dir + "/magno-link-bus.XXXXXX";
    int fd = mkstemp(&bus_path[0]);
    if (fd < 0)
        fail("cannot make the bus: " + std::string(std::strerror(errno)));
    // The new file is empty, and touching a mapping beyond the end of its file raises SIGBUS, so
    // it gets its full size before it is mapped.
    if (ftruncate(fd, sizeof(rig_dev::Bus)) != 0)
        fail("cannot make the bus: " + std::string(std::strerror(errno)));
    // Shared, so that the link sees the ready flag that A's rig sets. The mapping outlives the
    // closing of fd.
    void *m = mmap(nullptr, sizeof(rig_dev::Bus), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
        fail("cannot map the bus: " + std::string(std::strerror(errno)));
    auto *bus = static_cast<rig_dev::Bus *>(m);
    std::memset(bus, 0, sizeof *bus);
    // The magic goes in last, over a cleared bus, and before either program starts: bus_attach
    // refuses a file without it.
    __atomic_store_n(&bus->magic, rig_dev::Bus::MAGIC, __ATOMIC_RELEASE);
    a.out = dir + "/a.out";
    b.out = dir + "/b.out";
    for (Side *s : {&a, &b}) {
        // Made in advance because the child opens its output without O_CREAT.
        int o = open(s->out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (o < 0)
            fail("cannot create " + s->out + ": " + std::strerror(errno));
        close(o);
    }
    // The folder comes last, since rmdir removes only an empty one and the bus may lie in it.
    auto clean = [&]() {
        unlink(bus_path.c_str());
        unlink(a.out.c_str());
        unlink(b.out.c_str());
        rmdir(dir.c_str());
    };

    /* a Ctrl-C at the terminal reaches both programs as well; the link
     * waits for them. SIGTERM and SIGHUP are passed on. */
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // In place before A starts, so that a stop during the start is noted and ends the wait below.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGINT, SIG_IGN);

    start(a, run, rig_opts, bus_path, 0);
    uint64_t until = mono_ns() + static_cast<uint64_t>(ready_s) * 1000000000u;
    bool ready = false;
    while (!ready) {
        // Looked at before A's end is checked, so an A that used its port and ended soon after can
        // still count as ready. The acquire pairs with the release store in bus_sense.
        ready = __atomic_load_n(&bus->side[0].ready, __ATOMIC_ACQUIRE) != 0;
        if (ready)
            break;
        if (reap(a, false) || stop_signal || mono_ns() > until)
            break;
        nap_ms(1);
    }
    if (!ready) {
        // Worked out before A is stopped below: once A has been collected, a.ended would be true
        // in every case and the reason would be wrong.
        std::string why = a.ended       ? "ended before it used its port"
                          : stop_signal ? "stopped by a signal before B started"
                                        : "did not use its port within " + std::to_string(ready_s) + " s";
        if (!a.ended) {
            kill(a.pid, SIGINT);
            uint64_t grace = mono_ns() + static_cast<uint64_t>(grace_s) * 1000000000u;
            while (!reap(a, false) && mono_ns() < grace)
                nap_ms(5);
            if (!a.ended) {
                // SIGKILL cannot be caught or ignored, so the blocking reap that follows waits
                // only for the kernel to finish A.
                kill(a.pid, SIGKILL);
                reap(a, true);
            }
        }
        print(a);
        clean();
        fail("A " + why + "; B not started");
    }

    start(b, run, rig_opts, bus_path, 1);
    wait_for(b, &a);

    /* the far end is done: the user stops A as at the keyboard */
    kill(a.pid, SIGINT);
    uint64_t grace = mono_ns() + static_cast<uint64_t>(grace_s) * 1000000000u;
    bool killed = false;
    while (!reap(a, false)) {
        if (mono_ns() > grace) {
            kill(a.pid, SIGKILL);
            reap(a, true);
            killed = true;
            break;
        }
        // A stop sent to the link during the grace time goes to A as well, without extending that
        // time.
        if (stop_signal) {
            kill(a.pid, stop_signal);
            stop_signal = 0;
        }
        nap_ms(5);
    }
    // Printed only now, when both programs have ended and their files are complete.
    print(a);
    print(b);
    clean();
    if (killed)
        std::fprintf(stderr, "magno-rig: link: A did not end within %ld s of SIGINT and was killed\n",
                     grace_s);
    if (WIFEXITED(b.status))
        return WEXITSTATUS(b.status);
    // As a shell reports it: a B ended by signal 9 gives 137.
    return WIFSIGNALED(b.status) ? 128 + WTERMSIG(b.status) : 2;
}
