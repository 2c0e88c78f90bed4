// SPDX-License-Identifier: MIT
#include "ImageFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <png.h>
#include <tiffio.h>

#include "SystemError.h"

namespace korvane_run {

namespace {

// Lets a unique_ptr own the handle, so the file is closed also when Fail throws halfway through
// writing or reading.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// libtiff reports through global handlers; the caller gets a thrown error instead.
void QuietTiff() {
    // These handlers belong to the whole process, so any other use of libtiff in the program falls
    // silent too.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw std::runtime_error(path + ": " + what);
}

// As Fail, with the system's cause when the failing call left one in errno (the callers
// clear errno first): "cannot write the TIFF file: No space left on device".
[[noreturn]] void FailWithCause(const std::string& path, const std::string& what) {
    // Saved first, since building the strings below may itself change errno.
    const int cause = errno;
    Fail(path, cause ? what + ": " + SystemErrorText(cause) : what);
}

// Writes one grey channel, uncompressed, row by row. `data` must hold width × height samples of
// `bits` bits without padding between rows; the callers ensure this with CheckSize and by passing
// the bit count that matches their element type.
void WriteTiff(const std::string& path, unsigned width, unsigned height, unsigned bits,
               unsigned format, const void* data) {
    QuietTiff();
    // A cause left over from an earlier call would otherwise be reported as the reason for a
    // failure here.
    errno = 0;
    TiffFile tiff(TIFFOpen(path.c_str(), "w"));
    if (!tiff) {
        FailWithCause(path, "cannot create the TIFF file");
    }
    TIFF* t = tiff.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // libtiff works out the default strip from the size of a row, so the width, sample count and
    // bit depth have to be set before this line.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_SOFTWARE, "korvane-seq-run");
    // Whole bytes, as bits is 8, 16 or 32: a row of 64 pixels at 16 bits takes 128 bytes.
    const std::size_t rowBytes = std::size_t(width) * bits / 8;
    std::vector<unsigned char> row(rowBytes);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (unsigned y = 0; y < height; ++y) {
        // TIFFWriteScanline takes a non-const buffer and may alter it, so it gets a copy and the
        // caller's pixels stay as they are.
        std::memcpy(row.data(), bytes + rowBytes * y, rowBytes);
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
            FailWithCause(path, "cannot write the TIFF file");
        }
    }
    // Flushed explicitly because TIFFClose returns nothing: an error in writing the last buffered
    // data, such as a full disk, could not be noticed there.
    if (!TIFFFlush(t)) {
        FailWithCause(path, "cannot write the TIFF file");
    }
}

// Called before a file is created, so a wrong size leaves an existing file untouched. The product
// is formed in size_t because two unsigned sides such as 65536 × 65536 would wrap to 0 in 32 bits.
void CheckSize(const std::string& path, unsigned width, unsigned height, std::size_t count) {
    if (std::size_t(width) * height != count || width == 0 || height == 0) {
        Fail(path, "the image size does not match its pixels");
    }
}

// libpng reports errors by longjmp back here; nothing in this frame has a destructor.
bool WritePngRows(png_structp png, png_infop info, FILE* file, unsigned width, unsigned height,
                  png_bytepp rows) {
    // setjmp gives 0 on the first pass and non-zero when a libpng call below fails and jumps back,
    // which turns the error into a plain false.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

void WriteTiff16(const std::string& path, unsigned width, unsigned height,
                 const std::vector<std::uint16_t>& pixels) {
    CheckSize(path, width, height, pixels.size());
    WriteTiff(path, width, height, 16, SAMPLEFORMAT_UINT, pixels.data());
}

void WriteTiffFloat(const std::string& path, unsigned width, unsigned height,
                    const std::vector<float>& pixels) {
    CheckSize(path, width, height, pixels.size());
    WriteTiff(path, width, height, 32, SAMPLEFORMAT_IEEEFP, pixels.data());
}

void WriteTiff8(const std::string& path, unsigned width, unsigned height,
                const std::vector<std::uint8_t>& pixels) {
    CheckSize(path, width, height, pixels.size());
    WriteTiff(path, width, height, 8, SAMPLEFORMAT_UINT, pixels.data());
}

void WritePng8(const std::string& path, unsigned width, unsigned height,
               const std::vector<std::uint8_t>& pixels) {
    CheckSize(path, width, height, pixels.size());
    errno = 0;
    // The unique_ptr closes the file on each error path below; the success path closes it by hand
    // to see the result.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        FailWithCause(path, "cannot create the PNG file");
    }
    // With no error functions given, libpng keeps its default handling, which jumps to the point
    // set in WritePngRows.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        Fail(path, "cannot start the PNG writer");
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        Fail(path, "cannot start the PNG writer");
    }
    // The row table lives here and not in WritePngRows, so that a jump out of libpng skips no
    // destructor.
    std::vector<png_bytep> rows(height);
    for (unsigned y = 0; y < height; ++y) {
        // Points into the caller's pixels without copying them. The const is cast away only
        // because libpng's row type is non-const; writing reads the rows.
        rows[y] = const_cast<png_bytep>(pixels.data() + std::size_t(width) * y);
    }
    errno = 0;
    const bool written = WritePngRows(png, info, file.get(), width, height, rows.data());
    // Freed before the result is looked at, so that success and failure both release the PNG
    // structures.
    png_destroy_write_struct(&png, &info);
    if (!written) {
        FailWithCause(path, "cannot write the PNG file");
    }
    // stdio may hold back data until the file is closed, so a full disk can show up only here.
    // release() gives up ownership first, or the unique_ptr would close the file a second time.
    if (std::fclose(file.release()) != 0) {
        FailWithCause(path, "cannot write the PNG file");
    }
}

std::vector<std::uint8_t> Preview(const std::vector<float>& values) {
    std::vector<std::uint8_t> picture(values.size(), 0);
    if (values.empty()) {
        return picture;
    }
    // A copy is sorted to find the percentiles, since the picture needs the values in their pixel
    // order.
    std::vector<float> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    // One hundredth of the values is cut off at each end, so a few dead or hot pixels don't
    // flatten the contrast. With 1000 values these are sorted[10] and sorted[989]; below 100
    // values they are the minimum and maximum.
    const float low = sorted[sorted.size() / 100];
    const float high = sorted[sorted.size() - 1 - sorted.size() / 100];
    // When both percentiles are equal, as in a uniform map, a range of 1 avoids a division by
    // zero, and the values equal to low come out black.
    const float range = high > low ? high - low : 1.0f;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // With low 1000 and high 1200, a value of 1100 gives 127.5 and is rounded to 128. Values
        // beyond the percentiles are clamped to 0 or 255 in the next step.
        const float scaled = (values[i] - low) / range * 255.0f;
        picture[i] = static_cast<std::uint8_t>(std::lround(std::clamp(scaled, 0.0f, 255.0f)));
    }
    return picture;
}

std::vector<std::uint8_t> DefectPreview(const std::vector<std::uint8_t>& defects) {
    std::vector<std::uint8_t> picture(defects.size());
    for (std::size_t i = 0; i < defects.size(); ++i) {
        picture[i] = defects[i] ? 255 : 0;
    }
    return picture;
}

std::vector<std::uint16_t> ToCounts(const std::vector<float>& values) {
    std::vector<std::uint16_t> counts(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Clamped before the conversion, so that nothing wraps around in 16 bits: -3 becomes 0,
        // 70000 becomes 65535 and 1234.5 becomes 1235.
        counts[i] = static_cast<std::uint16_t>(std::lround(std::clamp(values[i], 0.0f, 65535.0f)));
    }
    return counts;
}

TiffImage ReadTiff(const std::string& path) {
    QuietTiff();
    TiffFile tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff) {
        Fail(path, "cannot open the TIFF file");
    }
    TIFF* t = tiff.get();
    TiffImage image;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT;
    // A size tag that the file lacks leaves its variable at 0, which the check below rejects. The
    // sample count and format are read with libtiff's defaults, since files may leave them out.
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    if (samples != 1 || (bits != 8 && bits != 16 && bits != 32) || width == 0 || height == 0 ||
        width > 65535 || height > 65535) {
        Fail(path, "not a one-channel 8-, 16- or 32-bit TIFF");
    }
    image.width = width;
    image.height = height;
    image.bitsPerSample = bits;
    image.floating = format == SAMPLEFORMAT_IEEEFP;
    image.pixels.resize(std::size_t(width) * height);
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(t)));
    // Ensures that the sample offsets computed in the loop below stay inside the row buffer.
    if (row.size() < std::size_t(width) * bits / 8) {
        Fail(path, "unexpected TIFF row size");
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
            Fail(path, "cannot read the TIFF file");
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            float value;
            if (bits == 8) {
                value = row[x];
            } else if (bits == 16) {
                std::uint16_t v;
                // Copied bytewise because the row is a plain byte buffer, which must not be read
                // through a pointer to a wider type.
                std::memcpy(&v, row.data() + 2 * std::size_t(x), 2);
                value = v;
            } else if (image.floating) {
                std::memcpy(&value, row.data() + 4 * std::size_t(x), 4);
            } else {
                std::uint32_t v;
                std::memcpy(&v, row.data() + 4 * std::size_t(x), 4);
                // A float holds integers exactly only up to 2^24, so larger 32-bit samples may be
                // rounded: 16777217 becomes 16777216.
                value = static_cast<float>(v);
            }
            image.pixels[std::size_t(y) * width + x] = value;
        }
    }
    return image;
}

}  // namespace korvane_run
