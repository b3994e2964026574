/*
 * What the processor says of itself through CPUID: whether it has a
 * time-stamp counter, whether the counter runs at one rate whatever the
 * clock speed and idle states, whether it runs under a hypervisor, and
 * the leaves that give the counter's rate. Nothing here changes with the
 * scheduling or the CPU chosen: the clock's measurement and the
 * scheduling's warnings both stand on it.
 */
#include <cpuid.h>

#include "platform.h"
#include "linux_cpuid.h"

int plat_has_tsc(void)
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    return (edx >> 4) & 1; /* TSC */
}

bool linux_cpuid_hypervisor(std::string &signature)
{
    signature.clear();
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !((ecx >> 31) & 1))
        return false;
    /* the hypervisor's leaves lie beyond the processor's own: asked
     * directly, not through __get_cpuid, which checks the basic range */
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    const unsigned words[3] = {ebx, ecx, edx};
    for (unsigned w : words)
        for (int i = 0; i < 4; i++) {
            char c = static_cast<char>((w >> (8 * i)) & 0xff);
            if (c >= 0x20 && c < 0x7f)
                signature += c;
        }
    return true;
}

bool linux_tsc_invariant(void)
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx))
        return false;
    return (edx >> 8) & 1; /* invariant TSC */
}

linux_cpuid_leaves linux_cpuid_rate_leaves(void)
{
    linux_cpuid_leaves l;
    unsigned eax, ebx, ecx, edx;
    l.max = __get_cpuid_max(0, nullptr);
    if (l.max >= 0x15) {
        __cpuid(0x15, eax, ebx, ecx, edx);
        l.l15_eax = eax, l.l15_ebx = ebx, l.l15_ecx = ecx;
    }
    if (l.max >= 0x16) {
        __cpuid(0x16, eax, ebx, ecx, edx);
        l.l16_eax = eax;
    }
    /* the hypervisor leaves exist only where CPUID 1 says there is one */
    __cpuid(1, eax, ebx, ecx, edx);
    if ((ecx >> 31) & 1) {
        __cpuid(0x40000000, eax, ebx, ecx, edx);
        l.hv_max = eax;
        if (l.hv_max >= 0x40000010) {
            __cpuid(0x40000010, eax, ebx, ecx, edx);
            l.hv_10_eax = eax;
        }
    }
    return l;
}
