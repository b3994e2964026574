/*
 * Random images written by W -v onto a simulated blank cassette, with
 * random hold-ups of the machine, dropouts, wow and jitter of the
 * recorder's playback: every run that says "written and verified" (exit
 * 0) must have left the image on the cassette. The cassette is saved
 * after the run and judged twice: by x1tap compare --tolerance and by a
 * checker of its own that knows the image's runs and a recording's only
 * freedoms (where it begins, the playback period's rounding, an edge a
 * little late or rounded to the saved rate).
 */
#ifndef MAGNO_TESTS_WRITE_VERIFY_CAMPAIGN_H
#define MAGNO_TESTS_WRITE_VERIFY_CAMPAIGN_H

#include <cstdint>
#include <string>
#include <vector>

namespace campaign
{

/* One image and what befalls its writing, drawn from a seed. */
struct Draw {
    uint32_t rate = 8000;                     /* the image's */
    std::vector<uint32_t> runs;               /* its runs in samples, the first LOW */
    std::vector<std::string> sim;             /* stalls, dropouts, wow, jitter */
    std::vector<std::string> tool;            /* -vN, the verify's rate, -g */
    std::vector<std::string> stalls, reading; /* the same, split for W then V by hand */
    double tape_s = 0;                        /* the blank cassette's length */
};
Draw draw(uint32_t seed);

/* The recording on a saved cassette (an X1EMU image) against the image's
 * runs: "" when every level change of the image is there in order, each
 * where the recording puts it, or why not. */
std::string check_recording(const std::vector<uint32_t> &runs, uint32_t rate, const std::string &saved);

struct Trial {
    uint32_t seed = 0;
    int status = -1;        /* the tool's (by hand: 0 only when W and V both gave 0) */
    int writes = 0;         /* the writes the run made */
    bool tape_good = false; /* the saved cassette holds the image (both judges) */
    std::string judged;     /* what the judges said against it, if anything */
    std::string command;    /* the run, to repeat it by hand */
    std::string ending;     /* the tool's last line (by hand: the last run's) */
};

/* W -v as drawn, by magno-sim at sim, judged with x1tap at x1tap, in the
 * folder dir. With by_hand the same image is written by W and read back by
 * V in a second run (the way before W -v): the stalls hit W's run, the
 * dropouts, wow and jitter V's. */
Trial run(uint32_t seed, const std::string &sim, const std::string &x1tap, const std::string &dir,
          bool by_hand = false);

} // namespace campaign

#endif
