/*
 * Decides whether output is coloured, wraps text in escape sequences and breaks it into lines by
 * the width a person sees. The parts fit together: the measuring skips the sequences that painting
 * adds, so text may be painted before it is wrapped, and a terminal width of 0 makes the wrapping
 * return its input.
 */
#include "base/terminal_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

bool parse_colour_mode(const std::string& text, EColourMode& mode)
{
    if (text == "auto")
        mode = EColourMode::Auto;
    else if (text == "always")
        mode = EColourMode::Always;
    else if (text == "never")
        mode = EColourMode::Never;
    else
        return false;
    return true;
}

bool colour_wanted(EColourMode mode, int fd)
{
    if (mode != EColourMode::Auto)
        return mode == EColourMode::Always;
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // An unset TERM does not rule colour out; only the value "dumb" does.
    return isatty(fd) == 1 && (noColour == nullptr || noColour[0] == '\0') &&
           (term == nullptr || std::strcmp(term, "dumb") != 0);
}

std::string paint(const std::string& text, ETone tone, bool fColour)
{
    const char* code = nullptr;
    switch (tone) {
    case ETone::Plain:
        break;
    case ETone::Good:
        code = "32";
        break;
    case ETone::Warning:
        code = "33";
        break;
    case ETone::Bad:
        code = "31";
        break;
    case ETone::Strong:
        code = "1";
        break;
    case ETone::Faint:
        code = "2";
        break;
    }
    // Empty text gets no sequences either, so it stays empty for callers that test or join it.
    if (!fColour || code == nullptr || text.empty())
        return text;
    return std::string("\033[") + code + "m" + text + "\033[0m";
}

size_t terminal_columns(int fd)
{
    winsize size{};
    if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

size_t visible_width(const std::string& text)
{
    size_t nWidth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            // A control sequence: parameters up to its final letter.
            i += 2;
            // Stops on the final letter, which the loop's own ++i then passes. "\033[32mok\033[0m"
            // therefore measures 2.
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~'))
                ++i;
            continue;
        }
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3
        // A9 make one column.
        if ((c & 0xC0) != 0x80)
            ++nWidth;
    }
    return nWidth;
}

std::string wrap_text(const std::string& text, size_t nWidth, size_t nIndent)
{
    if (nWidth == 0)
        return text;
    std::string out;
    size_t nLineStart = 0;
    for (;;) {
        // Without a further line break find gives npos, and min turns that into the end of the
        // text, which also ends the outer loop below.
        size_t nLineEnd = std::min(text.find('\n', nLineStart), text.size());
        std::string current;
        bool fWordOnLine = false;
        for (size_t at = nLineStart; at < nLineEnd;) {
            size_t nWord = text.find_first_not_of(' ', at);
            if (nWord == std::string::npos || nWord >= nLineEnd)
                break;
            size_t nEnd = std::min(text.find(' ', nWord), nLineEnd);
            std::string blanks = text.substr(at, nWord - at);
            std::string word = text.substr(nWord, nEnd - nWord);
            // The first word of a line is placed whatever its width; otherwise a word wider than
            // nWidth would be moved to a new line for no gain. With nWidth 10 and nIndent 2,
            // "alpha beta gamma" fills 10 columns with its first two words, and "gamma" would need
            // 16, so it starts the next line after two blanks.
            if (fWordOnLine &&
                visible_width(current) + blanks.size() + visible_width(word) > nWidth) {
                out += current + "\n";
                current = std::string(nIndent, ' ');
                blanks.clear();
            }
            current += blanks + word;
            fWordOnLine = true;
            at = nEnd;
        }
        out += current;
        if (nLineEnd == text.size())
            break;
        out += "\n";
        nLineStart = nLineEnd + 1;
    }
    return out;
}
