/*
 * magno(1) lists every message of the tool under MESSAGES. The messages
 * are the console texts of the tool's sources; each fixed piece of each
 * (the text between its printf conversions) must be found in the page, so
 * that a message added or reworded without its entry fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "messages.h"

namespace
{

/* Text as the page shows it, without white space: roff's font changes,
 * break points and escaped hyphens undone, and lines joined (Japanese has
 * no spaces, so a roff line break must not count). */
std::string bare(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            char e = s[i + 1];
            if (e == 'f' && i + 2 < s.size() && std::strchr("BIRP", s[i + 2])) {
                i += 2;
                continue;
            }
            if (e == ':' || e == '&') {
                i++;
                continue;
            }
            if (e == '-') {
                out += '-';
                i++;
                continue;
            }
        }
        if (c != ' ' && c != '\t' && c != '\n')
            out += c;
    }
    return out;
}

bool beyond_ascii(const std::string &s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

/* The fixed pieces of a printf format (or of a plain text) as the page
 * shows them: split at every conversion, "%%" kept as the "%" it prints;
 * the first is empty when the format begins with a conversion. */
std::vector<std::string> all_pieces(const std::string &format)
{
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%') {
            pieces.back() += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            pieces.back() += '%';
            i++;
            continue;
        }
        i++;
        while (i < format.size() && std::strchr("-+ #0123456789.*hlLzjt", format[i]))
            i++;
        pieces.emplace_back();
    }
    for (std::string &p : pieces)
        p = bare(p);
    return pieces;
}

/* The pieces that say something of the message: those beyond ASCII (" , "
 * or "h(" alone do not). */
std::vector<std::string> fixed_pieces(const std::string &format)
{
    std::vector<std::string> kept;
    for (const std::string &p : all_pieces(format))
        if (beyond_ascii(p))
            kept.push_back(p);
    return kept;
}

/* Whether an entry's tag shows the format: every piece, ASCII ones too,
 * (all_pieces of the format) in order, the first at the start; a word in
 * italics in between stands for each conversion. */
bool tag_shows(const std::string &tag, const std::vector<std::string> &pieces)
{
    if (tag.compare(0, pieces[0].size(), pieces[0]) != 0)
        return false;
    size_t at = pieces[0].size();
    for (size_t i = 1; i < pieces.size(); i++) {
        size_t found = tag.find(pieces[i], at);
        if (found == std::string::npos)
            return false;
        at = found + pieces[i].size();
    }
    return true;
}

/* The tags of the entries (the line after each .TP or .TQ), bare. */
std::vector<std::string> entry_tags(const std::string &section)
{
    std::vector<std::string> tags;
    std::istringstream in(section);
    std::string line;
    bool next = false;
    while (std::getline(in, line)) {
        if (next) {
            std::string t = line;
            for (const char *macro : {".B ", ".BI ", ".BR "})
                if (t.compare(0, std::strlen(macro), macro) == 0)
                    t = t.substr(std::strlen(macro));
            if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
                t = t.substr(1, t.size() - 2);
            tags.push_back(bare(t));
        }
        next = line == ".TP" || line == ".TQ";
    }
    return tags;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SourceMessages, FoundAsTheProgramHoldsThem)
{
    struct Case {
        const char *why;
        const char *source;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"a printf format, its escape decoded",
         "con_printf(\"周波数は%4dMHzですね\\n\", f);",
         {"周波数は%4dMHzですね\n"}},
        {"pieces side by side, across lines, are one text",
         "s = \"警告:\"\n   \" ロック\" \"(mlockall)\";",
         {"警告: ロック(mlockall)"}},
        {"two calls are two texts", "a(\"一\"); b(\"二\");", {"一", "二"}},
        {"ASCII texts are no console Japanese", "con_puts(\"type     :X1EMU\\n\");", {}},
        {"comments are not printed", "// \"注\"\n/* \"<device>を<what>\" */ f(\"本文\");", {"本文"}},
        {"a quote in a character constant opens no text", "c == '\"' ? \"甲\" : \"乙\"", {"甲", "乙"}},
        {"a digit separator is no character constant", "n = 1'000; s = \"千\";", {"千"}},
        {"#include names are no texts", "#include \"x.h\"\nf(\"字\");", {"字"}},
        {"an escaped quote stays in the text", "f(\"'\\\"%s\\\"'が\");", {"'\"%s\"'が"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        for (const SourceMessage &m : messages_of_text("t.cpp", c.source))
            got.push_back(m.text);
        EXPECT_EQ(got, c.texts) << c.why;
    }
    std::vector<SourceMessage> lines = messages_of_text("t.cpp", "\n\nf(\n\"一\"\n\"二\");\ng(\"三\");");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, 4) << "a joined text is placed at its first piece";
    EXPECT_EQ(lines[1].line, 6);
}

TEST(SourceMessages, PiecesBetweenConversions)
{
    EXPECT_EQ(fixed_pieces("ループの遅れ:%uus（サンプル周期%uus）\n"),
              (std::vector<std::string>{"ループの遅れ:", "us（サンプル周期", "us）"}));
    EXPECT_EQ(fixed_pieces("照合結果: 一致 エッジ%d 速度%+.1f%% 最大ずれ%.0f%%\n"),
              (std::vector<std::string>{"照合結果:一致エッジ", "速度", "%最大ずれ"}));
    EXPECT_EQ(fixed_pieces("CZ8RL1送受信エラーです code=%d , %s\n"),
              (std::vector<std::string>{"CZ8RL1送受信エラーですcode="}));

    /* an entry shows a format only with its ASCII pieces too, in order */
    std::vector<std::string> played = all_pieces("書き込み済み:%02d:%02d / %02d:%02d\n");
    EXPECT_TRUE(tag_shows("書き込み済み:MM:SS/MM:SS", played));
    EXPECT_FALSE(tag_shows("書き込み済み:MmSSs/MmSSs", played)) << "the old form of the line";
    EXPECT_FALSE(tag_shows("注:書き込み済み:MM:SS/MM:SS", played)) << "the text must begin the entry";
}

TEST(ManualPage, Magno1ExplainsEveryMessageOfTheTool)
{
    std::string page = read_file(MAGNO_SOURCE_DIR "/man/magno.1");
    size_t at = page.find("\n.SH MESSAGES\n");
    ASSERT_NE(at, std::string::npos) << "magno.1 has no MESSAGES section";
    size_t end = page.find("\n.SH ", at + 1);
    std::string roff = page.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string section = bare(roff);
    std::vector<std::string> tags = entry_tags(roff);

    std::vector<SourceMessage> messages =
        source_messages(MAGNO_SOURCE_DIR, {"frontend", "recorder", "platform", "timebase"});
    ASSERT_GT(messages.size(), 50u) << "the sources' messages were not found";
    std::string missing;
    for (const SourceMessage &m : messages) {
        std::string where = "  " + m.file + ":" + std::to_string(m.line) + ": ";
        /* a format is one entry of its own, whole; a plain text may be a
         * piece of a longer line, or a word inside an entry */
        std::vector<std::string> pieces = all_pieces(m.text);
        if (pieces.size() > 1) {
            bool shown = false;
            for (const std::string &t : tags)
                shown = shown || tag_shows(t, pieces);
            if (!shown)
                missing += where + bare(m.text) + "\n";
            continue;
        }
        for (const std::string &piece : fixed_pieces(m.text))
            if (section.find(piece) == std::string::npos)
                missing += where + piece + "\n";
    }
    EXPECT_EQ(missing, "") << "magno.1's MESSAGES has no entry with these texts:\n" << missing;
}

} // namespace
