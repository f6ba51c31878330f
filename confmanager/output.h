// Every line the program prints goes to standard output with one write(2),
// so nothing is ever left in a buffer whatever ends the process.
#pragma once

#include <cstddef>

// write_all to standard output.
bool write_out(const char* text, size_t len);
// Prints `text` followed by a newline, as one write.
void print_line(const char* text);
// Prints a formatted text (which carries its own newline) as one write.
void print_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
