#include "merge_campaign.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/wait.h>

#include "tapfile.h"

namespace
{

int run(const std::string &cmd, std::string *out = nullptr)
{
    std::string full = cmd + (out ? " 2>&1" : " >/dev/null 2>&1");
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out)
            out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool load(const std::string &path, Signal &s, GapMap &map)
{
    TapImage img;
    std::string err;
    if (!tap_load(path, img, err))
        return false;
    s = std::move(img.sig);
    map = GapMap();
    return gapmap_load(path, map, err) >= 0;
}

struct Zone {
    uint64_t a, b; /* [a, b] samples */
};

std::string fmt(const char *f, double x)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, x);
    return buf;
}

} // namespace

uint64_t campaign_wrong_outside(const Signal &truth, const Signal &got, const GapMap &map, double jitter_us,
                                std::string &detail)
{
    if (truth.rate != got.rate) {
        detail = "rates differ";
        return 1;
    }
    if (truth.first_high != got.first_high) {
        detail = "first level differs";
        return 1;
    }
    /* a change of the truth and of the result are the same one within the
     * grid (a sample either way), twice the jitter and the rounding of a
     * filled run; the damage of the map widened by as much on both sides,
     * so that a change near its edge is on the same side in both */
    const double per_us = double(got.rate) / 1e6;
    const uint64_t w = 3 + uint64_t(std::ceil(2 * jitter_us * per_us));
    std::vector<Zone> zones;
    for (const Gap &g : map.gaps) {
        if (g.cls == GAP_BRIDGED)
            continue;
        Zone z{g.start > w ? g.start - w : 0, g.start + g.length + w};
        if (!zones.empty() && z.a <= zones.back().b)
            zones.back().b = std::max(zones.back().b, z.b);
        else
            zones.push_back(z);
    }
    const std::vector<uint64_t> &te = truth.edges, &ge = got.edges;
    auto run_ok = [&](uint64_t lt, uint64_t lg) {
        return (lt > lg ? lt - lg : lg - lt) <= std::max(w, lt / 4);
    };
    uint64_t wrong = 0;
    auto bad = [&](const std::string &what) {
        if (!wrong)
            detail = what;
        wrong++;
    };
    /* The result is on the first capture's time line, which across each
     * of its hold-ups parts from the truth's by the rounding of the runs
     * there (the loop stores each run as whole samples, a hold-up's in
     * true time). So each stretch between two of the map's is found anew
     * in the truth: the change of the same level nearest to where the
     * last one left off whose runs behind agree; then run by run to the
     * stretch's end, and at the very end the same count. */
    size_t ig = 0;
    int64_t offset = 0; /* result less truth, samples */
    for (size_t z = 0; z <= zones.size(); z++) {
        const uint64_t from = z == 0 ? 0 : zones[z - 1].b + 1,
                       to = z < zones.size() ? zones[z].a : UINT64_MAX;
        while (ig < ge.size() && ge[ig] < from)
            ig++;
        size_t eg = ig;
        while (eg < ge.size() && ge[eg] < to)
            eg++;
        const size_t n = eg - ig;
        if (n == 0)
            continue;
        const int64_t expect = int64_t(ge[ig]) - offset;
        const uint64_t reach = w + (z == 0 ? 0 : (zones[z - 1].b - zones[z - 1].a) / 10 + w);
        /* How many of the stretch's runs the truth's from change k on
         * match within a sample: between the map's stretches the result
         * is the first capture, which is the truth's runs themselves (the
         * same jitter; only a bridged hold-up's change, or a fill across
         * one, is off). Not the runs within `w`: at 8000 Hz a run of 2
         * samples and one of 4 are within 3 of each other, and a candidate
         * a cycle or two off in a tone agreed with the data behind it. */
        auto matching = [&](size_t k) {
            size_t q = 0;
            for (size_t r = 0; r + 1 < n && k + r + 1 < te.size(); r++) {
                const uint64_t lt = te[k + r + 1] - te[k + r], lg = ge[ig + r + 1] - ge[ig + r];
                q += (lt > lg ? lt - lg : lg - lt) <= 1;
            }
            return q;
        };
        size_t it0 = SIZE_MAX, best_q = 0;
        uint64_t best_d = UINT64_MAX;
        if (z == 0) {
            /* nothing before: both begin with their first change */
            it0 = ig < te.size() ? ig : SIZE_MAX;
        } else {
            /* the candidate whose runs match the most (in a tone every
             * cycle matches for a while, not past its end), then the
             * nearest */
            auto lo = std::lower_bound(te.begin(), te.end(),
                                       uint64_t(std::max<int64_t>(0, expect - int64_t(reach))));
            for (size_t k = size_t(lo - te.begin());
                 k < te.size() && int64_t(te[k]) <= expect + int64_t(reach); k++) {
                if (((k ^ ig) & 1) != 0)
                    continue;
                const size_t q = matching(k);
                const uint64_t d = uint64_t(std::llabs(int64_t(te[k]) - expect));
                if (it0 == SIZE_MAX || q > best_q || (q == best_q && d < best_d)) {
                    it0 = k;
                    best_q = q;
                    best_d = d;
                }
            }
        }
        if (it0 == SIZE_MAX) {
            bad("no change of the truth like the result's at sample " + std::to_string(ge[ig]));
            ig = eg;
            continue;
        }
        bool ok = it0 + n <= te.size();
        for (size_t k = 0; ok && k + 1 < n; k++)
            if (!run_ok(te[it0 + k + 1] - te[it0 + k], ge[ig + k + 1] - ge[ig + k])) {
                ok = false;
                bad("the run from sample " + std::to_string(te[it0 + k]) + " of the truth is " +
                    std::to_string(te[it0 + k + 1] - te[it0 + k]) + " samples long, " +
                    std::to_string(ge[ig + k + 1] - ge[ig + k]) + " in the result");
            }
        if (!ok && it0 + n > te.size())
            bad("the result has more changes than the truth from sample " + std::to_string(ge[ig]));
        if (ok && z == zones.size() && it0 + n != te.size())
            bad(std::to_string(te.size() - it0) + " changes of the truth, " + std::to_string(n) +
                " of the result from sample " + std::to_string(ge[ig]) + " to the end");
        if (ok)
            offset = int64_t(ge[eg - 1]) - int64_t(te[it0 + n - 1]);
        ig = eg;
    }
    return wrong;
}

namespace
{

/* Another tape that a merge must not take for this one: the demo cassette
 * with two bits of its second program's data swapped ("01" for "10": the
 * same length, the same count of level changes), captured held up like
 * the others, and merged with the first capture. A merge is right only
 * where it refuses (exit 2). */
bool other_tape_merge(const CampaignTools &tools, unsigned seed, const std::string &recorder,
                      const std::string &rate, int &status, std::string &out)
{
    const std::string d = tools.dir + "/";
    std::mt19937 rng(seed * 7919u + 3);
    if (run("rm -f " + d + "cassette.tap " + d + "other*.tap*") != 0 ||
        run(tools.sim + " --save-tape " + d + "cassette.tap --save-rate 48000 R -s8000 " + d +
            "other-r.tap") != 0)
        return false;
    TapImage img;
    std::string err;
    if (!tap_load(d + "cassette.tap", img, err))
        return false;
    std::vector<uint64_t> &e = img.sig.edges;
    /* the runs of a 0 and a 1 (12 and 24 samples at 48000 Hz) somewhere in
     * the last third of the changes: the second program's data */
    auto near = [](uint64_t run, uint64_t want) { return run + 1 >= want && run <= want + 1; };
    size_t at = SIZE_MAX;
    for (size_t k = e.size() * 2 / 3 + rng() % (e.size() / 4 + 1); k + 4 < e.size(); k++)
        if (near(e[k + 1] - e[k], 12) && near(e[k + 2] - e[k + 1], 12) && near(e[k + 3] - e[k + 2], 24) &&
            near(e[k + 4] - e[k + 3], 24)) {
            at = k;
            break;
        }
    if (at == SIZE_MAX)
        return false;
    const uint64_t a = e[at], b = e[at + 4];
    e[at + 1] = a + (e[at + 4] - e[at + 2]) / 2;
    e[at + 2] = a + (e[at + 4] - e[at + 2]);
    e[at + 3] = e[at + 2] + (b - e[at + 2]) / 2;
    if (!tap_save(d + "other.tap", img.sig, false, true, err))
        return false;
    const double t_ms = double(a) / 48.0;
    char stall[64];
    std::snprintf(stall, sizeof stall, " --stall %.3f:%.1f", t_ms * (0.3 + 0.5 * double(rng() % 1000) / 1000),
                  20.0 + double(rng() % 2000));
    if (run(tools.sim + " --tape " + d + "other.tap" + recorder + stall + " R -g" + rate + " " + d +
            "other-b.tap") > 4)
        return false;
    status = run(tools.x1tap + " merge " + d + "a.tap " + d + "other-b.tap " + d + "other-m.tap", &out);
    return true;
}

} // namespace

TrialResult campaign_trial(const CampaignTools &tools, unsigned seed, bool three, bool passes, bool other)
{
    TrialResult r;
    r.seed = seed;
    std::mt19937 rng(seed);
    auto uni = [&](double lo, double hi) { return lo + (hi - lo) * double(rng() % 1000000) / 1e6; };
    static const uint32_t rates[] = {8000, 22050, 44100, 48000, 200000};
    r.rate = rates[rng() % 5];
    const double speed = std::round(uni(-3, 5) * 100) / 100;
    static const double wows[] = {0, 0.3, 1}, jitters[] = {0, 3, 10};
    const double wow = wows[rng() % 3], jitter = jitters[rng() % 3];
    const unsigned sim_seed = 1 + rng() % 1000;
    auto recorder = [&](double sp, unsigned sd) {
        return " --speed " + fmt("%.2f", sp) + " --wow " + fmt("%g", wow) + " --jitter-us " +
               fmt("%g", jitter) + " --seed " + std::to_string(sd);
    };
    r.options = "-s" + std::to_string(r.rate) + recorder(speed, sim_seed);
    const std::string d = tools.dir + "/";
    const std::string rate = " -s" + std::to_string(r.rate);
    if (run("rm -f " + d + "*.tap " + d + "*.gaps") != 0 ||
        run(tools.sim + recorder(speed, sim_seed) + " R" + rate + " " + d + "truth.tap") != 0) {
        r.skipped = true;
        r.why_skipped = "the clean capture failed";
        return r;
    }
    Signal truth;
    GapMap none;
    if (!load(d + "truth.tap", truth, none) || truth.edges.size() < 2) {
        r.skipped = true;
        r.why_skipped = "the clean capture is unreadable";
        return r;
    }
    /* the loop samples from about 0.7 s of the run on: hold-ups from just
     * before the first level change to just after the last */
    const double t_first = double(truth.edges.front()) / truth.rate * 1000 + 600,
                 t_last = double(truth.edges.back()) / truth.rate * 1000 + 800;
    auto stalls = [&](int n, double lo, double hi) {
        std::string s;
        std::vector<double> at;
        for (int k = 0; k < n; k++)
            at.push_back(uni(lo, hi));
        std::sort(at.begin(), at.end());
        for (double t : at) {
            /* 10 us to 200 ms, evenly on a logarithmic scale */
            const double us = std::exp(uni(std::log(10.0), std::log(200000.0)));
            s += " --stall " + fmt("%.3f", t) + ":" + fmt("%.1f", us);
        }
        return s;
    };
    const char *names[3] = {"a.tap", "b.tap", "c.tap"};
    for (int c = 0; c < 3; c++) {
        /* the other passes on the same recorder or another, up to a
         * percent off */
        const double sp = c == 0 ? speed : std::round((speed + uni(-1, 1)) * 100) / 100;
        const unsigned sd = c == 0 ? sim_seed : sim_seed + 7 * unsigned(c);
        const int n = 1 + int(rng() % 3);
        const std::string cmd =
            tools.sim + recorder(sp, sd) + stalls(n, t_first, t_last) + " R -g" + rate + " " + d + names[c];
        const int st = run(cmd);
        if (st != 0 && st != 4) { /* 4: written with lost stretches */
            r.skipped = true;
            r.why_skipped = "capture failed: " + cmd;
            return r;
        }
    }
    auto judge = [&](const std::string &what, int status, const std::string &out_name) {
        MergeVerdict v;
        v.what = what;
        v.status = status;
        if (status == 2) {
            v.refused = true;
            return v;
        }
        Signal got;
        GapMap map;
        if (status != 0 && status != 1) {
            v.detail = "exit " + std::to_string(status);
            v.wrong_outside = 1;
            return v;
        }
        if (!load(d + out_name, got, map)) {
            v.detail = "result unreadable";
            v.wrong_outside = 1;
            return v;
        }
        if (status == 0 && gapmap_has_damage(map)) {
            v.detail = "exit 0 with damage in the map";
            v.zero_left_wrong = true;
        }
        v.wrong_outside = campaign_wrong_outside(truth, got, map, jitter, v.detail);
        if (status == 0) {
            std::string cmp;
            if (run(tools.x1tap + " compare " + d + "truth.tap " + d + out_name + " --tolerance", &cmp) !=
                0) {
                v.zero_left_wrong = true;
                if (v.detail.empty())
                    v.detail = cmp;
            }
            if (v.wrong_outside)
                v.zero_left_wrong = true;
        }
        return v;
    };
    std::string out;
    int st = run(tools.x1tap + " merge " + d + "a.tap " + d + "b.tap " + d + "m2.tap", &out);
    r.merges.push_back(judge("merge a b", st, "m2.tap"));
    if (r.merges.back().refused)
        r.merges.back().detail = out;
    if (three) {
        out.clear();
        st = run(tools.x1tap + " merge " + d + "a.tap " + d + "b.tap " + d + "c.tap " + d + "m3.tap", &out);
        r.merges.push_back(judge("merge a b c", st, "m3.tap"));
        if (r.merges.back().refused)
            r.merges.back().detail = out;
    }
    if (passes) {
        /* three passes of one recorder, the hold-ups anywhere in them */
        const double pass_ms = double(truth.samples) / truth.rate * 1000 + 2000;
        const std::string cmd = tools.sim + recorder(speed, sim_seed) +
                                stalls(2 + int(rng() % 5), t_first, t_first + 3 * pass_ms) + " R -g3" + rate +
                                " " + d + "p.tap";
        out.clear();
        st = run(cmd, &out);
        /* R: 0 done, 4 stretches left; a further pass refused says so */
        MergeVerdict v = judge("R -g3", st == 4 ? 1 : st, "p.tap");
        v.status = st;
        v.refused = out.find("合いません") != std::string::npos;
        if (v.refused)
            v.detail = cmd;
        else if (v.zero_left_wrong || v.wrong_outside)
            v.detail += " (" + cmd + ")";
        r.merges.push_back(v);
    }
    if (other) {
        out.clear();
        if (other_tape_merge(tools, seed, recorder(speed, sim_seed + 11), rate, st, out)) {
            MergeVerdict v = judge("merge a other", st, "other-m.tap");
            v.different = true;
            if (!v.refused && v.detail.empty())
                v.detail = out;
            r.merges.push_back(v);
        }
    }
    return r;
}
