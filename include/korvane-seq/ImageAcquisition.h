// SPDX-License-Identifier: MIT
// One image buffer: a frame of width x height pixels, the range that describes its pixel
// array, and a metadata tree for the host. Image steps borrow buffers from the pool
// (ImagePool.h), hand them to the host's acquire function and keep them in their images;
// buffers always travel through boost::shared_ptr.
//
// Threads: a buffer has no lock. The reference counts are atomic, so copies may be let go
// on any thread; reading and writing pixels is left to the holders to coordinate.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <korvane-seq/Export.h>

namespace korvane {

/// Describes a pixel array without owning it.
template <class Pixel>
struct PixelRange {
    Pixel* data;          // first pixel of the buffer's array
    std::uint32_t count;  // number of pixels
};

/// A node of a buffer's metadata tree. The library creates one empty node per buffer and
/// never reads it; it is there for the host.
struct MetadataNode {
    struct Entry {
        std::string name;
        std::unique_ptr<MetadataNode> child;  // destroyed before the name
    };

    std::string text;
    std::vector<Entry> childNodes;
    std::map<std::string, std::int32_t> values;
};

/// One image buffer of `Pixel` values. Its members are public: the host reads them.
template <class Pixel>
class KORVANE_SEQ_API ImageAcquisition {
public:
    /// Allocates width x height pixels, left as the allocator gives them (never touched
    /// here, so an untouched buffer costs no resident memory). Throws std::length_error,
    /// before allocating anything, when the byte size width x height x sizeof(Pixel) does
    /// not fit in 32 bits. Any thread.
    ImageAcquisition(unsigned imageWidth, unsigned imageHeight)
        : width(imageWidth),
          height(imageHeight),
          pixelCount(CheckedPixelCount(imageWidth, imageHeight)),
          bytesPerPixel(sizeof(Pixel)),
          pixels(new Pixel[pixelCount]),
          pixelRange(new PixelRange<Pixel>{pixels.get(), pixelCount}),
          metadata(new MetadataNode()) {}

    /// Deletes the metadata tree, then the pixel range, then the pixels.
    virtual ~ImageAcquisition() = default;

    ImageAcquisition(const ImageAcquisition&) = delete;
    ImageAcquisition& operator=(const ImageAcquisition&) = delete;

    /// width x height, or std::length_error naming both when width x height x
    /// sizeof(Pixel) does not fit in 32 bits. Any thread.
    static std::uint32_t CheckedPixelCount(unsigned width, unsigned height) {
        // By division: the product of two 32-bit sizes and the pixel size can pass 2^64.
        const std::uint32_t mostPixels = std::numeric_limits<std::uint32_t>::max() / sizeof(Pixel);
        if (width != 0 && height > mostPixels / width) {
            std::ostringstream text;
            text << "image of " << width << " x " << height
                 << " pixels is too large: its byte size does not fit in 32 bits";
            throw std::length_error(text.str());
        }
        return static_cast<std::uint32_t>(width) * height;
    }

    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pixelCount;
    std::uint32_t bytesPerPixel;
    boost::shared_array<Pixel> pixels;
    boost::shared_ptr<PixelRange<Pixel> > pixelRange;
    std::unique_ptr<MetadataNode> metadata;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::ImageAcquisition;
using korvane::MetadataNode;
using korvane::PixelRange;
#endif
