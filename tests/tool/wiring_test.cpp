/*
 * The two default cables on the same wires: what the tool drives towards a
 * recorder, an X1 drives on the same connector pins, so the emulation's
 * wiring must read the X1's lines where the recorder's cable puts them, and
 * drive its answers at the levels the tool reads from a recorder. A wrong
 * polarity bit here would make every frame of a real X1 look inverted.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "cz8rl1_wiring.h"

namespace
{

enum { WP, WD, WW, WC, WS, RP, RD, RB, RS, RR };

/* Pin-to-pin joints of a test cable: the data pin of one side on the
 * status pin of the other (data bit -> status bit), straight wires. */
struct Joint {
    uint8_t data_bit;
    uint8_t status_bit;
};

uint8_t carry(uint8_t data, const Joint *j, int n)
{
    uint8_t st = 0;
    for (int i = 0; i < n; i++)
        if (data & j[i].data_bit)
            st |= j[i].status_bit;
    return st;
}

TEST(EmulationWiring, ReadsTheToolsLinesAndAnswersAtItsLevels)
{
    const uint32_t *t = cz8rl1_wiring_default;
    const uint32_t *e = cz8rl1_wiring_emulate_default;
    /* the recorder's connector pins: command on data bit 6, strobe on 7,
     * write data on 5 at the tool; at the X1 end those wires reach pins
     * 10, 12 and 13 of the emulating PC (status bits 6, 5, 4) */
    const Joint to_emu[] = {{0x40, 0x40}, {0x80, 0x20}, {0x20, 0x10}};
    /* BUSY, STATUS and read data from data bits 6, 5, 4 of the emulating
     * PC onto the tool's status bits 6, 5, 4 */
    const Joint to_tool[] = {{0x40, 0x40}, {0x20, 0x20}, {0x10, 0x10}};
    for (int cmd = 0; cmd < 2; cmd++)
        for (int stb = 0; stb < 2; stb++)
            for (int wr = 0; wr < 2; wr++) {
                SCOPED_TRACE(testing::Message() << "command " << cmd << " strobe " << stb << " write " << wr);
                /* the tool's output byte: idle is wd ^ wc; each line flips its bit */
                uint8_t out = static_cast<uint8_t>(t[WD] ^ t[WC]);
                if (cmd)
                    out ^= static_cast<uint8_t>(t[WC]);
                if (stb)
                    out ^= static_cast<uint8_t>(t[WS]);
                if (wr)
                    out ^= static_cast<uint8_t>(t[WW]);
                uint8_t sense = static_cast<uint8_t>(carry(out, to_emu, 3) ^ e[RD]);
                EXPECT_EQ((sense & e[RB]) != 0, cmd != 0);
                EXPECT_EQ((sense & e[RS]) != 0, stb != 0);
                EXPECT_EQ((sense & e[RR]) != 0, wr != 0);
            }
    for (int busy = 0; busy < 2; busy++)
        for (int status = 0; status < 2; status++)
            for (int rdata = 0; rdata < 2; rdata++) {
                SCOPED_TRACE(testing::Message()
                             << "BUSY " << busy << " STATUS " << status << " read " << rdata);
                uint8_t out = static_cast<uint8_t>(e[WD]);
                if (busy)
                    out ^= static_cast<uint8_t>(e[WC]);
                if (status)
                    out ^= static_cast<uint8_t>(e[WS]);
                if (rdata)
                    out ^= static_cast<uint8_t>(e[WW]);
                uint8_t sense = static_cast<uint8_t>(carry(out, to_tool, 3) ^ t[RD]);
                EXPECT_EQ((sense & t[RB]) != 0, busy != 0);
                EXPECT_EQ((sense & t[RS]) != 0, status != 0);
                EXPECT_EQ((sense & t[RR]) != 0, rdata != 0);
            }
    /* the ports are the first printer port's, as the tool's */
    EXPECT_EQ(e[WP], t[WP]);
    EXPECT_EQ(e[RP], t[RP]);
}

} // namespace
