/*
 * A program that uses a printer port the way a test needs it, run under
 * the rig: it claims /dev/parport0 through ppdev and carries out its
 * arguments in order, printing one line for each step that has something
 * to say:
 *   w:HH       write HH to the data register
 *   r          read the status register, print "status HH"
 *   until:M:V  read the status register until (status & M) == V; print
 *              "saw HH" (or, after 20 s without it, "gave up at HH" and
 *              end with status 3)
 *   cpus       print the CPUs it may run on ("cpus 0-6" or "cpus 3,5")
 *   pause      wait for SIGINT, then print "interrupted"
 *   exit:N     end with status N
 * Any other word: "bad step WORD", status 2. A port it cannot have: the
 * system's reason, status 1.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

namespace
{

volatile sig_atomic_t interrupted = 0;
void on_int(int)
{
    interrupted = 1;
}

uint64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

unsigned char status(int fd)
{
    unsigned char s = 0;
    if (ioctl(fd, PPRSTATUS, &s) != 0) {
        std::printf("PPRSTATUS: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return s;
}

void print_cpus()
{
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    std::string list;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &set))
            continue;
        int e = c;
        while (e + 1 < CPU_SETSIZE && CPU_ISSET(e + 1, &set))
            e++;
        list += (list.empty() ? "" : ",") + std::to_string(c) + (e > c ? "-" + std::to_string(e) : "");
        c = e;
    }
    std::printf("cpus %s\n", list.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_int;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    /* held until the pause, which takes it whenever it came */
    sigset_t held, others;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigprocmask(SIG_BLOCK, &held, &others);
    sigdelset(&others, SIGINT);

    int fd = open("/dev/parport0", O_RDWR);
    if (fd < 0 || ioctl(fd, PPCLAIM) != 0) {
        std::printf("/dev/parport0: %s\n", std::strerror(errno));
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        std::string step = argv[i];
        unsigned m, v;
        int n;
        if (std::sscanf(argv[i], "w:%x%n", &v, &n) == 1 && argv[i][n] == '\0') {
            unsigned char b = static_cast<unsigned char>(v);
            if (ioctl(fd, PPWDATA, &b) != 0) {
                std::printf("PPWDATA: %s\n", std::strerror(errno));
                return 1;
            }
        } else if (step == "r") {
            std::printf("status %02x\n", status(fd));
        } else if (std::sscanf(argv[i], "until:%x:%x%n", &m, &v, &n) == 2 && argv[i][n] == '\0') {
            uint64_t give_up = mono_ns() + 20000000000ull;
            unsigned char s;
            while (((s = status(fd)) & m) != v) {
                if (mono_ns() > give_up) {
                    std::printf("gave up at %02x\n", s);
                    return 3;
                }
            }
            std::printf("saw %02x\n", s);
        } else if (step == "cpus") {
            print_cpus();
        } else if (step == "pause") {
            while (!interrupted)
                sigsuspend(&others);
            std::printf("interrupted\n");
        } else if (std::sscanf(argv[i], "exit:%u%n", &v, &n) == 1 && argv[i][n] == '\0') {
            return static_cast<int>(v);
        } else {
            std::printf("bad step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
