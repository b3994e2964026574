/*
 * The cable: the recorder reads the PC's lines and drives its own through
 * the wiring and polarity it is given, as the tool's -p describes them.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "demo_tape.h"
#include "line_driver.h"

using namespace simtest;

namespace
{

struct Wiring {
    const char *why;
    recorder_model::Cable cable;
    uint8_t rest; /* the input byte with every line at rest */
};
std::ostream &operator<<(std::ostream &os, const Wiring &c)
{
    return os << c.why;
}

recorder_model::Cable cable(uint8_t wd, uint8_t ww, uint8_t wc, uint8_t ws, uint8_t rd, uint8_t rb,
                            uint8_t rs, uint8_t rr)
{
    recorder_model::Cable c;
    c.wd = wd;
    c.ww = ww;
    c.wc = wc;
    c.ws = ws;
    c.rd = rd;
    c.rb = rb;
    c.rs = rs;
    c.rr = rr;
    return c;
}

class Cables : public ::testing::TestWithParam<Wiring>
{
};

TEST_P(Cables, ExchangeAndPlayThroughTheWiring)
{
    sim::Options o;
    o.cable = GetParam().cable;
    LineDriver d(o);
    EXPECT_EQ(d.rec().input(), GetParam().rest);
    EXPECT_EQ(d.exchange(128), 0x81);
    EXPECT_EQ(d.exchange(2), 2);
    uint64_t t = d.now();
    ASSERT_TRUE(d.wait_for(LineDriver::RDATA, true, t + 10 * sec));
    EXPECT_FALSE(d.busy());
    EXPECT_TRUE(d.status());
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, Cables,
    ::testing::Values(
        Wiring{"first printer port", recorder_model::Cable{}, 0x20},
        Wiring{"every input inverted", cable(0x3F, 0x20, 0x40, 0x80, 0xFF, 0x40, 0x20, 0x10), 0xDF},
        Wiring{"other bits, active-high command", cable(0x02, 0x01, 0x02, 0x04, 0x00, 0x80, 0x08, 0x40),
               0x08},
        Wiring{"some inputs inverted", cable(0x3F, 0x20, 0x40, 0x80, 0x50, 0x40, 0x20, 0x10), 0x70}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Cables, OutputBitsOutsideTheLinesAreIgnored)
{
    /* the idle byte with unrelated bits flipped: no frame, no record */
    LineDriver d(blank_tape(60));
    for (int i = 0; i < 8; i++) {
        d.put(uint8_t(d.idle() ^ 0x0F));
        d.after(1 * ms);
        d.put(d.idle());
        d.after(300 * us);
    }
    d.after(10 * ms);
    EXPECT_FALSE(d.busy());
    EXPECT_EQ(d.exchange(129), 1);
}

} // namespace
