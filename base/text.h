// Small text helpers that several programs share.
#pragma once

#include <cstring>
#include <string>

// True when `text` begins with `prefix`.
inline bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}
