/*
 * The latency measurement: the sampling loop's own pass (one input read,
 * then one counter read) repeated under the gate for a while, and every
 * gap between two passes sorted into decade and half-decade buckets.
 * A gap longer than three quarters of a sample period is what the
 * sampling loop can no longer bridge: it ends a capture with lateness
 * (or, with -g, is a lost stretch), so each asked rate is judged by the
 * gaps beyond that limit.
 */
#ifndef MAGNO_DOCTOR_LATENCY_H
#define MAGNO_DOCTOR_LATENCY_H

#include <cstdint>
#include <string>
#include <vector>

/* Bucket edges in microseconds: under 1, 1-3, 3-10, ... 3-10 ms, over 10 ms. */
#define DOCTOR_EDGES   9
#define DOCTOR_BUCKETS (DOCTOR_EDGES + 1)
extern const uint32_t doctor_edge_us[DOCTOR_EDGES];

struct doctor_rate {
    uint32_t hz;
    uint64_t period; /* ticks, as the sampling loop computes it */
    uint64_t beyond; /* gaps beyond doctor_rate_limit */
};

/* The longest gap the sampling loop bridges at this rate: three quarters
 * of its period, in ticks (a longer one ends a capture without -g). */
static inline uint64_t doctor_rate_limit(const doctor_rate &rate)
{
    return rate.period * 3 / 4;
}

struct doctor_lat {
    uint64_t tps;     /* counter ticks per second */
    uint32_t seconds; /* asked duration */
    uint64_t passes;  /* gaps measured */
    uint64_t span;    /* ticks from the first to the last pass */
    uint64_t bucket[DOCTOR_BUCKETS];
    uint64_t worst; /* longest gap, ticks */
    std::vector<doctor_rate> rates;
};

/* Run the passes for `seconds` on the CPU the process is on: reading
 * input port `port`, or memory where port is 0, under disable()/enable().
 * ticks_per_sec must be set. */
void doctor_lat_run(doctor_lat &r, uint16_t port, uint32_t seconds, const std::vector<uint32_t> &rates);

/* The same for `ms` milliseconds, judged as `seconds` (a part of a longer
 * measurement, added to it with doctor_lat_merge). */
void doctor_lat_run_ms(doctor_lat &r, uint16_t port, uint32_t ms, const std::vector<uint32_t> &rates);
/* Add a part to a measurement of the same rates (into empty: a copy);
 * seconds are the caller's. */
void doctor_lat_merge(doctor_lat &into, const doctor_lat &part);

/* A tick count in microseconds with three decimals ("125.000"). */
std::string doctor_us(uint64_t ticks, uint64_t tps);
/* Bucket labels ("1-3 us"). */
std::string doctor_bucket_label(int i);
/* The report lines: passes and mean pass, the histogram, the worst gap. */
std::vector<std::string> doctor_lat_lines(const doctor_lat &r);
/* The verdict for one rate; ok tells whether a capture should hold. */
std::string doctor_lat_verdict(const doctor_lat &r, const doctor_rate &rate, bool &ok);
/* The length of a capture the outlook speaks of: magno's longest by
 * default (-t60), a whole side of most tapes. */
const uint32_t DOCTOR_TAPE_SECONDS = 3600;
/* What a capture of tape_seconds can expect from the rarest class of gap
 * the measurement saw (the highest bucket that has any), and, where the
 * measurement was shorter than that, that it cannot promise such a
 * capture: one or two lines. */
std::vector<std::string> doctor_lat_outlook(const doctor_lat &r, uint32_t tape_seconds);

/* The histogram as an SVG image with each rate's limit (3/4 period) marked. */
std::string doctor_lat_svg(const doctor_lat &r, const std::string &title);

#endif
