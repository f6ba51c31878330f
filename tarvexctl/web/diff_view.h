// The difference of two images as the page shows it: the header fields by
// name, then each stretch of changed bytes as 16-byte rows of offset, hex
// and printable characters, the old row above the new; long stretches
// folded, and no more rows on a page than a person reads.
#pragma once

#include <string>

#include "image/image.h"
#include "web/html.h"

// The difference of image `a` (of run `sA`) and image `b` (of run `sB`).
CHtml diff_view(const TBytes& a, const TBytes& b, const std::string& sA, const std::string& sB);
