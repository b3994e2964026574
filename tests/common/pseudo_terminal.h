/*
 * A pseudo-terminal made by a test to stand in for the user's terminal;
 * both ends closed with the object.
 */
#ifndef MAGNO_TESTS_PSEUDO_TERMINAL_H
#define MAGNO_TESTS_PSEUDO_TERMINAL_H

namespace testkit
{

struct Pty {
    int master = -1, slave = -1;
    Pty() = default;
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    /* False where the machine has no pseudo-terminals to give. */
    bool open_pair();
    ~Pty();
};

} // namespace testkit

#endif
