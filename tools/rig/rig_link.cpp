/*
 * Two programs on one cable (tools/rig/link): each runs under its own rig,
 * and the two fake ports are joined through a page of shared memory, the
 * bus, instead of a simulated recorder. Each side's data register is a
 * byte of the bus; a read of a side's status register sees the other
 * side's data lines as the cable carries them, at the moment of the read.
 *
 * The cable is the one between the PC and the X1's cassette connector,
 * seen from both ends: side A is the PC that plays the recorder (the
 * emulation's default wiring), side B a PC that drives a recorder (the
 * tool's default wiring). Each wire joins an output of one to an input of
 * the other and carries the level as it is: A's BUSY, STATUS and read data
 * reach B's BUSY, STATUS and read-data bits, B's command, strobe and write
 * data reach A's command, strobe and write-data bits. The polarity of each
 * line is in each side's wiring (its input polarity byte), not in the
 * wire. A status bit no wire reaches reads 0.
 *
 * Configuration: MAGNO_RIG_BUS, the bus's file (link makes it),
 * MAGNO_RIG_SIDE, a or b.
 */
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cz8rl1_wiring.h"
#include "rig.h"

namespace rig_dev
{

namespace
{

/* The status byte that the data byte of the far side puts on this side's
 * register: each of the far side's three output lines on the input bit of
 * the same wire here. */
uint8_t over_the_cable(uint8_t far_data, const uint32_t *far, const uint32_t *near)
{
    const struct {
        int out, in;
    } wires[] = {
        {CZ8RL1_WIRING_WC, CZ8RL1_WIRING_RB}, /* command -> command, BUSY -> BUSY */
        {CZ8RL1_WIRING_WS, CZ8RL1_WIRING_RS}, /* strobe -> strobe, STATUS -> STATUS */
        {CZ8RL1_WIRING_WW, CZ8RL1_WIRING_RR}, /* write data -> write data, read data -> read data */
    };
    uint8_t s = 0;
    for (const auto &w : wires)
        if (far_data & far[w.out])
            s |= static_cast<uint8_t>(near[w.in]);
    return s;
}

const uint32_t *wiring_of(int side)
{
    return side == 0 ? cz8rl1_wiring_emulate_default : cz8rl1_wiring_default;
}

} // namespace

void bus_attach(const char *path, const char *side)
{
    if (std::strcmp(side, "a") != 0 && std::strcmp(side, "b") != 0)
        fail(std::string("MAGNO_RIG_SIDE must be a or b, not '") + side + "'");
    int fd = next_open()(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        fail(std::string("cannot open the bus '") + path + "': " + std::strerror(errno));
    void *m = mmap(nullptr, sizeof(Bus), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    ::close(fd);
    if (m == MAP_FAILED)
        fail(std::string("cannot map the bus '") + path + "': " + std::strerror(err));
    Bus *bus = static_cast<Bus *>(m);
    if (bus->magic != Bus::MAGIC)
        fail(std::string("'") + path + "' is no bus of tools/rig/link");
    rig->bus = bus;
    rig->side = side[0] == 'a' ? 0 : 1;
}

void bus_drive(uint8_t v)
{
    BusSide &me = rig->bus->side[rig->side];
    __atomic_store_n(&me.data, v, __ATOMIC_RELEASE);
    __atomic_fetch_add(&me.writes, 1, __ATOMIC_RELAXED);
}

uint8_t bus_sense()
{
    int far = 1 - rig->side;
    BusSide &me = rig->bus->side[rig->side];
    uint8_t d = __atomic_load_n(&rig->bus->side[far].data, __ATOMIC_ACQUIRE);
    /* the port is in use once it has been driven and then read: the other
     * program may start */
    if (!me.ready && __atomic_load_n(&me.writes, __ATOMIC_RELAXED) > 0)
        __atomic_store_n(&me.ready, 1, __ATOMIC_RELEASE);
    return over_the_cable(d, wiring_of(far), wiring_of(rig->side));
}

} // namespace rig_dev
