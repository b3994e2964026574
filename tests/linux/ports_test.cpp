/*
 * Checks how the parallel port is found and reached on Linux, and what the user is told when that
 * fails. The listing tests build a copy of the kernel's parport directory and search it by base
 * address, list its ports and name the drivers registered on them. The message tests look for
 * literal pieces of text in each line and insist on a single line. The last tests cover the switch
 * that asks for the ppdev device and the port calls made before any access has been set up.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "platform.h"
#include "linux_ports.h"
#include "linux_ppdev.h"

namespace
{

// The advice depends on errno. With ENOSYS the call does not exist, so advice about root would
// mislead; EPERM can have several causes, so its line has to name them all. Any other error falls
// back to the system's own text. Addresses are padded to four hex digits: 0x378 appears as 0x0378.
TEST(IopermRefusal, EachCauseSaysWhatHappenedAndWhatToDo)
{
    struct Case {
        int err;
        std::vector<const char *> says;
        std::vector<const char *> not_says;
    } cases[] = {
        {ENOSYS, {"0x0378/0x0379", "ENOSYS", "ioperm なし", "ppdev"}, {"root", "EPERM"}},
        {EPERM,
         {"0x0378/0x0379", "EPERM", "root", "CAP_SYS_RAWIO", "ロックダウン", "パラレルポートデバイス"},
         {"ENOSYS"}},
        {EINVAL, {"0x0378/0x0379", "Invalid argument"}, {"ENOSYS", "EPERM"}},
    };
    for (const Case &c : cases) {
        std::string line = linux_ioperm_refusal(c.err, 0x378, 0x379);
        for (const char *s : c.says)
            EXPECT_NE(line.find(s), std::string::npos) << "errno " << c.err << " lacks " << s << ": " << line;
        for (const char *s : c.not_says)
            EXPECT_EQ(line.find(s), std::string::npos) << "errno " << c.err << " has " << s << ": " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    }
    EXPECT_NE(linux_ioperm_refusal(EPERM, 0xd010, 0xd011).find("0xd010/0xd011"), std::string::npos);
}

/* A copy of the kernel's parallel-port listing, written by the test. */
class ParportListing : public ::testing::Test
{
  protected:
    testkit::TempDir tmp;
    // Relies on tmp being declared, and so constructed, before it.
    const std::string dir = tmp.path();
    // Makes one port directory. A null base_addr leaves the base-addr file out, which is different
    // from a file with unusable text.
    void port(const std::string &name, const char *base_addr)
    {
        ASSERT_TRUE(tmp.make_dir(name)) << name;
        if (base_addr) {
            ASSERT_TRUE(tmp.put(name + "/base-addr", base_addr)) << name;
        }
    }
};

// The file holds two decimal numbers, and the first is the port: 888 is 0x378, while 1912 is 0x778
// and must not match. An empty name is the answer for no match, and also for a listing that does
// not exist; a file with junk in it is passed over.
TEST_F(ParportListing, FindsThePortByItsDecimalBaseAddress)
{
    port("default", nullptr);        /* the kernel's settings directory, no base */
    port("parport0", "888\t1912\n"); /* 0x378 with its ECP registers at 0x778 */
    port("parport1", "632\t1656\n"); /* 0x278 */
    port("parport2", "junk\n");

    EXPECT_EQ(linux_find_parport(dir, 0x378), "parport0");
    EXPECT_EQ(linux_find_parport(dir, 0x278), "parport1");
    EXPECT_EQ(linux_find_parport(dir, 0x3bc), "") << "no port there";
    EXPECT_EQ(linux_find_parport(dir, 0x778), "") << "the high base is not the port";
    EXPECT_EQ(linux_find_parport(dir + "/missing", 0x378), "") << "no listing at all";
}

TEST_F(ParportListing, ListsEveryPortAndTheDriversRegisteredOnIt)
{
    port("default", nullptr);
    port("parport0", "888\t1912\n");
    port("parport1", "53264\t-1\n"); /* a PCIe card at 0xd010 */
    // 70000 does not fit into 16 bits. Cut down to uint16_t it would pass for a port at 0x1170, so
    // the range has to be checked before the value is narrowed.
    port("parport2", "70000\t-1\n"); /* not a port address */
    ASSERT_EQ(mkdir((dir + "/parport0/devices").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/parport0/devices/lp0").c_str(), 0700), 0);
    // A plain file beside the driver directories; it must not be reported as a holder of the port.
    std::fclose(std::fopen((dir + "/parport0/devices/active").c_str(), "w"));

    std::vector<linux_parport> ports = linux_list_parports(dir);
    ASSERT_EQ(ports.size(), 2u);
    // Directory order is not fixed, so the bases are folded with XOR. If one port came back twice
    // it would cancel itself to 0 and miss the expected 0xd368.
    uint16_t bases = 0;
    for (const linux_parport &p : ports) {
        if (p.name == "parport0")
            EXPECT_EQ(p.base, 0x378);
        else if (p.name == "parport1")
            EXPECT_EQ(p.base, 0xd010);
        else
            ADD_FAILURE() << p.name;
        bases ^= p.base;
    }
    EXPECT_EQ(bases, 0x378 ^ 0xd010);

    /* the doctor lists the ports it cannot use too: by name, base unknown */
    std::vector<std::string> all;
    // With true, entries without a usable base come back too, with base_known false; the "?" makes
    // that visible in the comparison.
    for (const linux_parport &p : linux_list_parports(dir, true))
        all.push_back(p.name + (p.base_known ? "" : "?"));
    // Sorted because the order of directory entries is unspecified.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"default?", "parport0", "parport1", "parport2?"}));

    EXPECT_EQ(linux_parport_holders(dir, "parport0"), std::vector<std::string>{"lp0"})
        << "not the active file";
    EXPECT_TRUE(linux_parport_holders(dir, "parport1").empty()) << "no devices folder";
}

TEST(PortLines, NameWhatHoldsThePortAndWhatWasFound)
{
    // The lines are built while the table is initialised. For the last row, 0379 is not passed in:
    // the message has to derive it as base 0x378 plus 1.
    struct Case {
        std::string line;
        std::vector<const char *> says;
    } cases[] = {
        {linux_shared_claim_note("/dev/parport0", {"lp0"}), {"/dev/parport0", "lp0", "rmmod lp", "共有"}},
        {linux_shared_claim_note("/dev/parport0", {}), {"lp など", "rmmod lp"}},
        {linux_claim_timeout_line("/dev/parport1", {"lp1", "ppdev1"}),
         {"/dev/parport1", "lp1, ppdev1", "2秒"}},
        {linux_unlisted_base_line(0x378, {{"parport0", 0xd010}, {"parport1", 0xd030}}),
         {"0378", "parport0=d010, parport1=d030", "-p"}},
        {linux_unlisted_base_line(0x278, {}), {"0278", "なし"}},
        {linux_ppdev_input_refusal("/dev/parport0", 0x378, 0x37a), {"/dev/parport0", "0379", "037a", "-p"}},
    };
    for (const Case &c : cases) {
        for (const char *s : c.says)
            EXPECT_NE(c.line.find(s), std::string::npos) << c.line << " lacks " << s;
        EXPECT_EQ(c.line.find('\n'), std::string::npos) << "one line: " << c.line;
    }
}

// The value is not read as a number, or "yes" would count as zero. Unset, empty and "0" all mean
// no.
TEST(PortAccessSwitch, OnlyASetNonZeroValueAsksForTheDevice)
{
    struct Case {
        const char *env;
        bool wanted;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case &c : cases)
        EXPECT_EQ(linux_ppdev_wanted(c.env), c.wanted) << (c.env ? c.env : "(unset)");
}

TEST(PortsBeforeSetUp, TouchNothing)
{
    /* without ioperm an out instruction would fault the process */
    ASSERT_EQ(plat_port_mode, PLAT_PORT_NONE);
    // With no access mode set this write must be dropped. The read below it gives 0xFF, all bits
    // high, and going to idle must be harmless as well, so cleanup code may call it at any time.
    plat_outb(0x378, 0x00);
    EXPECT_EQ(plat_ppdev_inb(0x379), 0xFF);
    linux_ports_to_idle();
}

} // namespace
