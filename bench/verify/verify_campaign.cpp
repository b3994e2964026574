/*
 * V's campaign at scale: the trials of tests/tool/verify_campaign.h for as
 * many seeds as asked, each run through magno-sim as a process; V's
 * answers counted against the truth of each trial, by fault, rate and
 * hold-ups a second. As a check of the truth itself, x1tap compare
 * --tolerance of the image with the cassette: a match for a good tape, a
 * difference for a missing or an added pulse (a width off by half a
 * pulse it does not see on the image's 8000 Hz grid, which is V's
 * point). Prints a report, never fails a build.
 *   bench_verify_campaign [TRIALS [FIRST_SEED [HOLDUPS [TICK]]]]   (default 300 from 1)
 * HOLDUPS: every trial with -g and that many hold-ups a second (0: plain
 * V), instead of a density drawn from 0, 1, 5, 10 and 20 (-1: drawn).
 * TICK: a guest's timer tick on every trial (magno-sim --tick MS:US[:SPREAD]),
 * V with -g.
 * VERIFY_CAMPAIGN_SIM, where set, is the magno-sim to run (another build's,
 * the trials the same); VERIFY_CAMPAIGN_LOG, a file that gets every trial's
 * status and output, so that two builds' answers can be held byte for byte.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_run.h"
#include "verify_campaign.h"

namespace
{

void write(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Count {
    unsigned trials = 0, right = 0, false_match = 0, false_mismatch = 0, cannot_tell = 0;
    void add(campaign::Verdict v)
    {
        trials++;
        right += v == campaign::right;
        false_match += v == campaign::false_match;
        false_mismatch += v == campaign::false_mismatch;
        cannot_tell += v == campaign::cannot_tell;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const unsigned trials = argc > 1 ? unsigned(std::atoi(argv[1])) : 300;
    const unsigned first = argc > 2 ? unsigned(std::atoi(argv[2])) : 1;
    const int holdups = argc > 3 ? std::atoi(argv[3]) : -1;
    const char *tick = argc > 4 ? argv[4] : nullptr;
    const char *sim =
        std::getenv("VERIFY_CAMPAIGN_SIM") ? std::getenv("VERIFY_CAMPAIGN_SIM") : MAGNO_SIM_PATH;
    FILE *log =
        std::getenv("VERIFY_CAMPAIGN_LOG") ? std::fopen(std::getenv("VERIFY_CAMPAIGN_LOG"), "w") : nullptr;
    char tmpl[] = "/tmp/verify_campaign.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    if (chdir(dir.c_str()) != 0)
        return 1;
    std::map<std::string, Count> by;
    Count good, bad;
    unsigned truth_checked = 0, truth_wrong = 0, edge_mismatches = 0, edge_matches = 0;
    double peak = 0;
    for (unsigned n = 0; n < trials; n++) {
        const campaign::Trial t = campaign::make_trial(first + n, holdups, tick);
        write("image.tap", t.image);
        write("tape.tap", t.tape);
        std::vector<std::string> args = {sim};
        args.insert(args.end(), t.sim.begin(), t.sim.end());
        args.insert(args.end(), t.tool.begin(), t.tool.end());
        ChildRun r = child_run(args);
        peak = std::max(peak, r.peak_mb);
        if (log)
            std::fprintf(log, "seed %u status %d\n%s\n", t.seed, r.status, r.out.c_str());
        const campaign::Verdict v = campaign::judge(t, r.status, r.out);
        (t.fault == campaign::good ? good : bad).add(v);
        edge_mismatches += v == campaign::false_mismatch && campaign::on_the_edge(t);
        edge_matches += v == campaign::false_match && campaign::on_the_edge(t);
        char key[96];
        std::snprintf(key, sizeof key, "%-8s %6u Hz %2d/s", campaign::fault_names[t.fault], t.rate,
                      t.holdups);
        by[key].add(v);
        if (v == campaign::false_match || v == campaign::false_mismatch)
            std::printf("seed %u: %s, %s\n", t.seed,
                        v == campaign::false_match ? "false match" : "false mismatch", key);
        if (t.fault == campaign::good || t.fault == campaign::missing || t.fault == campaign::extra) {
            ChildRun c = child_run({X1TAP_PATH, "compare", "image.tap", "tape.tap", "--tolerance"});
            truth_checked++;
            truth_wrong += (c.status == 0) != (t.fault == campaign::good);
        }
    }
    std::printf("\n%-24s %6s %6s %6s %6s %6s\n", "", "trials", "right", "f.match", "f.mism", "cannot");
    for (const auto &e : by)
        std::printf("%-24s %6u %6u %6u %6u %6u\n", e.first.c_str(), e.second.trials, e.second.right,
                    e.second.false_match, e.second.false_mismatch, e.second.cannot_tell);
    std::printf(
        "\ngood tapes: %u, false mismatches %u (%.2f %%, goal under 1 %%), said they cannot tell %u\n",
        good.trials, good.false_mismatch, good.trials ? 100.0 * good.false_mismatch / good.trials : 0.0,
        good.cannot_tell);
    std::printf("  of the false mismatches, where jitter and the grid alone may pass the tolerance: %u\n",
                edge_mismatches);
    std::printf("bad tapes: %u, false matches %u (goal 0)\n", bad.trials, bad.false_match);
    std::printf(
        "  of the false matches, where jitter and the grid alone may take a pulse 1.45 times as wide\n"
        "  within the tolerance: %u\n",
        edge_matches);
    std::printf("truth checked by x1tap compare --tolerance: %u, disagreeing %u\n", truth_checked,
                truth_wrong);
    std::printf("V's largest peak memory: %.1f MiB\n", peak);
    if (log)
        std::fclose(log);
    std::string rm = "rm -rf " + dir;
    return std::system(rm.c_str()) == 0 ? 0 : 0;
}
