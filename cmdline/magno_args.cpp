/*
 * Tells options from file names by the leading character and any later slash.
 */
#include "magno_args.h"

#include <cstring>

int magno_arg_is_option(const char *arg)
{
    if (arg[0] == '-')
        return 1;
    return arg[0] == '/' && std::strchr(arg + 1, '/') == nullptr;
}
