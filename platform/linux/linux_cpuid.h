/*
 * The processor's own facts, from CPUID (linux_cpuid.cpp): the counter's
 * flags, the hypervisor, the leaves of the counter's rate. Beneath the
 * clock and the scheduling, which both read them.
 */
#ifndef MAGNO_LINUX_CPUID_H
#define MAGNO_LINUX_CPUID_H

#include <string>

/* Whether the counter runs at a constant rate whatever the CPU's clock
 * (CPUID 0x80000007, EDX bit 8). */
bool linux_tsc_invariant(void);

/* Whether the processor says it runs under a hypervisor (CPUID 1, ECX
 * bit 31), and the hypervisor's signature (CPUID 0x40000000: "KVMKVMKVM",
 * "Microsoft Hv", ...; empty where it gives none). */
bool linux_cpuid_hypervisor(std::string &signature);

/* The leaves that tell the counter's rate: the hypervisor's 0x40000010
 * (kHz), 0x15 (crystal and ratio), 0x16 (base MHz). */
struct linux_cpuid_leaves {
    unsigned max = 0; /* highest standard leaf */
    unsigned l15_eax = 0, l15_ebx = 0, l15_ecx = 0;
    unsigned l16_eax = 0;
    unsigned hv_max = 0; /* 0x40000000 EAX; 0 without a hypervisor */
    unsigned hv_10_eax = 0;
};

/* This processor's. */
linux_cpuid_leaves linux_cpuid_rate_leaves(void);

#endif
