// SPDX-License-Identifier: MIT
// Writes the calibration maps as TIFF (16-bit unsigned, 32-bit float or 8-bit, one
// grey channel, libtiff) and 8-bit grey PNG previews (libpng), and reads TIFF back for
// checks. Failures are thrown as std::runtime_error naming the file.
//
// Threads: no shared state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane_run {

void WriteTiff16(const std::string& path, unsigned width, unsigned height,
                 const std::vector<std::uint16_t>& pixels);
void WriteTiffFloat(const std::string& path, unsigned width, unsigned height,
                    const std::vector<float>& pixels);
void WriteTiff8(const std::string& path, unsigned width, unsigned height,
                const std::vector<std::uint8_t>& pixels);
void WritePng8(const std::string& path, unsigned width, unsigned height,
               const std::vector<std::uint8_t>& pixels);

/// A grey-level picture of a map: the 1st to 99th percentile spread over 0 to 255.
std::vector<std::uint8_t> Preview(const std::vector<float>& values);
/// A picture of a defect map: black, with every defect pixel white.
std::vector<std::uint8_t> DefectPreview(const std::vector<std::uint8_t>& defects);
/// Rounds and clamps to 0..65535.
std::vector<std::uint16_t> ToCounts(const std::vector<float>& values);

/// A TIFF read back: one channel, its samples widened to float.
struct TiffImage {
    unsigned width = 0;
    unsigned height = 0;
    unsigned bitsPerSample = 0;
    bool floating = false;
    std::vector<float> pixels;
};
TiffImage ReadTiff(const std::string& path);

}  // namespace korvane_run
