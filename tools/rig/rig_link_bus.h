/*
 * The bus of tools/rig/link: one page of shared memory that joins the
 * fake ports of two programs, each under its own rig. Made and removed by
 * the link program; the preload library of each side maps it
 * (rig_link.cpp).
 */
#ifndef MAGNO_RIG_LINK_BUS_H
#define MAGNO_RIG_LINK_BUS_H

#include <cstdint>

namespace rig_dev
{

struct BusSide {
    uint8_t data;  /* the data register's lines (0 until the program drives them) */
    uint8_t ready; /* 1 once the port has been driven and then read */
    uint8_t pad[6];
    uint64_t writes; /* data register writes */
};

struct Bus {
    static const uint32_t MAGIC = 0x4B4E4C4D; /* "MLNK" */
    uint32_t magic;
    uint32_t pad;
    BusSide side[2]; /* A, B */
};

} // namespace rig_dev

#endif
