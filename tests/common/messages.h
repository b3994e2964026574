/*
 * The console texts of the sources: every string literal that holds a
 * byte beyond ASCII, which in this tool means Japanese meant for the
 * console. Tests use them to check that each text converts to the
 * console's character sets and that the manual explains each.
 */
#ifndef MAGNO_TEST_MESSAGES_H
#define MAGNO_TEST_MESSAGES_H

#include <string>
#include <vector>

struct SourceMessage {
    std::string file; /* as given, e.g. "frontend/magno_read.cpp" */
    int line;         /* of the literal's first piece */
    std::string text; /* the bytes the program holds: escapes decoded */
};

/* The literals of one source text with a byte beyond ASCII. Comments,
 * character constants and preprocessor lines are skipped; literals
 * written side by side ("a" "b", across lines) are one text. */
std::vector<SourceMessage> messages_of_text(const std::string &file, const std::string &source);

/* The same for every .cpp and .h below each of `dirs` (relative to
 * `root`), in file-name order. */
std::vector<SourceMessage> source_messages(const std::string &root, const std::vector<std::string> &dirs);

#endif
