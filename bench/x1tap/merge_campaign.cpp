/*
 * The merge campaign over many seeds: each trial captures the simulated
 * demo cassette clean and held up (see tests/common/merge_campaign.h),
 * merges two and three captures, runs R -g3, and judges each result
 * against the clean capture; then merges the first with a capture of
 * another tape, where only a refusal is right. Prints the counts and every failure; never
 * fails. Usage: bench_merge_campaign [FIRST_SEED [COUNT [FOLDER]]]; the
 * environment's MAGNO_SIM and X1TAP name other builds of the two tools
 * (an earlier one, for a figure before a change).
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <unistd.h>

#include "merge_campaign.h"

int main(int argc, char **argv)
{
    const unsigned first = argc > 1 ? unsigned(std::atoi(argv[1])) : 1;
    const unsigned count = argc > 2 ? unsigned(std::atoi(argv[2])) : 100;
    std::string dir = argc > 3 ? argv[3] : "";
    if (dir.empty()) {
        char tmpl[] = "/tmp/merge_campaign-XXXXXX";
        if (!mkdtemp(tmpl))
            return 1;
        dir = tmpl;
    }
    const char *sim = std::getenv("MAGNO_SIM"), *x1tap = std::getenv("X1TAP");
    CampaignTools tools{sim ? sim : MAGNO_SIM_PATH, x1tap ? x1tap : X1TAP_PATH, dir};
    struct Count {
        unsigned runs = 0, exit0 = 0, exit1 = 0, refused = 0, zero_left_wrong = 0, wrong_outside = 0;
    };
    std::map<std::string, Count> by_what;
    std::map<uint32_t, Count> by_rate;
    unsigned skipped = 0, other_runs = 0, other_refused = 0, other_wrong = 0;
    for (unsigned seed = first; seed < first + count; seed++) {
        TrialResult t = campaign_trial(tools, seed, true, true, true);
        if (t.skipped) {
            skipped++;
            std::printf("seed %u skipped: %s\n", seed, t.why_skipped.c_str());
            continue;
        }
        for (const MergeVerdict &v : t.merges) {
            if (!v.different)
                for (Count *c : {&by_what[v.what], &by_rate[t.rate]}) {
                    c->runs++;
                    c->exit0 += v.status == 0;
                    c->exit1 += v.status == 1 || v.status == 4;
                    c->refused += v.refused;
                    c->zero_left_wrong += v.zero_left_wrong;
                    c->wrong_outside += v.wrong_outside > 0;
                }
            if (v.different) {
                /* another tape: a refusal is right */
                other_runs++;
                other_refused += v.refused;
                other_wrong += !v.refused && (v.zero_left_wrong || v.wrong_outside);
                if (!v.refused)
                    std::printf("seed %u %s (%s): exit %d, another tape taken for this one%s: %s\n", seed,
                                v.what.c_str(), t.options.c_str(), v.status,
                                v.zero_left_wrong || v.wrong_outside ? " (wrong against the truth)" : "",
                                v.detail.c_str());
                continue;
            }
            if (v.refused || v.zero_left_wrong || v.wrong_outside)
                std::printf("seed %u %s (%s): exit %d%s%s%s: %s\n", seed, v.what.c_str(), t.options.c_str(),
                            v.status, v.refused ? " refused" : "", v.zero_left_wrong ? " 0-left-wrong" : "",
                            v.wrong_outside ? " wrong-outside-map" : "", v.detail.c_str());
        }
        std::fflush(stdout);
    }
    std::printf("\n%-14s %6s %6s %6s %8s %12s %14s\n", "", "runs", "exit0", "left", "refused", "0-left-wrong",
                "wrong-outside");
    for (const auto &kv : by_what)
        std::printf("%-14s %6u %6u %6u %8u %12u %14u\n", kv.first.c_str(), kv.second.runs, kv.second.exit0,
                    kv.second.exit1, kv.second.refused, kv.second.zero_left_wrong, kv.second.wrong_outside);
    for (const auto &kv : by_rate)
        std::printf("%-14s %6u %6u %6u %8u %12u %14u\n", (std::to_string(kv.first) + " Hz").c_str(),
                    kv.second.runs, kv.second.exit0, kv.second.exit1, kv.second.refused,
                    kv.second.zero_left_wrong, kv.second.wrong_outside);
    std::printf("another tape (merge a other): %u merges, %u refused (right), %u taken for one tape (%u of "
                "them wrong against the truth)\n",
                other_runs, other_refused, other_runs - other_refused, other_wrong);
    std::printf("trials %u, skipped %u, folder %s\n", count, skipped, dir.c_str());
    return 0;
}
