#include "merge.h"

#include <new>

/* Placeholder until the aligned merge lands: the first capture as it is,
 * its lost stretches left. */
MergeStatus signal_merge(const std::vector<MergeInput> &inputs, MergeResult &out) noexcept
{
    try {
        out = MergeResult();
        if (inputs.empty()) {
            out.trouble = "nothing to merge";
            return MERGE_TROUBLE;
        }
        out.signal = inputs[0].signal;
        out.map = inputs[0].map;
        for (const Gap &g : out.map.gaps)
            if (g.cls != GAP_BRIDGED)
                out.left++;
        return out.left ? MERGE_LEFT : MERGE_CLEAN;
    } catch (const std::bad_alloc &) {
        return MERGE_NO_MEMORY;
    }
}
