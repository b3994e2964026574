/*
 * Checks how console text in UTF-8 reaches the terminal in the codeset of the locale. The tests go
 * from the inside out: first the choice of a conversion by codeset name, then con_convert on
 * single strings and on the tool's own messages, and last con_printf and con_puts with the real
 * stdout caught in a file. The output tests share the console's codeset and the LC_ALL variable,
 * so the fixture puts both back after each of them.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console.h"
#include "messages.h"

namespace
{

TEST(ConsoleCodeset, LocaleNamesChooseTheConversion)
{
    // Case and dashes in a name do not matter, and a Shift-JIS name gives CP932, whose table also
    // has characters that plain SHIFT_JIS cannot map.
    struct Case {
        const char *codeset;
        const char *target; /* nullptr: written unchanged */
        const char *why;
    } cases[] = {
        {"UTF-8", nullptr, "the usual Linux locale"},
        {"utf8", nullptr, "spelt without the dash"},
        {"ANSI_X3.4-1968", nullptr, "the C/POSIX locale"},
        {"ISO-8859-1", nullptr, "a codeset without Japanese"},
        {"SHIFT_JIS", "CP932", "glibc's ja_JP.SJIS"},
        {"SJIS", "CP932", "short name"},
        {"CP932", "CP932", "the code page itself"},
        {"WINDOWS-31J", "CP932", "its IANA name"},
        {"EUC-JP", "EUC-JP", "glibc's ja_JP.eucJP"},
        {"eucJP", "EUC-JP", "lower case, no dash"},
        {"", nullptr, "no codeset reported"},
    };
    for (const Case &c : cases) {
        const char *got = con_target_codeset(c.codeset);
        if (c.target)
            EXPECT_STREQ(got, c.target) << c.codeset << ": " << c.why;
        else
            EXPECT_EQ(got, nullptr) << c.codeset << ": " << c.why;
    }
}

TEST(ConsoleConvert, JapaneseTextBecomesTheLocaleBytes)
{
    struct Case {
        const char *codeset;
        const char *utf8;
        // Some byte strings are split before "1000MHz" or "125us" because a hex escape takes in
        // all hex digits that follow: "\xCD1000" would be read as one number.
        std::string bytes;
        int lost;
        const char *why;
    } cases[] = {
        {"SHIFT_JIS", "周波数は1000MHzですね",
         "\x8E\xFC\x94\x67\x90\x94\x82\xCD"
         "1000MHz\x82\xC5\x82\xB7\x82\xCB",
         0, "kanji, kana and ASCII in one line"},
        {"EUC-JP", "周波数は1000MHzですね",
         "\xBC\xFE\xC7\xC8\xBF\xF4\xA4\xCF"
         "1000MHz\xA4\xC7\xA4\xB9\xA4\xCD",
         0, "the same line in EUC-JP"},
        {"CP932", "ＣＺ８ＲＬ１", "\x82\x62\x82\x79\x82\x57\x82\x71\x82\x6B\x82\x50", 0,
         "full-width letters"},
        {"EUC-JP", "ＣＺ８ＲＬ１", "\xA3\xC3\xA3\xDA\xA3\xB8\xA3\xD2\xA3\xCC\xA3\xB1", 0,
         "full-width letters"},
        {"SJIS", "　～", "\x81\x40\x81\x60", 0, "ideographic space; a tilde plain SHIFT_JIS cannot map"},
        {"CP932", "out_address=0378 , 100%\n", "out_address=0378 , 100%\n", 0, "ASCII stays ASCII"},
        {"CP932", "\xF0\x9F\x98\x80x", "?x", 1, "a character CP932 does not have"},
        {"EUC-JP", "\xE2\x82\xACok", "?ok", 1, "the euro sign is not in EUC-JP"},
        {"CP932", "\x83\x65\x81\x5B\x83\x76.tap", "\x83\x65\x81\x5B\x83\x76.tap", 0,
         "a file name already in Shift-JIS passes unchanged"},
        {"EUC-JP", "－－開始－－", "\xA1\xDD\xA1\xDD\xB3\xAB\xBB\xCF\xA1\xDD\xA1\xDD", 0,
         "the full-width minus of the separator lines is JIS X 0208's minus sign"},
        {"CP932", "－−", "\x81\x7C\x81\x7C", 0, "both minus signs are one character in CP932"},
        {"EUC-JP", "（125us）— magno",
         "\xA1\xCA"
         "125us\xA1\xCB\xA1\xBD magno",
         0, "the dash of the loop-delay line"},
        {"CP932", "—―", "\x81\x5C\x81\x5C", 0, "both dashes"},
        {"EUC-JP", "∥￠￡￢", "\xA1\xC2\xA1\xF1\xA1\xF2\xA2\xCC", 0, "the other full-width forms CP932 uses"},
        {"CP932", "‖¢£¬", "\x81\x61\x81\x91\x81\x92\x81\xCA", 0, "and the plain forms EUC-JP uses"},
        {"UTF-8", "周波数は1000MHzですね", "周波数は1000MHzですね", 0, "UTF-8 console"},
        {"ANSI_X3.4-1968", "ＣＺ８ＲＬ１", "ＣＺ８ＲＬ１", 0, "C locale: unchanged"},
    };
    for (const Case &c : cases) {
        std::string out;
        // The result counts the characters the codeset lacks, each written as one "?"; bytes that
        // are not UTF-8 pass through and count as no loss.
        int lost = con_convert(c.codeset, c.utf8, out);
        EXPECT_EQ(out, c.bytes) << c.codeset << ": " << c.why;
        EXPECT_EQ(lost, c.lost) << c.codeset << ": " << c.why;
    }
}

TEST(ConsoleConvert, EveryTextOfTheToolReachesBothJapaneseConsolesWhole)
{
    /* read from the sources as they are now, so that a message added
     * anywhere in the tool is checked without being listed here */
    const std::vector<SourceMessage> texts =
        source_messages(MAGNO_SOURCE_DIR, {"frontend", "recorder", "platform", "timebase"});
    // Two messages known to be in the sources prove that the scan worked; with an empty list the
    // loop would check nothing and pass.
    bool separator = false, delay = false;
    for (const SourceMessage &m : texts) {
        separator |= m.text.find("サンプリング開始") != std::string::npos;
        delay |= m.text.find("ループの遅れ") != std::string::npos;
        for (const char *codeset : {"CP932", "EUC-JP"}) {
            std::string out;
            EXPECT_EQ(con_convert(codeset, m.text.c_str(), out), 0)
                << codeset << " loses characters of \"" << m.text << "\" (" << m.file << ":" << m.line << ")";
        }
    }
    EXPECT_TRUE(separator && delay) << "the sources were not read: " << texts.size() << " texts";
}

/* stdout redirected into a file for the test's duration. */
class ConsoleOutput : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char *lc = std::getenv("LC_ALL");
        had_lc_all = lc != nullptr;
        // Copied, because a later setenv may invalidate the pointer from getenv.
        if (lc)
            old_lc_all = lc;
        // Text still buffered belongs to the real stdout and would otherwise end up in the file.
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        char name[] = "/tmp/magno_console_XXXXXX";
        file = mkstemp(name);
        ASSERT_GE(file, 0);
        // The open descriptor keeps the file alive, so nothing is left in /tmp even if the test
        // crashes.
        unlink(name);
        dup2(file, STDOUT_FILENO);
    }
    void TearDown() override
    {
        // The reverse of SetUp: what the test left in the buffer must go to the file before
        // descriptor 1 is the real stdout again.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(file);
        if (had_lc_all)
            setenv("LC_ALL", old_lc_all.c_str(), 1);
        else
            unsetenv("LC_ALL");
        // Drops a codeset forced by the test; LC_ALL has to be restored first, since the console
        // now goes by the locale again.
        con_reset(nullptr);
    }
    std::string written()
    {
        con_flush();
        std::string s;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        // stdout and file share one file position, which stands at the end after writing. pread
        // uses its own offset, so it reads from the start and leaves the place of the next write
        // alone.
        while ((n = pread(file, buf, sizeof buf, at)) > 0) {
            s.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return s;
    }
    int saved = -1, file = -1;
    // Tells an unset LC_ALL from an empty one, which old_lc_all alone could not.
    bool had_lc_all = false;
    std::string old_lc_all;
};

TEST_F(ConsoleOutput, CLocalePassesUtf8Unchanged)
{
    setenv("LC_ALL", "C", 1);
    con_reset(nullptr);
    con_printf("周波数は%4dMHzですね\n", 1000);
    con_puts("ＣＺ８ＲＬ１　Ｉ／Ｆ 100%\n");
    EXPECT_EQ(written(), "周波数は1000MHzですね\nＣＺ８ＲＬ１　Ｉ／Ｆ 100%\n");
}

TEST_F(ConsoleOutput, LegacyCodesetConvertsPrintfAndPuts)
{
    // A name given here overrides the locale; the text passed through %s must be converted as well
    // as the format.
    con_reset("EUC-JP");
    con_printf("%s=%d\n", "ＣＺ", 7);
    con_puts("ＣＺ%\n"); /* no format: the percent sign is text */
    EXPECT_EQ(written(), "\xA3\xC3\xA3\xDA=7\n\xA3\xC3\xA3\xDA%\n");
}

TEST_F(ConsoleOutput, LongFormattedTextIsConvertedWhole)
{
    con_reset("CP932");
    std::string text, want;
    for (int i = 0; i < 300; i++) { /* 1800 bytes of UTF-8, past any small buffer */
        text += "ＣＺ";
        want += "\x82\x62\x82\x79";
    }
    // The 1800 bytes become 1200 in CP932; the bar at the end shows that the tail was not cut off.
    con_printf("%s|\n", text.c_str());
    EXPECT_EQ(written(), want + "|\n");
}

} // namespace
