/*
 * What the check groups of magno-doctor share: reading files under the
 * probe's root, adding lines and fixes, and the texts several of them use.
 */
#ifndef MAGNO_DOCTOR_UTIL_H
#define MAGNO_DOCTOR_UTIL_H

#include <string>
#include <vector>

#include "doctor_checks.h"

/* Ranks of the fixes: most effective first. */
enum {
    DOCTOR_FIX_THROTTLING = 10,
    DOCTOR_FIX_ISOLATE = 20,
    DOCTOR_FIX_MEMORY = 25,
    DOCTOR_FIX_GOVERNOR = 30,
    DOCTOR_FIX_LIMITS = 40,
    DOCTOR_FIX_PPDEV = 50,
    DOCTOR_FIX_PASSES = 60, /* beside the tuning; first in a virtual machine, where tuning cannot help */
    DOCTOR_FIX_PASSES_VM = 1
};

/* The remedy where hold-ups cannot be ruled out: passes and merging. */
std::string doctor_passes_fix(void);

std::string doctor_trimmed(std::string s);
/* A file under the probe's root; false when it cannot be read. */
bool doctor_read(const doctor_probe &p, const std::string &path, std::string &text);
void doctor_add(doctor_report &r, int level, const std::string &text);
/* A fix, once (the same text again is dropped). */
void doctor_add_fix(doctor_report &r, int rank, const std::string &text);
std::string doctor_hex4(unsigned v);
/* CapEff of /proc/self/status under the root. */
uint64_t doctor_caps(const doctor_probe &p);
/* The soft value of one row of /proc/self/limits: -1 unlimited, -2 unknown. */
long long doctor_limit(const doctor_probe &p, const char *name);
/* The group's name from /etc/group under the root, else its number. */
std::string doctor_group_name(const doctor_probe &p, gid_t gid);
/* The line that adds this user to a group, unless it is root. */
std::string doctor_join_group(const doctor_probe &p, const std::string &group);
/* The limits.d fix for group lp. */
std::string doctor_limits_fix(const doctor_probe &p);

/* The isolation, PREEMPT_RT and memory lines of the scheduling group. */
void doctor_check_isolation(const doctor_probe &p, const doctor_cpu &cpu, doctor_report &r);

#endif
