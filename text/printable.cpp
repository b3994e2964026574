/*
 * Both forms replace control bytes one for one, so a name keeps its length unless the buffer cuts
 * it.
 */
#include "printable.h"

namespace
{

char shown(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F ? '?' : c;
}

} // namespace

std::string printable_name(const std::string &name)
{
    std::string s = name;
    for (char &c : s)
        c = shown(c);
    return s;
}

const char *printable_cstr(const char *name, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    size_t i = 0;
    // A null name gives an empty string; size 4 keeps three bytes.
    for (; name && name[i] && i + 1 < size; i++)
        buf[i] = shown(name[i]);
    buf[i] = '\0';
    return buf;
}
