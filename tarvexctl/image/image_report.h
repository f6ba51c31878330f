// What tarvexctl image show --json and image diff print of image files:
// built here once, for the command line and for the web page alike.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/image.h"

// The object `image show --json` prints for one file, named `file`.
nlohmann::ordered_json image_report_json(const std::string& file, const TImageReport& report);

// The text `image diff` prints: "identical", or the length, the header
// fields and the byte ranges (the first ten; the rest counted) that differ.
std::string image_diff_text(const TBytes& a, const TBytes& b);
