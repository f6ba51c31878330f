// Time stamp record of a configuration image; the module listing reply
// carries the same 8 bytes.
#pragma once

#include "type.h"

#pragma pack(push, 1)
struct TClock {
    BYTE Control;
    BYTE Seconds;
    BYTE Minutes;
    BYTE Hours;
    BYTE Day;  // day of the week
    BYTE Date; // day of the month
    BYTE Month;
    BYTE Year; // counted from 2000
};
#pragma pack(pop)

static_assert(sizeof(TClock) == 8, "TClock is 8 bytes on the wire");
