/*
 * The console layer shared by both backends. The tool's texts are UTF-8
 * in the source; on a terminal whose locale uses a Japanese legacy
 * codeset they must leave as that codeset's bytes, or the user sees
 * garbage. The conversion below is kept apart from stdout so that it can
 * be checked byte for byte.
 */
#ifndef MAGNO_CONSOLE_H
#define MAGNO_CONSOLE_H

#include <string>

#include "platform_api.h"

/* The iconv name of the codeset text must be converted to for a locale
 * codeset as nl_langinfo(CODESET) reports it: "CP932" for the Shift-JIS
 * family (CP932 has every character the tool prints, plain SHIFT_JIS
 * lacks some), "EUC-JP" for EUC-JP, or nullptr when UTF-8 text is written
 * as it is (UTF-8, C/POSIX and every other codeset). */
const char *con_target_codeset(const char *codeset);

/* UTF-8 text as the console of a locale with this codeset needs it.
 * Returns 0 when every character arrived, the number of characters the
 * codeset cannot show (each written as '?') otherwise, and -1 when the
 * system cannot convert to that codeset at all (out is then the text
 * unchanged). Bytes that are not UTF-8 (a file name in the locale's own
 * codeset, say) are passed on unchanged. */
int con_convert(const char *codeset, const char *utf8, std::string &out);

/* Forget what was learnt about the console. With a codeset the console
 * behaves as under a locale of that codeset; with nullptr the locale is
 * read again (setlocale(LC_CTYPE, "")) before the next output. */
void con_reset(const char *codeset);

#endif
