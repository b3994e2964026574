#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "linux_internal.h"

namespace
{

TEST(IopermRefusal, EachCauseSaysWhatHappenedAndWhatToDo)
{
    struct Case {
        int err;
        std::vector<const char *> says;
        std::vector<const char *> not_says;
    } cases[] = {
        {ENOSYS, {"0x0378/0x0379", "ENOSYS", "without ioperm", "ppdev"}, {"root", "EPERM"}},
        {EPERM,
         {"0x0378/0x0379", "EPERM", "root", "CAP_SYS_RAWIO", "locked-down", "parallel-port device"},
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
    void SetUp() override
    {
        char name[] = "/tmp/magno_parport_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void port(const std::string &name, const char *base_addr)
    {
        std::string d = dir + "/" + name;
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        if (!base_addr)
            return;
        FILE *f = std::fopen((d + "/base-addr").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(base_addr, f);
        std::fclose(f);
    }
    std::string dir;
};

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

TEST(PortsBeforeSetUp, TouchNothing)
{
    /* without ioperm an out instruction would fault the process */
    ASSERT_EQ(plat_port_mode, PLAT_PORT_NONE);
    plat_outb(0x378, 0x00);
    EXPECT_EQ(plat_ppdev_inb(0x379), 0xFF);
    linux_ports_to_idle();
}

} // namespace
