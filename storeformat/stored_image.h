// A stored image read back and held against its record in the manifest:
// what is used (linked, carried over, served, written to a module, given to
// a simulated module) is what was checked, and every reader checks alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storeformat/manifest.h"

// The largest file read as an image: twice the largest image, so that a
// file grown past it is told by its size rather than cut short.
const size_t Store_MaxImageFile = 2 * 0x80000;

// What is wrong with `bytes` (whose SHA-256 is `sSha256`) as the image
// `record` describes: another size, not a valid image of exactly its size,
// another control sum, another SHA-256. Empty when nothing is.
std::string stored_image_damage(const std::vector<uint8_t>& bytes, const std::string& sSha256,
                                const TModuleRecord& record);

// Reads the image `record` names in the run directory `sRunDir` (a regular
// file, no link, named as the module's image is named) into `bytes`, with
// its SHA-256, and checks it against `record`. False with what is wrong in
// `sDamage` ("missing", the system's reason, or the damage); `bytes` is
// empty then.
bool load_stored_image(const std::string& sRunDir, const TModuleRecord& record,
                       std::vector<uint8_t>& bytes, std::string& sSha256, std::string& sDamage);
