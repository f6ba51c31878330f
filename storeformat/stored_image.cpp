/*
 * Loads a module's image from a run directory and compares it with its manifest record.
 * load_stored_image settles whether there is an image to read, reads and hashes it, then leaves
 * the verdict to stored_image_damage, which returns a description or an empty text. The checks go
 * from size through the image's own validity and control sum to the SHA-256, and the first
 * mismatch is the one reported.
 */
#include "storeformat/stored_image.h"

#include <cerrno>
#include <cstdio>

#include "cfg.h"
#include "storeformat/digest.h"
#include "storeformat/layout.h"

namespace {

std::string hex4(unsigned n)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", n & 0xFFFF);
    return text;
}

} // namespace

std::string stored_image_damage(const std::vector<uint8_t>& bytes, const std::string& sSha256,
                                const TModuleRecord& record)
{
    if (bytes.size() != record.nSize)
        return std::to_string(bytes.size()) + " bytes, the manifest says " +
               std::to_string(record.nSize);
    std::string sFault = image_fault(bytes.data(), static_cast<DWORD>(bytes.size()));
    // The size field must match before the sum is recomputed over the whole buffer. This is done
    // on a copy, so the caller's bytes stay as read; if the copy then has no fault, the sum was
    // the only one.
    if (!sFault.empty() && bytes.size() >= Cfg_HeaderSize &&
        get_dword_le(bytes.data()) == bytes.size()) {
        // A sum that alone is wrong (what rot does most often) is said with
        // both sums.
        std::vector<uint8_t> summed = bytes;
        set_control_sum(summed.data(), static_cast<DWORD>(summed.size()));
        if (image_fault(summed.data(), static_cast<DWORD>(summed.size())).empty())
            return "control sum stored " + hex4(get_word_le(&bytes[39])) + ", computed " +
                   hex4(get_word_le(&summed[39]));
    }
    // An image without other faults must still fill the file exactly. An earlier fault is kept,
    // not overwritten.
    if (sFault.empty() && get_dword_le(bytes.data()) != bytes.size())
        sFault = "its size field says " + std::to_string(get_dword_le(bytes.data())) +
                 ", the file holds " + std::to_string(bytes.size()) + " bytes";
    if (!sFault.empty())
        return "not a valid image: " + sFault;
    // The image is consistent in itself by now, so a different sum means it is not the image
    // recorded.
    unsigned nSum = get_word_le(&bytes[39]);
    if (nSum != record.nControlSum)
        return "control sum " + hex4(nSum) + ", the manifest says " + hex4(record.nControlSum);
    // Whole digests are compared; the message shows just the first 16 digits of each.
    if (sSha256 != record.sSha256)
        return "SHA-256 " + sSha256.substr(0, 16) + "..., the manifest says " +
               record.sSha256.substr(0, 16) + "...";
    return "";
}

bool load_stored_image(const std::string& sRunDir, const TModuleRecord& record,
                       std::vector<uint8_t>& bytes, std::string& sSha256, std::string& sDamage)
{
    bytes.clear();
    // The manifest is the store's own, but a file name in it never leads
    // anywhere but to the module's image in its run.
    if (record.outcome != EModuleOutcome::Ok || record.sFile != module_file_name(record.nModule)) {
        sDamage = "no image of module " + std::to_string(record.nModule) + " in this run";
        return false;
    }
    if (!read_and_hash(sRunDir + "/" + record.sFile, Store_MaxImageFile, bytes, sSha256, sDamage)) {
        if (errno == ENOENT)
            sDamage = "missing";
        return false;
    }
    sDamage = stored_image_damage(bytes, sSha256, record);
    // Damaged bytes are dropped, so a caller that overlooks the result has no image to use. The
    // SHA-256 stays set.
    if (!sDamage.empty())
        bytes.clear();
    return sDamage.empty();
}
