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
    std::vector<uint32_t> seeds;
    for (uint32_t seed = 9000; seed < 9036; seed++)
        seeds.push_back(seed);
    /* hold-ups right behind the tape's first changes at 22050 Hz, where the
     * speed followed over runs rounded to whole samples is several percent
     * off the true time a hold-up is counted in */
    for (uint32_t seed : {20121u, 20313u, 20754u})
        seeds.push_back(seed);
    for (uint32_t seed : seeds) {
        const campaign::Trial t = campaign::make_trial(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + campaign::fault_names[t.fault] + ", " +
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
