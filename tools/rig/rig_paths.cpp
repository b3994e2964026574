/*
 * The kernel's parallel-port listing (/proc/sys/dev/parport/...) and its
 * device nodes (/dev/parportN), served from the fake tree under
 * MAGNO_RIG_ROOT. An open node is a ppdev descriptor of the rig's.
 */
#include <fcntl.h>

#include "rig.h"

namespace rig_dev
{

bool starts_with(const char *path, const char *prefix)
{
    return path && std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

/* The fake tree's copy of a path the rig serves, or "" for any other. */
std::string redirect(const char *path)
{
    if (!rig || !path)
        return "";
    if (starts_with(path, DEV_PREFIX) || starts_with(path, PROC_PREFIX))
        return rig->root + path;
    return "";
}

/* The port a device node names ("/dev/parport0" -> "parport0"). */
std::string port_of(const char *path)
{
    return std::string(path + 5);
}

int open_device(const char *path, const std::string &real, int flags)
{
    /* the node itself is any file: only its descriptor matters */
    int fd = next_open()(real.c_str(), (flags & O_CLOEXEC) | O_RDONLY);
    if (fd < 0)
        return -1;
    Device d;
    d.port = port_of(path);
    rig->devs[fd] = d;
    rig->ports[d.port].name = d.port;
    trace_dev("open", d.port);
    return fd;
}

int open_redirected(const char *path, int flags, mode_t mode, bool &handled)
{
    handled = false;
    std::string real = redirect(path);
    if (real.empty())
        return -1;
    handled = true;
    if (starts_with(path, DEV_PREFIX))
        return open_device(path, real, flags);
    return next_open()(real.c_str(), flags, mode);
}

} // namespace rig_dev
