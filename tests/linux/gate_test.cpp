#include <string>

#include <gtest/gtest.h>

#include "linux_internal.h"

namespace
{

const int THR = LINUX_WARN_THROTTLED;
const int NRT = LINUX_WARN_NO_REALTIME;

TEST(GateDecision, RealtimeOnlyWithoutThrottlingAndWithPermission)
{
    struct Case {
        const char *rt_runtime; /* nullptr: file absent */
        bool permitted;
        linux_sched sched;
        int warn;
        const char *why;
    } cases[] = {
        {"-1\n", true, LINUX_SCHED_REALTIME, 0, "throttling off, root"},
        {"-1\n", false, LINUX_SCHED_NORMAL, NRT, "throttling off, no permission"},
        {"950000\n", true, LINUX_SCHED_NORMAL, THR, "the kernel's default"},
        {"950000\n", false, LINUX_SCHED_NORMAL, THR | NRT, "both reasons in the one warning"},
        {"0\n", true, LINUX_SCHED_NORMAL, THR, "no real-time time at all"},
        {"1000000\n", true, LINUX_SCHED_NORMAL, THR, "a limit, however large"},
        {nullptr, true, LINUX_SCHED_NORMAL, THR, "unreadable: assume throttling"},
        {"", true, LINUX_SCHED_NORMAL, THR, "empty file"},
        {"-10\n", true, LINUX_SCHED_NORMAL, THR, "not the value that switches it off"},
        {"-1x\n", true, LINUX_SCHED_NORMAL, THR, "trailing garbage"},
        {"-1", true, LINUX_SCHED_REALTIME, 0, "without a line end"},
    };
    for (const Case &c : cases) {
        linux_gate_plan p = linux_gate_decide(c.rt_runtime, c.permitted);
        EXPECT_EQ(p.sched, c.sched) << c.why;
        EXPECT_EQ(p.warn, c.warn) << c.why;
    }
}

TEST(GateWarning, SaysWhatTheUserCanDo)
{
    EXPECT_EQ(linux_gate_warning(0, "-1\n"), "");

    std::string thr = linux_gate_warning(THR, "950000\n");
    EXPECT_NE(thr.find("sched_rt_runtime_us = 950000)"), std::string::npos) << thr;
    EXPECT_NE(thr.find("-1"), std::string::npos) << thr;
    EXPECT_NE(thr.find("isol"), std::string::npos) << thr;
    EXPECT_EQ(thr.find("CAP_SYS_NICE"), std::string::npos) << thr;
    EXPECT_EQ(thr.find('\n'), std::string::npos) << "one line";

    std::string nrt = linux_gate_warning(NRT, "-1\n");
    EXPECT_NE(nrt.find("CAP_SYS_NICE"), std::string::npos) << nrt;
    EXPECT_EQ(nrt.find("sched_rt_runtime_us"), std::string::npos) << nrt;

    EXPECT_NE(linux_gate_warning(THR, nullptr).find("= unreadable)"), std::string::npos);
}

} // namespace
