// Text for a person at a terminal. Colour by the conventions of
// command-line tools: only on a terminal, never with NO_COLOR set (to
// anything but "") nor on a terminal that says it is dumb, unless the
// person asks for it (--color=always). A pipe, a file or a journal gets the
// same bytes with colour or without. And lines wrapped to the terminal's
// width, which the colour's escape sequences do not count in.
#pragma once

#include <cstddef>
#include <string>

enum class EColourMode { Auto, Always, Never };

// "auto", "always", "never"; false for anything else.
bool parse_colour_mode(const std::string& text, EColourMode& mode);

// Whether output to descriptor `fd` is coloured under `mode`: Auto means
// `fd` is a terminal, NO_COLOR is unset or empty and TERM is not "dumb".
bool colour_wanted(EColourMode mode, int fd);

// What a piece of text says, and so its colour.
enum class ETone {
    Plain,
    Good,    // green: whole, ok
    Warning, // yellow: skipped, a warning
    Bad,     // red: failed, lost
    Strong,  // bold: a name, a total
    Faint,   // dim: a detail
};

// `text` in the colour of `tone` (the SGR sequence before it, the reset
// after it) when `fColour`; else `text` as it is.
std::string paint(const std::string& text, ETone tone, bool fColour);

// The columns of the terminal that `fd` is; 0 when it is none, or does not
// say.
size_t terminal_columns(int fd);

// The columns `text` takes on a terminal: its characters (a UTF-8 sequence
// counts once), without the escape sequences of paint().
size_t visible_width(const std::string& text);

// `text` broken at blanks into lines of at most `nWidth` visible columns (a
// longer word stands alone), each continuation indented by `nIndent`; the
// line breaks and the blanks of `text` are kept. `nWidth` 0: as it is.
std::string wrap_text(const std::string& text, size_t nWidth, size_t nIndent);
