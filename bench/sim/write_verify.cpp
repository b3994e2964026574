/*
 * W -v's promise over many seeds: random images written onto a simulated
 * cassette with random hold-ups and imperfect playback (the campaign of
 * tests/tool/write_verify_campaign_test, which keeps a few seeds). Prints
 * how the runs ended, the writes they took, and every run that said
 * "written and verified" over a cassette that does not hold the image.
 *
 *   bench_write_verify [SEEDS [FIRST]] [--by-hand] [--sim PATH] [--list] [--dir DIR]
 *
 * --by-hand writes with W and reads back with V in a second run, the way
 * before W -v (with --sim, another build's magno-sim); --list prints each
 * run, its status and its last line; --dir runs in DIR and leaves the last
 * run's image and cassette there (img.tap, saved.tap).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "temp_dir.h"
#include "write_verify_campaign.h"

int main(int argc, char **argv)
{
    uint32_t seeds = 200, first = 1;
    bool by_hand = false, list = false;
    std::string dir;
    std::string sim = MAGNO_SIM_PATH;
    int pos = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--by-hand") == 0)
            by_hand = true;
        else if (std::strcmp(argv[i], "--list") == 0)
            list = true;
        else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc)
            sim = argv[++i];
        else if (pos == 0 && ++pos)
            seeds = uint32_t(std::strtoul(argv[i], nullptr, 10));
        else if (pos == 1 && ++pos)
            first = uint32_t(std::strtoul(argv[i], nullptr, 10));
        else {
            std::fprintf(
                stderr,
                "usage: bench_write_verify [SEEDS [FIRST]] [--by-hand] [--sim PATH] [--list] [--dir DIR]\n");
            return 2;
        }
    }
    testkit::TempDir d;
    if (dir.empty())
        dir = d.path();
    std::map<int, int> statuses;
    std::map<int, int> writes_of_verified;
    int verified = 0, verified_good = 0, false_success = 0, good_refused = 0;
    for (uint32_t seed = first; seed < first + seeds; seed++) {
        campaign::Trial t = campaign::run(seed, sim, X1TAP_PATH, dir, by_hand);
        statuses[t.status]++;
        if (list)
            std::printf("seed %u: exit %d, %d writes, cassette %s: %s  %s", seed, t.status, t.writes,
                        t.tape_good ? "good" : "bad", t.command.c_str(), t.ending.c_str());
        if (t.status == 0) {
            verified++;
            writes_of_verified[t.writes]++;
            if (t.tape_good) {
                verified_good++;
            } else {
                false_success++;
                std::printf("FALSE SUCCESS seed %u: %s\n  %s\n", seed, t.judged.c_str(), t.command.c_str());
            }
        } else if (t.tape_good) {
            good_refused++;
        }
    }
    std::printf("%s, %s: %u seeds from %u\n", by_hand ? "W then V by hand" : "W -v", sim.c_str(), seeds,
                first);
    for (auto [st, n] : statuses)
        std::printf("  exit %d: %d\n", st, n);
    std::printf("  said verified: %d, the cassette the image: %d, not the image: %d\n", verified,
                verified_good, false_success);
    for (auto [w, n] : writes_of_verified)
        std::printf("  verified on write %d: %d\n", w, n);
    std::printf("  not said verified although the cassette holds the image: %d\n", good_refused);
    return false_success ? 1 : 0;
}
