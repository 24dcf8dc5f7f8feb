// Any bytes as the player's file, and as what gzip gave back: the check
// never crashes, never reads past what it is given, never unpacks past its
// ceiling, and agrees with itself.

#include "savestate/packedcheck.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Small enough to reach in a fuzzing run, so the ceiling's own path runs too.
constexpr qint64 kCeiling = 64 * 1024;

void require(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray gz(reinterpret_cast<const char*>(data), qsizetype(size));
    const PackedCheck::Unpacked unpacked = PackedCheck::unpack(gz, kCeiling);
    require(unpacked.bytes.size() <= kCeiling);
    require(unpacked.end >= 0 && unpacked.end <= gz.size());
    require(!unpacked.tooLarge || !unpacked.ok());
    // One whole member and nothing after it: what it unpacked is what the
    // data was packed from, by the other check too.
    if (unpacked.ok() && unpacked.members == 1 && unpacked.end == gz.size())
        require(PackedCheck::whyNotPackedFrom(gz, unpacked.bytes).isEmpty());
    // And the same data is never packed from bytes with one more at the end.
    if (unpacked.ok())
        require(!PackedCheck::whyNotPackedFrom(gz, unpacked.bytes + 'x').isEmpty());
    return 0;
}
