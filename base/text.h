// Small text helpers that several programs share.
#pragma once

#include <string>

// True when `text` begins with `prefix`.
inline bool starts_with(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}
