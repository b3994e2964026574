/*
 * Gives the tests two ways to exercise the tool: a simulated machine inside the test process, and
 * a real child process whose output and end are captured. For the first, Machine starts the
 * simulator, sets the tick rate and hands back the trace as events once stopped, while other
 * helpers build scripted recorder answers and bit patterns. For the second, the public run
 * functions all lead to run_child, which forks, collects both output pipes until they close and
 * only then reaps the child. Simulator failures are reported as test failures and do not stop the
 * test.
 */
#include "testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cz8rl1.h"
#include "osdepend.h"
#include "sim_machine.h"

namespace testkit
{

// Splits at the first two commas only, so "1000,out,7f" gives t 1000, ev "out", value "7f", and
// further commas stay in the value. A file that can't be opened gives an empty list; a first field
// that is not a number makes std::stoull throw.
std::vector<Event> read_trace(const std::string &path)
{
    std::vector<Event> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); /* header */
    while (std::getline(in, line)) {
        size_t a = line.find(',');
        size_t b = line.find(',', a + 1);
        // Without a comma a is npos and a + 1 wraps to 0, so the second search just starts over
        // and fails too.
        if (a == std::string::npos || b == std::string::npos)
            continue;
        out.push_back({std::stoull(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

std::vector<Event> only(const std::vector<Event> &all, const std::string &ev)
{
    std::vector<Event> out;
    for (const auto &e : all)
        if (e.ev == ev)
            out.push_back(e);
    return out;
}

Machine::Machine(sim::Options opt, bool trace)
{
    trace_path_ = dir_.file("trace.csv");
    if (trace)
        opt.trace_file = trace_path_;
    std::string err;
    if (!sim_machine_start(opt, err))
        ADD_FAILURE() << "sim machine: " << err;
    // Multiplied in 64 bits before dividing: 1000 MHz gives 1000000000 ticks a second, 233 MHz
    // gives 233000000.
    init_ticker(1000000000ull * opt.cpu_mhz / 1000);
}

// Covers tests that never call stop(). The temp dir is a member and so outlives this body: the
// machine is stopped before its directory goes.
Machine::~Machine()
{
    if (!stopped_) {
        std::string err;
        sim_machine_stop(err);
    }
}

std::vector<Event> Machine::stop()
{
    std::string err;
    if (!stopped_) {
        // Set before the attempt, so that a stop that fails is not tried again by the destructor.
        stopped_ = true;
        if (!sim_machine_stop(err))
            ADD_FAILURE() << "sim machine stop: " << err;
    }
    return read_trace(trace_path_);
}

void Machine::init_lines()
{
    // 0x40 and 0x20 after the input port are the bits that BUSY_HIGH and STATUS_HIGH stand for
    // below; change them together.
    CZ8RL1_init(0x378, 0x3F, 0x20, 0x40, 0x80, 0x379, 0x00, 0x40, 0x20, 0x10);
}

std::string tail(const std::string &s, size_t n)
{
    return n >= s.size() ? s : s.substr(s.size() - n);
}

// Reads the most significant bit first and ends at `bits` or at the payload's end, whichever comes
// first. Eight bits of 0x30 give 2, 2, 4; eight bits of 0xC0 give 0, 2, 6. An empty payload gives
// a single run of 0.
std::vector<uint32_t> runs_of(const std::string &payload, uint64_t bits)
{
    std::vector<uint32_t> runs;
    int level = 0;
    uint32_t n = 0;
    for (uint64_t i = 0; i < bits && i / 8 < payload.size(); i++) {
        int b = (static_cast<uint8_t>(payload[i / 8]) >> (7 - i % 8)) & 1;
        if (b != level) {
            runs.push_back(n);
            n = 0;
            level = b;
        }
        n++;
    }
    runs.push_back(n);
    return runs;
}

std::vector<uint32_t> random_runs(size_t n, uint32_t max, uint32_t seed)
{
    std::vector<uint32_t> r;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        // For max 8 the remainder is 0 to 6, so runs are 2 to 8. max must be at least 2, as 1
        // would divide by zero. The upper half of x is used because the low bits of such a
        // generator repeat after short periods.
        r.push_back(2 + (x >> 16) % (max - 1));
    }
    return r;
}

/* input bits of the default wiring */
static const uint8_t BUSY_HIGH = 0x40, STATUS_HIGH = 0x20;

std::vector<std::pair<uint64_t, uint8_t>> answer(uint64_t t0, double header_us,
                                                 std::vector<double> periods_us, bool drop_busy)
{
    std::vector<std::pair<uint64_t, uint8_t>> s;
    auto at = [&](double us, uint8_t v) { s.emplace_back(t0 + static_cast<uint64_t>(us * 1000.0), v); };
    at(0, BUSY_HIGH | STATUS_HIGH);
    if (!drop_busy)
        return s;
    at(1100, STATUS_HIGH);
    double t = 1200;
    at(t, 0);
    t += header_us;
    at(t, STATUS_HIGH);
    // With a 1000 us header the first bit starts at 2200 us; a period of 1000 then falls at 2950
    // and rises at 3200. Steps are appended in order of time.
    for (double p : periods_us) {
        double low = p > 500 ? 250 : p / 2;
        at(t + p - low, 0);
        t += p;
        at(t, STATUS_HIGH);
    }
    return s;
}

// Most significant bit first: 0x81 gives 1000, six times 500, then 1000.
std::vector<double> byte_periods(uint8_t v)
{
    std::vector<double> p;
    for (int b = 7; b >= 0; b--)
        p.push_back((v >> b) & 1 ? 1000 : 500);
    return p;
}

SimRun run_sim(const std::vector<std::string> &args, const std::string &cwd, long file_size_limit)
{
    return run_program(MAGNO_SIM_PATH, args, cwd, file_size_limit);
}

namespace
{

SimRun run_child(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                 long file_size_limit, const std::string &when, const std::vector<int> &signals)
{
    /* pipes, not files: a file-size limit given to the child must not
     * cut its console output */
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // Status 127 means the program never ran: either the directory or the exec failed.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        setenv("LC_ALL", "C.UTF-8", 1);
        if (file_size_limit >= 0) {
            /* as a shell's ulimit -f leaves it: the program itself must
             * keep SIGXFSZ from ending it */
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit rl = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        /* a program that blocks (in the open of a FIFO, say) is ended
         * rather than holding up the whole test run; it then shows as not
         * having exited normally */
        alarm(240);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the pipes would never report their end and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    SimRun r;
    bool sent = signals.empty();
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_fds = 2;
    // Both pipes are drained together; reading one to its end first could leave the child blocked
    // on the other once that is full.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
                // Searches everything received so far, so a text split over two reads is still
                // found. The signals go out once only.
                if (!sent && i == 0 && r.out.find(when) != std::string::npos) {
                    sent = true;
                    /* the text goes out just before the step it announces:
                     * give the program time to take it */
                    usleep(100000);
                    for (int sig : signals)
                        kill(pid, sig);
                }
            } else {
                close(fds[i].fd);
                // poll() skips negative descriptors, so a closed pipe no longer wakes the loop.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The alarm survives the exec, so a run that hangs normally shows here as status -1 with
    // signal SIGALRM.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return r;
}

} // namespace

SimRun run_program(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                   long file_size_limit)
{
    // With no signals to send, the empty `when` is not looked at.
    return run_child(program, args, cwd, file_size_limit, "", {});
}

SimRun run_sim_signalled(const std::vector<std::string> &args, const std::string &cwd,
                         const std::string &when, const std::vector<int> &signals)
{
    return run_child(MAGNO_SIM_PATH, args, cwd, -1, when, signals);
}

} // namespace testkit
