/*
 * Direct access (MAGNO_RIG_DIRECT=1): ioperm succeeds, and the in and out
 * instructions, which then fault since the process has no real I/O
 * permission, are carried out on the ports listed in the tree: data
 * register at the base, status register at base + 1, control register at
 * base + 2.
 */
#include <ucontext.h>

#include "rig.h"

namespace rig_dev
{

/* The register at a port address of the tree, as the bus decodes it. */
Port *port_at(uint16_t addr, int &reg)
{
    for (auto &e : rig->ports) {
        Port &p = e.second;
        if (p.base >= 0 && addr >= p.base && addr <= p.base + 2) {
            reg = addr - p.base;
            return &p;
        }
    }
    return nullptr;
}

uint8_t direct_in(uint16_t addr)
{
    int reg;
    Port *p = port_at(addr, reg);
    if (!p)
        return 0xFF; /* nothing answers: the bus floats high */
    if (reg == 1)
        return status_read();
    spend_access(now_ns());
    return reg == 0 ? (p->reverse ? 0xFF : p->data) : p->control;
}

void direct_out(uint16_t addr, uint8_t v)
{
    int reg;
    Port *p = port_at(addr, reg);
    if (!p)
        return;
    if (reg == 0) {
        data_write(*p, v);
    } else if (reg == 2) {
        spend_access(now_ns());
        p->control = v;
        p->reverse = (v & 0x20) != 0; /* the direction bit */
    }
}

/* The in and out instructions the tool runs with direct access fault
 * here; each is carried out and the tool goes on behind it. Any other
 * fault is the tool's own: the default action takes over. */
void on_io_fault(int, siginfo_t *, void *ctx)
{
    ucontext_t *uc = static_cast<ucontext_t *>(ctx);
    greg_t *g = uc->uc_mcontext.gregs;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(g[REG_RIP]);
    uint16_t addr;
    int len;
    switch (ip[0]) {
    case 0xEC: /* in al, dx */
    case 0xEE: /* out dx, al */
        addr = static_cast<uint16_t>(g[REG_RDX]);
        len = 1;
        break;
    case 0xE4: /* in al, imm8 */
    case 0xE6: /* out imm8, al */
        addr = ip[1];
        len = 2;
        break;
    default:
        signal(SIGSEGV, SIG_DFL);
        return;
    }
    bool in = ip[0] == 0xEC || ip[0] == 0xE4;
    if (rig->in_call) {
        /* the tool's signal handler idling the lines in the middle of a
         * request of its main flow: the latch only */
        if (!in) {
            int reg;
            if (Port *p = port_at(addr, reg))
                if (reg == 0)
                    data_latch(*p, static_cast<uint8_t>(g[REG_RAX]));
        }
    } else {
        rig->in_call = true;
        if (in)
            g[REG_RAX] = (g[REG_RAX] & ~static_cast<greg_t>(0xFF)) | direct_in(addr);
        else
            direct_out(addr, static_cast<uint8_t>(g[REG_RAX]));
        rig->in_call = false;
    }
    g[REG_RIP] += len;
}

void direct_install()
{
    rig->direct = true;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_io_fault;
    sa.sa_flags = SA_SIGINFO;
    sigfillset(&sa.sa_mask); /* nothing of the tool's runs in the middle of a bus cycle */
    sigaction(SIGSEGV, &sa, nullptr);
}

} // namespace rig_dev
