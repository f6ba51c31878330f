// The listing data a manifest records of a module, as tarvex lists them
// ("RQ-1", "1.02.03", "2009-03-14T15:26:53"), turned back into what the
// module sent: its type code, version word and clock record.
#pragma once

#include <string>

#include "clock.h"
#include "type.h"

// The type code of a name tarvex lists ("???" for a code it has no name
// for, which gives 0); false for any other text.
bool listing_type_code(const std::string& sName, BYTE& nType);

// The name tarvex lists for type code `nType`: "KRT", "RQ-1", "RQ-2",
// "DGLN", "T906", or "???" for any other code.
std::string listing_type_name(BYTE nType);

// "1.02.03" as tarvex lists a version word: 10203. False for another form
// or a number past 65535.
bool listing_version_word(const std::string& sText, WORD& nVersion);

// "2009-03-14T15:26:53" as a manifest records a listed time stamp. The
// fields are what the module sent, which need not make a date (a field
// may be 100..255, then written with three digits); the weekday is filled
// in when they do make one. False for another form.
bool listing_clock(const std::string& sText, TClock& clock);
