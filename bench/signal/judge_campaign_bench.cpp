/*
 * The judge's campaign at scale (tests/common/judge_campaign.h): the
 * comparison through a tape on as many trials as asked, each a tape
 * written here with or without one edit, captured under a guest's timer
 * tick. Counts the false "within tolerance" (an edit outside every
 * stretch not reported) and the false differences (a copy without an
 * edit called different), by edit, reference and rate, and lists each.
 *   bench_judge_campaign [TRIALS [FIRST_SEED]]   (default 2000 from 1)
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "judge_campaign.h"

int main(int argc, char **argv)
{
    const unsigned trials = argc > 1 ? unsigned(std::atoi(argv[1])) : 2000;
    const unsigned first = argc > 2 ? unsigned(std::atoi(argv[2])) : 1;
    struct Count {
        unsigned trials = 0, within = 0, difference = 0;
    };
    std::map<std::string, Count> by;
    Count all, beside;
    for (unsigned n = 0; n < trials; n++) {
        const judge::Trial t = judge::make_trial(first + n);
        TapeComparison c;
        const judge::Verdict v = judge::run_trial(t, c);
        if (v != judge::right) {
            std::printf("%s: %s\n", t.what.c_str(), judge::verdict_names[v]);
            if (t.edit != judge::unedited)
                std::printf("  edit at %.6f s of the reference\n", t.edit_at);
            for (const TapeDifference &d : c.first)
                std::printf("  difference %d at %.6f s of the reference, %.6f of the copy\n", int(d.kind),
                            double(d.ref_ns) * 1e-9, double(d.other_ns) * 1e-9);
        }
        char key[64];
        std::snprintf(key, sizeof key, "%-9s %-6s %6u Hz", judge::edit_names[t.edit],
                      judge::ref_names[t.ref_kind], t.rate);
        for (Count *k : {&by[key], &all, t.beside ? &beside : nullptr}) {
            if (!k)
                continue;
            k->trials++;
            k->within += v == judge::false_within;
            k->difference += v == judge::false_difference;
        }
    }
    std::printf("\n%-28s %7s %8s %8s\n", "", "trials", "f.within", "f.diff");
    for (const auto &e : by)
        std::printf("%-28s %7u %8u %8u\n", e.first.c_str(), e.second.trials, e.second.within,
                    e.second.difference);
    std::printf("\nall: %u trials, false within tolerance %u (goal 0), false differences %u (goal 0)\n",
                all.trials, all.within, all.difference);
    std::printf("edits beside a stretch: %u, false within tolerance %u\n", beside.trials, beside.within);
    return 0;
}
