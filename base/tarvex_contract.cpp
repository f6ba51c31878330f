/*
 * Sorts output lines by their prefix and checks the form of a server address in one pass, without
 * resolving it.
 */
#include "base/tarvex_contract.h"

#include <cstring>

#include "base/text.h"

bool is_routine_line(const std::string& line)
{
    static const char* const sRoutine[] = {
        Line_KelmoIp,   Line_Password,    Line_ReadFile,  Line_WriteFile,
        Line_KelmoPort, Line_Connecting,  Line_Connected, Line_BinaryMode,
        Line_CfgSize,   Line_HandleStart, Listing_Prefix,
    };
    for (const char* prefix : sRoutine)
        if (starts_with(line, prefix))
            return true;
    return false;
}

bool is_tarvex_address(const char* s)
{
    if (std::strcmp(s, "localhost") == 0)
        return true;
    size_t len = std::strlen(s);
    if (len < 7 || len > 15)
        return false;
    int nDots = 0;
    int nPartLen = 0;
    unsigned nPart = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            nPart = nPart * 10 + static_cast<unsigned>(c - '0');
            ++nPartLen;
        } else if (c == '.') {
            if (nPartLen == 0 || nPart > 255)
                return false;
            // Refuses a doubled or a final dot, as in "1..2.3".
            if (i + 1 >= len || s[i + 1] < '0' || s[i + 1] > '9')
                return false;
            ++nDots;
            nPart = 0;
            nPartLen = 0;
        } else {
            return false;
        }
    }
    // No dot follows the last part, so its range is checked here.
    return nDots == 3 && nPartLen > 0 && nPart <= 255;
}
