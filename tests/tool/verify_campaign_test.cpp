// V on good and bad tapes of a known truth (verify_campaign.h), a fixed
// set of seeds: every rate, with and without -g, hold-ups up to 20 a
// second. A good tape is 一致 (or 一致 but for lost stretches), or, at a
// rate too coarse to tell its shortest pulse, says so (but where jitter
// and the grid alone may take a pulse beyond the tolerance); a bad one is
// never 一致. More seeds: bench_verify_campaign.
#include <gtest/gtest.h>

#include <vector>

#include "testkit.h"
#include "verify_campaign.h"

namespace
{

TEST(VerifyCampaign, FixedSeeds)
{
    /* a seed, and the hold-ups a second where not the density it draws */
    struct Seed {
        uint32_t seed;
        int holdups = -1;
        const char *tick = nullptr; /* a guest's timer tick, magno-sim --tick */
    };
    std::vector<Seed> seeds;
    for (uint32_t seed = 9000; seed < 9036; seed++)
        seeds.push_back({seed});
    /* hold-ups right behind the tape's first changes at 22050 Hz, where the
     * speed followed over runs rounded to whole samples is several percent
     * off the true time a hold-up is counted in */
    for (uint32_t seed : {20121u, 20313u, 20754u})
        seeds.push_back({seed});
    /* hold-ups where stretches meet the tape or each other: a stretch
     * that ends on the tape's first change (442), one that begins on the
     * change ending the stretch before (1829, 3133), one over the tape's
     * last pulse (4638); at 44100 Hz with 20 a second and at 200 kHz with
     * hold-ups over the tape's first changes (20529, 20611) */
    for (uint32_t seed : {442u, 1829u, 3133u, 4638u, 20529u, 20611u})
        seeds.push_back({seed});
    /* behind a short hold-up the window of candidates is as wide as the
     * capture's rounding may part the time lines, never the image's (it
     * is taken as written: 331, 3087); the trials behind a hold-up in the
     * blank stop at another hold-up in a blank (3031) but take the
     * candidate near the time behind a short one (2968) */
    for (uint32_t seed : {331u, 2968u, 3031u, 3087u})
        seeds.push_back({seed});
    /* two hold-ups in the blank and a pulse made narrow in the tone
     * behind them: the changes passed over to pair again behind it are a
     * difference (20397); hold-ups in the blank and over the tone's first
     * change, crossed as one (3133 above) */
    seeds.push_back({20397});
    /* 100 hold-ups a second, one just behind the tape's first pulse: a
     * start cut after one run is tried at the nominal speed, not at the
     * speed of that run alone (643) */
    seeds.push_back({643, 100});
    /* a guest's timer tick, 25 us every 4 ms, V -g: a pulse missing (36,
     * 94, 105) or added (4, 14) or narrowed (8) read 一致 but for the
     * lost stretches, the difference beside or across a tick's stretch;
     * good tapes at 44100 and 200000 Hz (seeds 5, 7) */
    for (uint32_t seed : {4u, 5u, 7u, 8u, 14u, 36u, 94u, 105u})
        seeds.push_back({seed, 0, "4:25:8"});
    for (const Seed &s : seeds) {
        const campaign::Trial t = campaign::make_trial(s.seed, s.holdups, s.tick);
        SCOPED_TRACE("seed " + std::to_string(s.seed) + ": " + campaign::fault_names[t.fault] + ", " +
                     std::to_string(t.rate) + " Hz, " + std::to_string(t.holdups) + " hold-ups a second");
        testkit::TempDir d;
        testkit::write_file(d.file("image.tap"), t.image);
        testkit::write_file(d.file("tape.tap"), t.tape);
        std::vector<std::string> args = t.sim;
        args.insert(args.end(), t.tool.begin(), t.tool.end());
        testkit::SimRun r = testkit::run_sim(args, d.path());
        std::string line;
        for (const std::string &a : args)
            line += a + " ";
        SCOPED_TRACE(line.substr(0, 200));
        const campaign::Verdict v = campaign::judge(t, r.status, r.out);
        if (!(t.fault == campaign::widened && campaign::on_the_edge(t))) {
            EXPECT_NE(v, campaign::false_match) << r.out;
        }
        if (t.rate < 22050) {
            EXPECT_TRUE(v == campaign::right || v == campaign::cannot_tell) << r.out;
        } else if (!campaign::on_the_edge(t)) {
            EXPECT_EQ(v, campaign::right) << r.out;
        }
        /* at 8000 Hz no pulse of 250 us is told within 25 %: never 一致 */
        if (t.rate == 8000) {
            EXPECT_EQ(r.out.find("照合結果: 一致"), std::string::npos) << r.out;
        }
    }
}

} // namespace
