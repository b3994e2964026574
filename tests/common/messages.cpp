/*
 * Collects the string literals of C++ sources that hold bytes beyond ASCII. A hand-written scanner
 * passes over comments, preprocessor lines and character constants, decodes literals with
 * read_literal(), and joins neighbouring ones into one message placed at the line of the first.
 * source_messages() feeds it the .cpp and .h files below the given directories, in sorted order.
 * The line count is carried along by hand, so any branch that consumes a newline has to add to it.
 */
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

bool beyond_ascii(const std::string &s)
{
    // The cast matters where char is signed: such bytes would be negative there and never compare
    // as 0x80 or more.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The literal whose opening quote is at src[i]: its bytes appended to
 * `out`, and the index just past its closing quote returned. */
size_t read_literal(const std::string &src, size_t i, std::string &out, int &line)
{
    i++;
    while (i < src.size() && src[i] != '"') {
        char c = src[i++];
        if (c == '\n')
            line++;
        // Ordinary bytes are copied as they are, and so is a backslash that is the last byte of
        // the text.
        if (c != '\\' || i >= src.size()) {
            out += c;
            continue;
        }
        char e = src[i++];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '0':
            out += '\0';
            break;
        case 'x': {
            int v = 0;
            // Takes as many hex digits as follow, as C++ does. \xE3 gives 14 * 16 + 3 = 227, a
            // single byte that counts as beyond ASCII.
            while (i < src.size() && hex_digit(src[i]) >= 0)
                v = v * 16 + hex_digit(src[i++]);
            out += static_cast<char>(v);
            break;
        }
        case '\n':
            line++; /* a continued line */
            break;
        default:
            out += e; /* \\ \" \' \? */
            break;
        }
    }
    // For a literal that is never closed this is one past the size of the text, which ends the
    // caller's loop.
    return i + 1;
}

} // namespace

std::vector<SourceMessage> messages_of_text(const std::string &file, const std::string &src)
{
    std::vector<SourceMessage> found;
    std::string text;
    int text_line = 0;
    bool open = false; /* a literal was read and nothing but space and comments since */
    int line = 1;
    bool line_start = true;
    // Ends the current run of literals and reports it only if some byte is beyond ASCII. The text
    // is cleared either way, so the next run starts empty.
    auto close = [&]() {
        if (open && beyond_ascii(text))
            found.push_back({file, text_line, text});
        open = false;
        text.clear();
    };
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (c == '\n') {
            line++;
            line_start = true;
            i++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
            continue;
        }
        if (src.compare(i, 2, "//") == 0) {
            // Stops on the newline itself, leaving it for the main loop to count. When there is
            // none, the close() after the loop still reports an open run.
            i = src.find('\n', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        if (src.compare(i, 2, "/*") == 0) {
            size_t end = src.find("*/", i + 2);
            end = end == std::string::npos ? src.size() : end + 2;
            line += static_cast<int>(
                std::count(src.begin() + static_cast<long>(i), src.begin() + static_cast<long>(end), '\n'));
            i = end;
            continue;
        }
        // line_start holds only while nothing but blanks and comments has come on the line. Like
        // those, a directive does not end a run of literals.
        if (c == '#' && line_start) {
            /* #include "x.h" and the like: to the end of the (continued) line */
            while (i < src.size() && src[i] != '\n') {
                if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '\n') {
                    line++;
                    i++;
                }
                i++;
            }
            continue;
        }
        line_start = false;
        if (c == '"') {
            if (!open) {
                open = true;
                text_line = line;
            }
            i = read_literal(src, i, text, line);
            continue;
        }
        // Any other character ends the run, so the comma between two arguments keeps their
        // literals apart.
        close();
        // Taken as an opening quote, a digit separator would swallow the source up to the next
        // single quote.
        if (c == '\'' && i > 0 && std::isalnum(static_cast<unsigned char>(src[i - 1]))) {
            i++; /* a digit separator: 1'000 */
            continue;
        }
        if (c == '\'') {
            /* a character constant, '"' and '\'' included */
            i++;
            while (i < src.size() && src[i] != '\'') {
                // Steps over the escaped character, so that an escaped quote does not end the
                // constant.
                if (src[i] == '\\')
                    i++;
                i++;
            }
            i++;
            continue;
        }
        i++;
    }
    close();
    return found;
}

std::vector<SourceMessage> source_messages(const std::string &root, const std::vector<std::string> &dirs)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const std::string &dir : dirs) {
        // Throws when a directory does not exist.
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(fs::path(root) / dir)) {
            std::string ext = e.path().extension().string();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
                files.push_back(fs::relative(e.path(), root).generic_string());
        }
    }
    // Directory iteration has no fixed order; sorting makes the result the same from run to run.
    std::sort(files.begin(), files.end());
    std::vector<SourceMessage> all;
    for (const std::string &f : files) {
        std::ifstream in(fs::path(root) / f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<SourceMessage> m = messages_of_text(f, ss.str());
        all.insert(all.end(), m.begin(), m.end());
    }
    return all;
}
