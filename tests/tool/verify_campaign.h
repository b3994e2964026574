/*
 * Trials of V against tapes whose truth is known: an image of one or two
 * X1-like programs (lead-in tone, bytes of 250 and 500 us cycles), and a
 * cassette made from it, either the same recording (a good tape) or one
 * with a single fault: a pulse widened to 1.45 times or narrowed to half
 * its width, a pulse missing, or a pulse added. The recorder plays it at
 * a random speed within the limit, with wow and jitter; V reads it at one
 * of several rates, with -g and the processor held up 1, 5, 10 or 20
 * times a second for 200 us to 1 ms (never near the fault: a fault the
 * capture lost is no fault V can be asked to see).
 *
 * What V may answer: for a good tape 一致 (0), or 一致 but for the lost
 * stretches (4), or, at a rate too coarse for the image's shortest run,
 * that it cannot tell (3 with its line); for a bad tape anything but 0
 * and 4, but 4 where a pulse is missing or added and V said it could not
 * count the cycles of a tone behind a lost stretch. Shared by the campaign's test (a fixed set of seeds) and
 * its bench (as many seeds as asked for).
 */
#ifndef MAGNO_TESTS_VERIFY_CAMPAIGN_H
#define MAGNO_TESTS_VERIFY_CAMPAIGN_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace campaign
{

enum Fault { good, widened, narrowed, missing, extra };
const char *const fault_names[] = {"good", "widened", "narrowed", "missing", "extra"};

struct Trial {
    uint32_t seed = 0;
    Fault fault = good;
    uint32_t rate = 44100;              /* V's -s */
    int holdups = 0;                    /* a second, with -g; 0: plain V */
    double jitter_us = 0;               /* the most each level change is moved */
    std::string image, tape;            /* X1EMU files: what V compares with, what the cassette holds */
    std::vector<std::string> sim, tool; /* magno-sim's options, then V's command line */
};

inline std::string x1emu(const std::vector<double> &changes, double end, uint32_t rate)
{
    const uint64_t n = uint64_t(end * rate);
    std::string out(4 + (n + 7) / 8, '\0');
    for (int k = 0; k < 4; k++)
        out[size_t(k)] = char((rate >> (8 * k)) & 0xFF);
    for (size_t k = 0; k + 1 < changes.size(); k += 2) {
        const uint64_t a = uint64_t(std::llround(changes[k] * rate)),
                       b = uint64_t(std::llround(changes[k + 1] * rate));
        for (uint64_t s = a; s < b && s < n; s++)
            out[4 + s / 8] = char(uint8_t(out[4 + s / 8]) | (0x80 >> (s % 8)));
    }
    return out;
}

inline double uniform(std::mt19937 &g, double lo, double hi)
{
    return lo + (hi - lo) * (double(g()) / 4294967296.0);
}

/* `holdups`, where not negative, instead of the density drawn (the
 * trial otherwise the same): a campaign at one density, as dense as
 * asked. `tick`, where given, a guest's timer tick as magno-sim's --tick
 * takes it, with -g. */
inline Trial make_trial(uint32_t seed, int holdups = -1, const char *tick = nullptr)
{
    std::mt19937 g(seed);
    Trial t;
    t.seed = seed;
    /* the recording: 0.7 s of blank tape, one program, maybe a second */
    std::vector<double> c;
    double at = 0.7;
    auto bit = [&](bool one) {
        const double w = one ? 500e-6 : 250e-6;
        c.push_back(at);
        c.push_back(at + w);
        at += 2 * w;
    };
    auto program = [&](unsigned bytes) {
        for (unsigned k = 100 + g() % 300; k > 0; k--)
            bit(false);
        for (unsigned n = 0; n < bytes; n++) {
            bit(true);
            const unsigned byte = g() & 0xFF;
            for (int b = 7; b >= 0; b--)
                bit((byte >> b) & 1);
        }
    };
    program(150 + g() % 250);
    if (g() % 10 < 7) {
        at += uniform(g, 0.3, 1.5);
        program(100 + g() % 200);
    }
    const double end = at + 1.0;
    const unsigned pick = g() % 6;
    t.fault = pick < 2 ? good : Fault(pick - 1);
    std::vector<double> tape = c;
    double fault_at = -1;
    if (t.fault != good) {
        /* a HIGH pulse of the data, past the first third */
        size_t k = (c.size() / 3 + g() % (c.size() - 4 - c.size() / 3)) & ~size_t(1);
        fault_at = c[k];
        const double w = c[k + 1] - c[k];
        if (t.fault == widened || t.fault == narrowed) {
            const double d = t.fault == widened ? 0.45 * w : -0.5 * w;
            for (size_t m = k + 1; m < tape.size(); m++)
                tape[m] += d;
        } else if (t.fault == missing) {
            tape.erase(tape.begin() + long(k), tape.begin() + long(k + 2));
        } else {
            const double mid = (c[k + 1] + c[k + 2]) / 2;
            tape.insert(tape.begin() + long(k + 2), {mid - 60e-6, mid + 60e-6});
        }
    }
    static const uint32_t rates[] = {8000, 22050, 44100, 48000, 200000};
    static const int densities[] = {0, 1, 5, 10, 20};
    t.rate = rates[g() % 5];
    t.holdups = densities[g() % 5];
    if (holdups >= 0)
        t.holdups = holdups;
    const double speed = std::round(uniform(g, -5, 5) * 100) / 100;
    const double wow = std::round(uniform(g, 0, 1.5) * 100) / 100;
    const double jitter = std::round(uniform(g, 0, 20) * 10) / 10;
    t.jitter_us = jitter;
    /* the image as R's default rate holds it; the cassette finer, so that
     * the fault's widths are as made */
    t.image = x1emu(c, end, 8000);
    t.tape = x1emu(tape, end + 0.5, 200000);
    char num[64];
    auto fmt = [&](const char *f, double v) {
        std::snprintf(num, sizeof num, f, v);
        return std::string(num);
    };
    t.sim = {"--tape",         "tape.tap",    "--speed",           fmt("%.2f", speed), "--wow",
             fmt("%.2f", wow), "--jitter-us", fmt("%.1f", jitter), "--seed",           std::to_string(seed)};
    if (t.holdups) {
        /* the tape plays from about 700 ms of the simulator's time */
        const double from = 700, to = 700 + end * 1000 / (1 + speed / 100);
        const double fault_ms = fault_at < 0 ? -1e9 : 700 + fault_at * 1000 / (1 + speed / 100);
        std::exponential_distribution<double> gap(t.holdups);
        for (double ms = from + gap(g) * 1000; ms < to; ms += gap(g) * 1000) {
            const double hold = uniform(g, 200, 1000);
            if (std::fabs(ms - fault_ms) < 300)
                continue;
            std::snprintf(num, sizeof num, "%.3f:%.1f", ms, hold);
            t.sim.push_back("--stall");
            t.sim.push_back(num);
        }
    }
    /* a guest's timer tick (magno-sim --tick MS:US[:SPREAD]) on top:
     * V -g, whatever the hold-ups */
    if (tick) {
        t.sim.push_back("--tick");
        t.sim.push_back(tick);
    }
    t.tool = {"V", "-c1000", "-s" + std::to_string(t.rate)};
    if (t.holdups || tick)
        t.tool.push_back("-g");
    t.tool.push_back("image.tap");
    return t;
}

/* Whether the capture alone can take a 250 us pulse past the 25 %
 * tolerance: captured to the nearest sample, each end moved by the
 * jitter and the speed followed 2 % off (at 22050 Hz with 20 us of
 * jitter). Then a good tape may read as a difference, and a pulse
 * widened by 45 % (the jitter taking 16 % off it, the grid 9 %) as one
 * within the tolerance: 最大ずれ shows the capture that near it. */
inline bool on_the_edge(const Trial &t)
{
    const double pulse = 250e-6;
    return 0.5 / t.rate + 2 * t.jitter_us * 1e-6 + 0.02 * pulse > 0.25 * pulse;
}

enum Verdict { right, false_match, false_mismatch, cannot_tell };

/* V's answer judged against the truth of the trial. */
inline Verdict judge(const Trial &t, int status, const std::string &out)
{
    /* the line that says the rate cannot tell, whatever the result line */
    const bool said_cannot = out.find("\n判定不能: ") != std::string::npos;
    const bool agreed = status == 0 || status == 4;
    if (t.fault != good) {
        if (!agreed)
            return right;
        /* a pulse more or less in the tone behind a stretch V said it
         * could not count the cycles of */
        const bool uncounted = out.find("後に続く同じ波の数を確かめていません") != std::string::npos;
        return uncounted && (t.fault == missing || t.fault == extra) ? cannot_tell : false_match;
    }
    if (agreed)
        return right;
    if (status == 3 && said_cannot)
        return cannot_tell;
    return false_mismatch;
}

} // namespace campaign

#endif
