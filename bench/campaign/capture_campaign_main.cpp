/*
 * The capture campaign by hand: bench_capture_campaign [--quiet | --tick] [FIRST [COUNT [SIM]]]
 * runs the trials of seeds FIRST to FIRST + COUNT - 1 (default 1 and 200),
 * with this build's magno-sim or the one at SIM (an older build's, for a
 * figure before a change)
 * and prints, for R, R -g and R -g3, how they ended and how many were
 * wrong: exit 0 outside the tolerance, wrong outside their maps, and the
 * further passes of -g3 refused as another tape. Every bad trial is
 * listed with its seed and options, to be run again by hand. With --quiet
 * the trials are those of the quiet stretches (campaign_quiet_trial): a
 * tape with lone pulses in its silences, held up there in every pass.
 * With --tick those of a guest's timer ticks (campaign_tick_trial): the
 * loop held up some 15-40 us every few milliseconds in every pass.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capture_campaign.h"

namespace
{

struct Tally {
    int runs = 0, exit0 = 0, exit4 = 0, exit3 = 0, other = 0;
    int exit0_outside = 0, exit0_x1tap = 0, exit0_own = 0, wrong_outside_map = 0;
    int further = 0, refused = 0, left = 0, left_runs = 0;
};

} // namespace

int main(int argc, char **argv)
{
    /* --quiet: the trials of the quiet stretches instead; --tick: those
     * of a guest's timer ticks */
    bool quiet = false, tick = false;
    std::vector<const char *> pos;
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--quiet") == 0)
            quiet = true;
        else if (std::strcmp(argv[i], "--tick") == 0)
            tick = true;
        else
            pos.push_back(argv[i]);
    const uint32_t first = pos.size() > 0 ? static_cast<uint32_t>(std::strtoul(pos[0], nullptr, 10)) : 1;
    const uint32_t count = pos.size() > 1 ? static_cast<uint32_t>(std::strtoul(pos[1], nullptr, 10)) : 200;
    char dir[] = "/tmp/magno-capture-campaign.XXXXXX";
    char tape_dir[] = "/tmp/magno-capture-campaign-tape.XXXXXX";
    if (!mkdtemp(dir) || !mkdtemp(tape_dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    CampaignTools tools;
    tools.sim = pos.size() > 2 ? pos[2] : MAGNO_SIM_PATH;
    tools.x1tap = X1TAP_PATH;
    tools.dir = dir;
    const std::string tape = std::string(tape_dir) + "/quiet.tap";
    if (quiet) {
        CampaignTools t = tools;
        t.dir = tape_dir;
        if (!campaign_quiet_tape(t, tape)) {
            std::printf("the tape of the quiet trials could not be made\n");
            return 1;
        }
    }
    std::map<std::string, Tally> tally;
    std::map<uint32_t, Tally> by_rate;
    int trials = 0;
    for (uint32_t seed = first; seed < first + count; seed++) {
        std::system((std::string("rm -f '") + dir + "'/*").c_str());
        const CampaignTrial t = quiet  ? campaign_quiet_trial(seed, tape)
                                : tick ? campaign_tick_trial(seed)
                                       : campaign_trial(seed);
        const std::vector<CampaignResult> res = campaign_run(t, tools);
        if (res.empty()) {
            std::printf("seed %u: the clean capture failed (%s)\n", seed, t.describe().c_str());
            continue;
        }
        trials++;
        for (const CampaignResult &r : res) {
            for (Tally *k : {&tally[r.mode], &by_rate[t.rate]}) {
                k->runs++;
                (r.status == 0 ? k->exit0 : r.status == 4 ? k->exit4 : r.status == 3 ? k->exit3 : k->other)++;
                k->exit0_outside += r.exit0_outside;
                k->exit0_x1tap += r.status == 0 && !r.x1tap_within;
                k->exit0_own += r.status == 0 && r.check.errors > 0;
                k->wrong_outside_map += r.wrong_outside_map;
                k->further += r.further;
                k->refused += r.refused;
                k->left += r.left;
                k->left_runs += r.left > 0;
            }
            if (r.exit0_outside || r.wrong_outside_map || r.refused || r.status < 0 ||
                (r.status != 0 && r.status != 3 && r.status != 4))
                std::printf("%-6s status %d: %s%s%s%s; %s\n", r.mode.c_str(), r.status,
                            r.check.errors ? r.check.first.c_str() : "checker: clean",
                            r.x1tap_within ? "" : "; x1tap: ", r.x1tap_within ? "" : r.x1tap_line.c_str(),
                            r.refused ? "; a pass refused" : "", t.describe().c_str());
        }
        std::fflush(stdout);
    }
    std::printf("\n%d trials (seeds %u to %u)\n", trials, first, first + count - 1);
    std::printf("%-7s %5s %6s %6s %6s %6s | %14s %9s %9s | %12s | %7s %7s\n", "", "runs", "exit0", "exit4",
                "exit3", "other", "exit0-outside", "(x1tap)", "(own)", "wrong-outside", "further", "refused");
    for (const auto &e : tally) {
        const Tally &k = e.second;
        std::printf("%-7s %5d %6d %6d %6d %6d | %14d %9d %9d | %12d | %7d %7d\n", e.first.c_str(), k.runs,
                    k.exit0, k.exit4, k.exit3, k.other, k.exit0_outside, k.exit0_x1tap, k.exit0_own,
                    k.wrong_outside_map, k.further, k.refused);
    }
    std::printf("by rate (all three modes):\n");
    for (const auto &e : by_rate) {
        const Tally &k = e.second;
        std::printf("%6u Hz %5d runs: exit 0 %d, 4 %d, 3 %d; exit-0 outside %d, wrong outside map %d, "
                    "further passes %d, refused %d\n",
                    e.first, k.runs, k.exit0, k.exit4, k.exit3, k.exit0_outside, k.wrong_outside_map,
                    k.further, k.refused);
    }
    std::system((std::string("rm -rf '") + dir + "' '" + tape_dir + "'").c_str());
    return 0;
}
