/*
 * Opens the master first, because the slave's name comes from it; a failure midway leaves whatever
 * was opened for the destructor to close.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace testkit
{

bool Pty::open_pair()
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return false;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    return slave >= 0;
}

Pty::~Pty()
{
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
}

} // namespace testkit
