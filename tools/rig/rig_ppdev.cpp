/*
 * The ioctls of a ppdev descriptor, as the kernel's ppdev answers them,
 * refusals included: an exclusive claim while another driver such as lp
 * is registered on the port fails with ENXIO; a claim of a port that
 * another device holds blocks until a signal interrupts it.
 *
 * The kernel's claim sleeps interruptibly: a signal that arrives at any
 * moment after the call began, also before the sleep itself (the process
 * preempted on its way in), is pending when the sleep starts and ends it
 * at once with EINTR. A process in user space would run the handler
 * wherever the signal lands, and one landing outside the sleep would be
 * gone, the claim sleeping for ever (the tool's time limit for a shared
 * claim is such a signal). So a claim holds every signal from its first
 * instruction, and its sleep is sigsuspend with the tool's own mask: a
 * signal that came on the way is taken there, as the kernel takes it.
 */
#include <cerrno>
#include <ctime>

#include "rig.h"

namespace rig_dev
{

void trace_dev(const char *what, const std::string &port, const char *more)
{
    if (rig->trace.enabled())
        rig->trace.eventf(now_ns(), "ppdev", "%s %s%s%s", what, port.c_str(), *more ? " " : "", more);
}

void claim_hold_signals(sigset_t &before)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
}

void claim_restore_signals(const sigset_t &before)
{
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

int ppdev_claim(int fd, Device &d)
{
    if (rig->claim_hold_ns) {
        /* preempted inside the call, before the port is looked at */
        uint64_t end = now_ns() + rig->claim_hold_ns;
        while (now_ns() < end) {
        }
    }
    if (d.claimed)
        return EINVAL; /* already got it */
    Port &p = rig->ports[d.port];
    p.name = d.port;
    if (!d.registered) {
        /* registration happens at the first claim; an exclusive device
         * wants the port to itself, and nothing joins one */
        if (p.base < 0 || p.excl_held || (d.excl && (p.registered > 0 || p.other_driver))) {
            trace_dev("refused", d.port, d.excl ? "exclusive" : "shared");
            return ENXIO;
        }
        d.registered = true;
        p.registered++;
        if (d.excl)
            p.excl_held = true;
    }
    if ((p.claimed_by >= 0 && p.claimed_by != fd) || p.other_busy) {
        /* parport_claim_or_block: sleep until the holder lets go (it
         * never does here) or a signal's handler has run; an ignored
         * signal does not wake it, a fatal one ends the process */
        trace_dev("blocked", d.port);
        sigsuspend(&rig->claim_mask);
        return EINTR;
    }
    d.claimed = true;
    p.claimed_by = fd;
    trace_dev("claim", d.port, d.excl ? "exclusive" : "shared");
    return 0;
}

void ppdev_release(int fd, Device &d)
{
    Port &p = rig->ports[d.port];
    d.claimed = false;
    if (p.claimed_by == fd)
        p.claimed_by = -1;
    trace_dev("release", d.port);
}

/* One ppdev request; 0 or an errno value. */
int ppdev_ioctl(int fd, Device &d, unsigned long req, void *arg)
{
    Port &p = rig->ports[d.port];
    switch (req) {
    case PPEXCL:
        if (d.registered)
            return d.excl ? 0 : EINVAL; /* too late: already registered */
        d.excl = true;
        return 0;
    case PPCLAIM:
        return ppdev_claim(fd, d);
    case PPSETMODE:
        d.mode = get<int>(arg);
        return 0;
    case PPGETMODE:
        put<int>(arg, d.mode);
        return 0;
    case PPGETMODES:
        put<unsigned>(arg, PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE);
        return 0;
    case PPSETFLAGS:
        d.flags = get<int>(arg);
        return 0;
    case PPGETFLAGS:
        put<int>(arg, d.flags);
        return 0;
    default:
        break;
    }
    /* everything else needs the port claimed */
    if (!d.claimed)
        return EINVAL;
    switch (req) {
    case PPRELEASE:
        ppdev_release(fd, d);
        return 0;
    case PPYIELD:
        return 0;
    case PPRSTATUS:
        put<unsigned char>(arg, status_read());
        return 0;
    case PPRDATA:
        spend_access(now_ns());
        put<unsigned char>(arg, p.reverse ? 0xFF : p.data);
        return 0;
    case PPWDATA:
        data_write(p, get<unsigned char>(arg));
        return 0;
    case PPRCONTROL:
        spend_access(now_ns());
        put<unsigned char>(arg, p.control);
        return 0;
    case PPWCONTROL:
        spend_access(now_ns());
        p.control = get<unsigned char>(arg);
        return 0;
    case PPFCONTROL: {
        spend_access(now_ns());
        ppdev_frob_struct fr = get<ppdev_frob_struct>(arg);
        p.control = static_cast<unsigned char>((p.control & ~fr.mask) ^ fr.val);
        return 0;
    }
    case PPDATADIR:
        p.reverse = get<int>(arg) != 0;
        trace_dev("datadir", d.port, p.reverse ? "reverse" : "forward");
        return 0;
    case PPNEGOT:
        return get<int>(arg) == IEEE1284_MODE_COMPAT ? 0 : EIO;
    case PPWCTLONIRQ:
    case PPCLRIRQ:
        return 0;
    default:
        return ENOTTY;
    }
}

} // namespace rig_dev
