/*
 * The cable's two ports (linux_ports.cpp): direct access or the kernel's
 * parallel-port device, and the idle byte for the signal handlers.
 */
#ifndef MAGNO_LINUX_PORTS_H
#define MAGNO_LINUX_PORTS_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"

struct linux_port_state {
    uint16_t out, in; /* the cable's two ports */
    uint8_t idle;     /* output byte with every line at rest */
    int fd;           /* the claimed parallel-port device, or -1 */
};
extern linux_port_state linux_ports;
/* Set once linux_ports is complete; the signal handler reads it. */
extern volatile sig_atomic_t linux_ports_ready;

/* Direct access to the cable's two ports (ioperm, both or neither), the
 * way the tool takes them before anything else: 0 and the port mode
 * PLAT_PORT_DIRECT, else ioperm's errno and no port open. Nothing is
 * written to a port. */
int linux_ports_direct(uint16_t out_port, uint16_t in_port);

/* The line saying why ioperm refused the two ports and what to do. */
std::string linux_ioperm_refusal(int err, uint16_t out, uint16_t in);

/* Leave the output port at its idle byte. Async-signal-safe; does nothing
 * before the ports are set up. */
void linux_ports_to_idle(void);

#endif
