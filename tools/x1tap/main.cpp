/*
 * x1tap: companion tool for tape images of the X1 cassette signal.
 */
#include <iostream>

#include "cli.h"
#include "outfile.h"

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    /* Ctrl-C during a long conversion leaves no temporary file behind */
    out_remove_on_signals();
    int status = x1tap_main(argc, argv, std::cout, std::cerr);
    std::cout.flush();
    return std::cout.good() ? status : 1;
}
