#include "capture_campaign.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tapfile.h"

namespace
{

/* The demo cassette as the capture sees it, in ms of virtual time: the
 * capture from about 693 ms, the first level change some 790 ms later, the
 * last at about 11.3 s; each pass of -gN some 26.25 s after the one
 * before (the silence stop, the rewind, the lead-in). */
constexpr double capture_ms = 693, first_change_ms = 1483, last_change_ms = 11300, pass_ms = 26249;

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* A program in `dir`, its standard output and error to `out`: its exit
 * status, or -1. */
int run(const std::string &dir, const std::string &program, const std::vector<std::string> &args,
        const std::string &out)
{
    std::string cmd = "cd " + quote(dir) + " && " + quote(program);
    for (const std::string &a : args)
        cmd += " " + quote(a);
    cmd += " </dev/null >" + quote(out) + " 2>&1";
    int st = std::system(cmd.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* The run tolerance of a clean run of `len` samples, in samples. */
double tolerance(uint64_t len)
{
    const double l = static_cast<double>(len);
    return std::max(0.25 * l, 1.0 + 0.02 * l);
}

struct Damage {
    std::vector<std::pair<uint64_t, uint64_t>> at; /* [start, end) */
    /* x in a stretch, and (with `before_end`) that many samples short of
     * its end at least */
    bool covers(uint64_t x, uint64_t before_end = 0) const
    {
        auto it = std::upper_bound(at.begin(), at.end(), std::make_pair(x, UINT64_MAX));
        return it != at.begin() && x + before_end < std::prev(it)->second;
    }
    /* the samples of the stretches that reach into (a, b): 0 where none */
    uint64_t within(uint64_t a, uint64_t b) const
    {
        uint64_t n = 0;
        for (const auto &k : at)
            if (k.first < b && k.second > a + 1)
                n += k.second - k.first;
        return n;
    }
};

} // namespace

std::vector<std::string> CampaignTrial::sim_options(bool with_stalls) const
{
    char b[64];
    std::vector<std::string> o;
    if (wow_pct > 0) {
        std::snprintf(b, sizeof b, "%.2f", wow_pct);
        o.insert(o.end(), {"--wow", b});
    }
    if (jitter_us > 0) {
        std::snprintf(b, sizeof b, "%.1f", jitter_us);
        o.insert(o.end(), {"--jitter-us", b});
    }
    if (speed_pct != 0) {
        std::snprintf(b, sizeof b, "%.2f", speed_pct);
        o.insert(o.end(), {"--speed", b});
    }
    std::snprintf(b, sizeof b, "%u", seed);
    o.insert(o.end(), {"--seed", b});
    if (!tape.empty())
        o.insert(o.end(), {"--tape", tape});
    if (with_stalls) {
        for (const auto &s : stalls) {
            std::snprintf(b, sizeof b, "%.3f:%.2f", s.first, s.second);
            o.insert(o.end(), {"--stall", b});
        }
        for (const std::string &k : ticks)
            o.insert(o.end(), {"--tick", k});
    }
    return o;
}

std::string CampaignTrial::describe() const
{
    std::string d = "seed " + std::to_string(seed) + ", " + std::to_string(rate) + " Hz";
    for (const std::string &o : sim_options(true))
        d += " " + o;
    return d;
}

namespace
{

/* A hold-up's length in us, to 0.01 us and at least 0.05: below near
 * (of a draw from 0 to 1) 0.3 to 3.6 sample periods, below several 3 to
 * 120 periods, else 100 us to 30 ms. */
double stall_us(std::mt19937 &rng, std::uniform_real_distribution<double> &u, double period_us, double near,
                double several)
{
    const double k = u(rng);
    const double us = k < near      ? period_us * std::exp(std::log(0.3) + std::log(12.0) * u(rng))
                      : k < several ? period_us * std::exp(std::log(3.0) + std::log(40.0) * u(rng))
                                    : std::exp(std::log(100.0) + std::log(300.0) * u(rng));
    return std::max(0.05, std::round(us * 100) / 100);
}

} // namespace

CampaignTrial campaign_trial(uint32_t seed)
{
    static const uint32_t rates[] = {8000, 22050, 44100, 48000, 200000};
    std::mt19937 rng(seed * 2654435761u + 17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    CampaignTrial t;
    t.seed = seed;
    t.rate = rates[rng() % 5];
    t.wow_pct = u(rng) < 0.5 ? 0 : 2.0 * u(rng);
    /* jitter up to a quarter of the shortest pulse (250 us at 8000 Hz) */
    t.jitter_us = u(rng) < 0.4 ? 0 : 20.0 * u(rng);
    t.speed_pct = u(rng) < 0.4 ? 0 : -4.0 + 8.0 * u(rng);
    const double period_us = 1e6 / t.rate;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; i++) {
        /* where: mostly in the data of the first pass, some in the leading
         * silence, some in the data of the second and third */
        const double w = u(rng);
        int pass = w < 0.7 ? 0 : w < 0.85 ? 1 : 2;
        double at = u(rng) < 0.15 ? capture_ms + 5 + (first_change_ms - capture_ms - 10) * u(rng)
                                  : first_change_ms + (last_change_ms - first_change_ms) * u(rng);
        at += pass * pass_ms;
        /* how long: around the sample period (where the rule draws its
         * lines), several periods to some runs, or milliseconds */
        const double us = stall_us(rng, u, period_us, 0.45, 0.75);
        t.stalls.emplace_back(std::round(at * 1000) / 1000, us);
    }
    std::sort(t.stalls.begin(), t.stalls.end());
    return t;
}

CampaignTrial campaign_tick_trial(uint32_t seed)
{
    static const uint32_t rates[] = {22050, 44100, 48000, 200000};
    std::mt19937 rng(seed * 3266489917u + 29);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    CampaignTrial t;
    t.seed = seed;
    t.rate = rates[rng() % 4];
    t.wow_pct = u(rng) < 0.5 ? 0 : 2.0 * u(rng);
    t.jitter_us = u(rng) < 0.4 ? 0 : 20.0 * u(rng);
    t.speed_pct = u(rng) < 0.4 ? 0 : -4.0 + 8.0 * u(rng);
    /* the tick: its period, its mean length and a spread that keeps it
     * within 15-40 us */
    auto tick = [&](double ms_lo, double ms_hi) {
        const double ms = ms_lo + (ms_hi - ms_lo) * u(rng), us = 15 + 25 * u(rng);
        const double spread = std::min({us - 15, 40 - us, 8.0}) * u(rng);
        char b[64];
        std::snprintf(b, sizeof b, "%.3f:%.2f:%.2f", ms, us, spread);
        t.ticks.push_back(b);
    };
    tick(2, 10);
    if (u(rng) < 0.3)
        tick(8, 12);
    if (u(rng) < 0.3) {
        const double period_us = 1e6 / t.rate;
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; i++) {
            const double at =
                first_change_ms + (last_change_ms - first_change_ms) * u(rng) + (rng() % 3) * pass_ms;
            t.stalls.emplace_back(std::round(at * 1000) / 1000, stall_us(rng, u, period_us, 0.2, 0.5));
        }
        std::sort(t.stalls.begin(), t.stalls.end());
    }
    return t;
}

/* The demo cassette on its own tape, in seconds: its first level change,
 * and the blank between its two programs; on the first pass a second of
 * tape is played at the virtual time of that second plus this (PLAY; the
 * capture loop starts some 209 ms of tape later). */
constexpr double demo_first_s = 1.0, demo_blank_s[2] = {3.329, 7.3295}, demo_play_ms = 134.7;

CampaignTrial campaign_quiet_trial(uint32_t seed, const std::string &tape)
{
    static const uint32_t rates[] = {8000, 22050, 44100, 48000, 200000};
    std::mt19937 rng(seed * 2246822519u + 101);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    CampaignTrial t;
    t.seed = seed;
    /* every other trial the demo itself: silences without a pulse, where a
     * lost stretch of each pass lies inside one long run */
    if (seed % 2)
        t.tape = tape;
    t.rate = rates[rng() % 5];
    t.wow_pct = u(rng) < 0.5 ? 0 : 2.0 * u(rng);
    t.jitter_us = u(rng) < 0.4 ? 0 : 20.0 * u(rng);
    t.speed_pct = u(rng) < 0.4 ? 0 : -4.0 + 8.0 * u(rng);
    const double period_us = 1e6 / t.rate;
    for (int pass = 0; pass < 3; pass++) {
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; i++) {
            /* in the leading silence (what the capture sees of it) or in
             * the blank, clear of the changes around by a few ms */
            const double tape_s =
                u(rng) < 0.4 ? demo_first_s - 0.75 + 0.74 * u(rng)
                             : demo_blank_s[0] + 0.005 + (demo_blank_s[1] - demo_blank_s[0] - 0.01) * u(rng);
            const double at = tape_s * 1000 + demo_play_ms + pass * pass_ms;
            const double us = stall_us(rng, u, period_us, 0.4, 0.7);
            t.stalls.emplace_back(std::round(at * 1000) / 1000, us);
        }
    }
    std::sort(t.stalls.begin(), t.stalls.end());
    return t;
}

bool campaign_quiet_tape(const CampaignTools &tools, const std::string &path)
{
    const std::string demo = tools.dir + "/demo-recording.tap";
    std::remove(demo.c_str());
    run(tools.dir, tools.sim, {"--save-tape", demo, "--save-rate", "48000", "R", "-c1000"},
        tools.dir + "/demo-recording.txt");
    TapImage img;
    std::string err;
    if (!tap_load(demo, img, err))
        return false;
    Signal s = img.sig;
    const double rate = s.rate;
    std::mt19937 rng(7);
    std::vector<uint64_t> extra;
    auto pulses = [&](double from, double to, double mean_gap) {
        for (double x = from + mean_gap * (0.2 + 0.8 * (rng() % 1000) / 1000.0); x < to;
             x += mean_gap * (0.3 + 1.4 * (rng() % 1000) / 1000.0)) {
            const double w = 250e-6 * (1 + rng() % 3);
            if (x + w >= to)
                break;
            extra.push_back(static_cast<uint64_t>(x * rate));
            extra.push_back(static_cast<uint64_t>((x + w) * rate));
        }
    };
    pulses(demo_first_s - 0.75, demo_first_s - 0.01, 0.12);
    pulses(demo_blank_s[0] + 0.01, demo_blank_s[1] - 0.01, 0.25);
    s.edges.insert(s.edges.end(), extra.begin(), extra.end());
    std::sort(s.edges.begin(), s.edges.end());
    return tap_save(path, s, false, true, err);
}

CampaignCheck campaign_check(const Signal &clean, const Signal &got, const GapMap &map)
{
    CampaignCheck r;
    Damage dmg;
    for (const Gap &g : map.gaps)
        if (g.cls != GAP_BRIDGED)
            dmg.at.emplace_back(g.start, g.start + g.length);
    std::sort(dmg.at.begin(), dmg.at.end());
    const std::vector<uint64_t> &C = clean.edges, &G = got.edges;
    /* the direction of a change (a rise or a fall) from its index */
    auto rise_c = [&](size_t k) { return (k % 2 == 0) != clean.first_high; };
    auto rise_g = [&](size_t k) { return (k % 2 == 0) != got.first_high; };
    auto fail = [&](const char *what, uint64_t at) {
        if (r.errors++ == 0) {
            char b[128];
            std::snprintf(b, sizeof b, "%s at sample %llu of the capture", what,
                          static_cast<unsigned long long>(at));
            r.first = b;
        }
    };
    auto run_ok = [&](size_t k, size_t j) {
        const double lc = static_cast<double>(C[k + 1] - C[k]), lg = static_cast<double>(G[j + 1] - G[j]);
        return std::fabs(lg - lc) <= tolerance(C[k + 1] - C[k]);
    };
    int64_t d = 0;       /* got's index of a change less clean's, at the last pair */
    int64_t ip = -1;     /* the last clean change paired */
    bool lost = true;    /* at the start or behind damage: find the partner again */
    uint64_t reach = 16; /* how far the partner may then lie from where d puts it */
    /* Where the partner behind damage was picked among several that all
     * agreed up to the next damage (a tone runs on), the pick is a guess:
     * how far it may be off carries over to the next damage, and the
     * clean changes passed over when the pairing then moves by cycles
     * (back to the last pair no guess put there, `sure`) were hidden in
     * the damage before. */
    uint64_t carry = 0;
    int64_t sure = -1;
    for (size_t j = 0; j < G.size(); j++) {
        if (dmg.covers(G[j])) {
            /* a stretch filled by time, where the grid would have rounded
             * each run: the offset behind it may move by half a sample a
             * run hidden in it, so by up to half its length */
            if (!lost)
                reach = 16 + carry;
            for (const auto &k : dmg.at)
                if (k.first <= G[j] && G[j] < k.second)
                    reach = std::max<uint64_t>(reach, 16 + carry + (k.second - k.first) / 2);
            lost = true;
            continue;
        }
        /* a run that runs into damage (a lost stretch holds no change of
         * the capture, only time) has no known length */
        if (!lost && ip >= 0) {
            const uint64_t from = static_cast<uint64_t>(static_cast<int64_t>(C[static_cast<size_t>(ip)]) + d);
            if (const uint64_t n = dmg.within(from, G[j])) {
                lost = true;
                reach = 16 + carry + n / 2;
            }
        }
        /* the first change behind damage in the leading silence (a
         * guest's tick every few ms there, each counted to a sample):
         * the time line may have moved by half of all of it */
        if (ip < 0)
            reach = std::max<uint64_t>(reach, 16 + dmg.within(0, G[j]) / 2);
        if (!lost) {
            const size_t i = static_cast<size_t>(ip + 1);
            if (i < C.size() && rise_c(i) == rise_g(j) &&
                std::fabs(static_cast<double>(static_cast<int64_t>(G[j]) - static_cast<int64_t>(C[i]) - d)) <=
                    tolerance(C[i] - C[i - 1])) {
                d = static_cast<int64_t>(G[j]) - static_cast<int64_t>(C[i]);
                ip = static_cast<int64_t>(i);
                r.paired++;
                continue;
            }
            fail(i < C.size() ? "a run out of tolerance, or a change missing or extra" : "an extra change",
                 G[j]);
            reach = 16;
        }
        /* the clean changes of this direction around where d puts this
         * one; those whose runs go on agreeing with the capture's up to
         * its next damage (or the longest) win, the nearest of them */
        const bool guessed = carry > 0;
        if (!guessed)
            sure = ip;
        const int64_t want = static_cast<int64_t>(G[j]) - d;
        size_t k0 = static_cast<size_t>(
            std::lower_bound(C.begin(), C.end(),
                             static_cast<uint64_t>(std::max<int64_t>(want - int64_t(reach), 0))) -
            C.begin());
        k0 = std::max(k0, static_cast<size_t>(sure + 1));
        std::vector<size_t> alive;
        for (size_t k = k0; k < C.size() && static_cast<int64_t>(C[k]) <= want + int64_t(reach); k++)
            if (rise_c(k) == rise_g(j))
                alive.push_back(k);
        if (alive.empty()) {
            fail("a change without partner", G[j]);
            lost = true;
            continue;
        }
        for (size_t t = 0; alive.size() > 1 && t < 200000; t++) {
            if (j + t + 1 >= G.size() || dmg.covers(G[j + t + 1]))
                break;
            std::vector<size_t> next;
            for (size_t k : alive)
                if (k + t + 1 < C.size() && run_ok(k + t, j + t))
                    next.push_back(k);
            if (next.empty())
                break;
            alive.swap(next);
        }
        carry = alive.size() > 1 ? reach : 0;
        size_t best = alive[0];
        for (size_t k : alive)
            if (std::llabs(static_cast<int64_t>(C[k]) - want) <
                std::llabs(static_cast<int64_t>(C[best]) - want))
                best = k;
        const int64_t nd = static_cast<int64_t>(G[j]) - static_cast<int64_t>(C[best]);
        /* clean changes passed over that neither offset puts in damage,
         * to a sample: each offset is a run's rounding off the other's,
         * and a stretch of one sample (a guest's timer tick) may then
         * lie just beside where either puts the change it hid */
        auto near_damage = [&](int64_t e) {
            for (int64_t x = e - 1; x <= e + 1; x++)
                if (x >= 0 && dmg.covers(static_cast<uint64_t>(x)))
                    return true;
            return false;
        };
        for (size_t k = static_cast<size_t>(ip + 1); k < best && !guessed; k++) {
            const int64_t e1 = static_cast<int64_t>(C[k]) + d, e2 = static_cast<int64_t>(C[k]) + nd;
            if (!near_damage(e1) && !near_damage(e2))
                fail("a change missing", static_cast<uint64_t>(std::max<int64_t>(e2, 0)));
        }
        d = nd;
        ip = static_cast<int64_t>(best);
        r.paired++;
        lost = false;
    }
    /* clean changes left that fall inside the capture and clear of damage */
    for (size_t i = static_cast<size_t>(ip + 1); i < C.size(); i++) {
        const int64_t e = static_cast<int64_t>(C[i]) + d;
        if (e >= 0 && static_cast<uint64_t>(e) < got.samples && !dmg.covers(static_cast<uint64_t>(e)))
            fail("a change missing at the end", static_cast<uint64_t>(e));
    }
    return r;
}

std::vector<CampaignResult> campaign_run(const CampaignTrial &t, const CampaignTools &tools)
{
    std::vector<CampaignResult> out;
    char s_opt[24];
    std::snprintf(s_opt, sizeof s_opt, "-s%u", t.rate);
    std::vector<std::string> clean_args = t.sim_options(false);
    clean_args.insert(clean_args.end(), {"R", "-c1000", s_opt, "clean.tap"});
    if (run(tools.dir, tools.sim, clean_args, tools.dir + "/clean.txt") != 0)
        return out;
    TapImage clean;
    std::string err;
    if (!tap_load(tools.dir + "/clean.tap", clean, err))
        return out;

    const char *const modes[][2] = {{"R", ""}, {"R -g", "-g"}, {"R -g3", "-g3"}};
    for (int m = 0; m < 3; m++) {
        CampaignResult r;
        r.mode = modes[m][0];
        const std::string name = "got" + std::to_string(m) + ".tap";
        std::vector<std::string> args = t.sim_options(true);
        args.insert(args.end(), {"R", "-c1000", s_opt});
        if (*modes[m][1])
            args.push_back(modes[m][1]);
        args.push_back(name);
        const std::string log = tools.dir + "/got" + std::to_string(m) + ".txt";
        r.status = run(tools.dir, tools.sim, args, log);
        const std::string said = read_text(log);
        r.further = count_of(said, "回目の読み込みを始めます");
        r.refused = count_of(said, "回目の読み込みは前の読み込みと合いません");
        TapImage got;
        if ((r.status == 0 || r.status == 4) && tap_load(tools.dir + "/" + name, got, err)) {
            GapMap map;
            std::string merr;
            if (gapmap_load(tools.dir + "/" + name, map, merr) < 0)
                map = GapMap();
            for (const Gap &g : map.gaps)
                r.left += g.cls != GAP_BRIDGED;
            r.check = campaign_check(clean.sig, got.sig, map);
            const std::string cmp = tools.dir + "/cmp" + std::to_string(m) + ".txt";
            run(tools.dir, tools.x1tap, {"compare", "clean.tap", name, "--tolerance"}, cmp);
            const std::string c = read_text(cmp);
            /* the verdict line (a warning may come first) */
            size_t at = c.rfind("within tolerance", 0) == 0 ? 0 : c.find("\nwithin tolerance");
            if (at == std::string::npos)
                at = c.rfind("different", 0) == 0 ? 0 : c.find("\ndifferent");
            at = at == std::string::npos ? 0 : at + (c[at] == '\n');
            r.x1tap_line = c.substr(at, c.find('\n', at) - at);
            r.x1tap_within = r.x1tap_line.rfind("within tolerance", 0) == 0;
            r.exit0_outside = r.status == 0 && (!r.x1tap_within || r.check.errors > 0);
            r.wrong_outside_map = r.check.errors > 0;
        }
        out.push_back(r);
    }
    return out;
}
