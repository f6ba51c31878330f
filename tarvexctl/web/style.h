// The page's one style sheet and its icon, served by the program itself:
// the page needs nothing from any other place.
#pragma once

#include <string>

const std::string& style_sheet();
const std::string& favicon_svg();
