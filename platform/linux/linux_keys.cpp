/*
 * The user's side of the real machine: one key press without echo, and
 * what the tool asks of its streams and files.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform.h"
#include "linux_keys.h"

namespace
{

/* The terminal changed for a key read, kept for the signal handlers. */
int term_fd = -1;
struct termios term_saved, term_single;
volatile sig_atomic_t term_changed = 0;

} // namespace

bool linux_term_single_key(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    term_saved = t;
    term_fd = fd;
    /* one byte at a time, as soon as it is typed, not shown; Ctrl-C still
     * raises SIGINT */
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    term_single = t;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    term_changed = 1;
    /* A key typed earlier (during the clock measurement, say) must not
     * answer a prompt the user has not read yet: what is pending is
     * dropped as the mode changes. */
    tcsetattr(fd, TCSAFLUSH, &t);
    return true;
}

void linux_term_restore(void)
{
    if (!term_changed)
        return;
    /* keys pressed while the tool ran are not meant for the shell */
    tcflush(term_fd, TCIFLUSH);
    tcsetattr(term_fd, TCSANOW, &term_saved);
    term_changed = 0;
}

bool linux_term_pause(void)
{
    if (!term_changed)
        return false;
    tcsetattr(term_fd, TCSANOW, &term_saved);
    return true;
}

void linux_term_resume(void)
{
    if (!term_changed)
        return;
    /* A background job may not change its terminal (the shell's settings
     * would be overwritten); it gets single-key mode back when it is
     * brought to the foreground and continued again. A terminal that is
     * not the controlling one has no foreground. */
    pid_t fg = tcgetpgrp(term_fd);
    if (fg >= 0 && fg != getpgrp())
        return;
    tcsetattr(term_fd, TCSANOW, &term_single);
}

int linux_read_key(int fd)
{
    bool terminal = linux_term_single_key(fd);
    unsigned char c;
    ssize_t n;
    do {
        n = read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (terminal)
        linux_term_restore();
    return n == 1 ? c : -1;
}

int plat_getkey(void)
{
    plat_console_hook("key read");
    std::fflush(stdout); /* the prompt must be on screen before the wait */
    return linux_read_key(STDIN_FILENO);
}

void plat_console_hook(const char *) {}

long plat_filelength(FILE *fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}
