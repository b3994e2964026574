#ifndef MAGNO_TESTS_CON_CAPTURE_H
#define MAGNO_TESTS_CON_CAPTURE_H

#include <string>

/* What the console functions were given since it was last cleared. */
extern std::string con_text;

#endif
