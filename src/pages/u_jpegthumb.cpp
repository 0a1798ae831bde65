#include "pages/u_jpegthumb.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>

namespace
{
    // Decoded pictures larger than this are refused rather than allocated: a forged header could
    // otherwise make every preview request claim gigabytes.
    constexpr std::int64_t DecodedByteLimit = std::int64_t{128} << 20;
    // What one decoding may need in all: the decoded picture and, for a progressive or otherwise
    // multi-scan file, libjpeg's whole-image coefficient buffer (about 3 bytes per pixel for an
    // ordinary colour photo, so a 48-megapixel one needs some 140 MiB). A file that needs more is
    // refused before anything is allocated.
    constexpr std::int64_t DecodeBudget = std::int64_t{256} << 20;
    constexpr long JpegMemoryLimit = static_cast<long>(DecodeBudget); // libjpeg's own bound, the same
    // Each scan of a progressive file costs a pass over the whole picture; a crafted file of
    // thousands of tiny scans would cost seconds to minutes of CPU. Real encoders write about ten.
    constexpr int ScanLimit = 1000;
    constexpr int JpegQuality = 90;

    struct JpegError
    {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        bool truncated;
    };

    [[noreturn]] void jpegErrorExit(j_common_ptr info)
    {
        std::longjmp(reinterpret_cast<JpegError *>(info->err)->jump, 1);
    }

    // Warnings are not printed; a file that ends early is remembered so that its grey rest is refused.
    void jpegEmitMessage(j_common_ptr info, const int level)
    {
        auto *error = reinterpret_cast<JpegError *>(info->err);
        if (level < 0)
        {
            ++error->pub.num_warnings;
            if (error->pub.msg_code == JWRN_JPEG_EOF) error->truncated = true;
        }
    }

    void jpegOutputMessage(j_common_ptr) {}

    void jpegErrorSetup(JpegError &error)
    {
        jpeg_std_error(&error.pub);
        error.pub.error_exit = jpegErrorExit;
        error.pub.emit_message = jpegEmitMessage;
        error.pub.output_message = jpegOutputMessage;
        error.truncated = false;
    }

    // The file as libjpeg's input, read in large pieces: libjpeg's fast Huffman decoding runs only
    // while enough bytes are buffered, so a large buffer keeps nearly all of a photo on that path.
    constexpr std::size_t SourceBufferSize = std::size_t{256} << 10;

    struct FileSource
    {
        jpeg_source_mgr pub{};
        int fd = -1;
        std::vector<JOCTET> buffer;
        bool startOfFile = true;
    };

    void sourceInit(j_decompress_ptr info)
    {
        reinterpret_cast<FileSource *>(info->src)->startOfFile = true;
    }

    // As libjpeg's own file source: an empty file is an error, a file that ends early gets a warning
    // (remembered as truncated) and a made-up end marker.
    boolean sourceFill(j_decompress_ptr info)
    {
        auto *source = reinterpret_cast<FileSource *>(info->src);
        // Read here rather than through the core's file helpers: this unit stands alone (see the header).
        ssize_t got = 0;
        do
            got = ::read(source->fd, source->buffer.data(), source->buffer.size());
        while (got < 0 && errno == EINTR);
        if (got <= 0)
        {
            if (source->startOfFile) ERREXIT(info, JERR_INPUT_EMPTY);
            WARNMS(info, JWRN_JPEG_EOF);
            source->buffer[0] = 0xFF;
            source->buffer[1] = JPEG_EOI;
            got = 2;
        }
        source->pub.next_input_byte = source->buffer.data();
        source->pub.bytes_in_buffer = static_cast<std::size_t>(got);
        source->startOfFile = false;
        return TRUE;
    }

    void sourceSkip(j_decompress_ptr info, long count)
    {
        if (count <= 0) return;
        jpeg_source_mgr *source = info->src;
        while (static_cast<std::size_t>(count) > source->bytes_in_buffer)
        {
            count -= static_cast<long>(source->bytes_in_buffer);
            source->fill_input_buffer(info);
        }
        source->next_input_byte += count;
        source->bytes_in_buffer -= static_cast<std::size_t>(count);
    }

    void sourceTerm(j_decompress_ptr) {}

    bool jpegOpen(jpeg_decompress_struct *info, JpegError *error, FileSource *source)
    {
        info->err = &error->pub;
        if (setjmp(error->jump)) return false;
        jpeg_create_decompress(info);
        info->mem->max_memory_to_use = JpegMemoryLimit;
        source->pub.init_source = sourceInit;
        source->pub.fill_input_buffer = sourceFill;
        source->pub.skip_input_data = sourceSkip;
        source->pub.resync_to_restart = jpeg_resync_to_restart;
        source->pub.term_source = sourceTerm;
        info->src = &source->pub;
        jpeg_read_header(info, TRUE);
        return true;
    }

    // Called by libjpeg before each piece of input it takes in: a file past the scan limit is given up.
    void jpegProgress(j_common_ptr common)
    {
        const auto *info = reinterpret_cast<j_decompress_ptr>(common);
        if (info->input_scan_number > ScanLimit) common->err->error_exit(common);
    }

    // The bytes the decoding will hold at its peak, as far as they depend on the picture: the output
    // (and its RGB copy for CMYK) and the coefficient buffer of a multi-scan file.
    std::int64_t decodeNeed(jpeg_decompress_struct *info, const int components)
    {
        const auto outWidth = static_cast<std::int64_t>(info->output_width);
        const auto outHeight = static_cast<std::int64_t>(info->output_height);
        std::int64_t need = outWidth * outHeight * (components == 4 ? 7 : 3);
        if (jpeg_has_multiple_scans(info))
        {
            for (int c = 0; c < info->num_components; ++c)
            {
                const jpeg_component_info &component = info->comp_info[c];
                const auto roundUp = [](const std::int64_t value, const std::int64_t step)
                { return step > 0 ? (value + step - 1) / step * step : value; };
                need += roundUp(component.width_in_blocks, component.h_samp_factor) *
                        roundUp(component.height_in_blocks, component.v_samp_factor) *
                        static_cast<std::int64_t>(sizeof(JBLOCK));
            }
        }
        return need;
    }

    // Chooses the smallest DCT scale M/8 whose output is still at least `fitted`, and tells what the
    // decoding will need.
    bool jpegScale(jpeg_decompress_struct *info, JpegError *error, const int fittedWidth, const int fittedHeight,
                   std::int64_t &need)
    {
        if (setjmp(error->jump)) return false;
        const bool cmyk = (info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK);
        info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
        info->scale_denom = 8;
        for (unsigned int m = 1; m <= 8; ++m)
        {
            info->scale_num = m;
            jpeg_calc_output_dimensions(info);
            if (static_cast<int>(info->output_width) >= fittedWidth &&
                static_cast<int>(info->output_height) >= fittedHeight)
                break;
        }
        need = decodeNeed(info, cmyk ? 4 : 3);
        return true;
    }

    bool jpegDecode(jpeg_decompress_struct *info, JpegError *error, unsigned char *pixels, const std::size_t stride)
    {
        if (setjmp(error->jump)) return false;
        jpeg_start_decompress(info);
        while (info->output_scanline < info->output_height)
        {
            JSAMPROW row = pixels + static_cast<std::size_t>(info->output_scanline) * stride;
            jpeg_read_scanlines(info, &row, 1);
        }
        jpeg_finish_decompress(info);
        return true;
    }

    bool jpegEncode(jpeg_compress_struct *info, JpegError *error, const unsigned char *pixels, const int width,
                    const int height, const std::size_t stride, unsigned char **out, unsigned long *outSize)
    {
        info->err = &error->pub;
        if (setjmp(error->jump)) return false;
        jpeg_create_compress(info);
        jpeg_mem_dest(info, out, outSize);
        info->image_width = static_cast<JDIMENSION>(width);
        info->image_height = static_cast<JDIMENSION>(height);
        info->input_components = 3;
        info->in_color_space = JCS_RGB;
        jpeg_set_defaults(info);
        jpeg_set_quality(info, JpegQuality, TRUE); // baseline tables; defaults are not progressive
        jpeg_start_compress(info, TRUE);
        while (info->next_scanline < info->image_height)
        {
            auto row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(info->next_scanline) * stride);
            jpeg_write_scanlines(info, &row, 1);
        }
        jpeg_finish_compress(info);
        return true;
    }

    // The owner of the decoder state and the file, released on every path.
    struct JpegReader
    {
        jpeg_decompress_struct info{};
        JpegError error{};
        jpeg_progress_mgr progress{};
        FileSource source;
        bool created = false;
        ~JpegReader()
        {
            if (created) jpeg_destroy_decompress(&info);
            if (source.fd >= 0) ::close(source.fd);
        }
    };

    // A decoded picture: 3 bytes (RGB) per pixel, rows without padding.
    struct Pixels
    {
        int width = 0;
        int height = 0;
        std::vector<unsigned char> rgb;
    };

    // Decodes the JPEG at `path` into `picture` at the smallest DCT scale that still covers the fitted
    // size; sets `fittedWidth` x `fittedHeight` to the size of the whole picture fitted into the box.
    // False on any failure.
    bool decodeJpeg(const std::string &path, const std::int32_t width, const std::int32_t height, Pixels &picture,
                    int &fittedWidth, int &fittedHeight)
    {
        JpegReader reader;
        reader.source.fd = OpenRegularFile(path);
        if (reader.source.fd < 0) return false;
        reader.source.buffer.resize(SourceBufferSize);
        jpegErrorSetup(reader.error);
        reader.created = true; // jpeg_create_decompress runs first thing; destroying a zeroed one is safe
        if (!jpegOpen(&reader.info, &reader.error, &reader.source)) return false;
        reader.progress.progress_monitor = jpegProgress;
        reader.info.progress = &reader.progress;
        FitDimensions(static_cast<int>(reader.info.image_width), static_cast<int>(reader.info.image_height), width,
                      height, fittedWidth, fittedHeight);
        std::int64_t need = 0;
        if (!jpegScale(&reader.info, &reader.error, fittedWidth, fittedHeight, need)) return false;
        if (need > DecodeBudget) return false;
        const int components = reader.info.out_color_space == JCS_CMYK ? 4 : 3;
        const auto outWidth = static_cast<std::int64_t>(reader.info.output_width);
        const auto outHeight = static_cast<std::int64_t>(reader.info.output_height);
        if (outWidth <= 0 || outHeight <= 0 || outWidth * outHeight * 4 > DecodedByteLimit) return false;
        std::vector<unsigned char> decoded(static_cast<std::size_t>(outWidth * outHeight * components));
        if (!jpegDecode(&reader.info, &reader.error, decoded.data(), static_cast<std::size_t>(outWidth * components)))
            return false;
        if (reader.error.truncated) return false;
        picture.width = static_cast<int>(outWidth);
        picture.height = static_cast<int>(outHeight);
        if (components == 3)
        {
            picture.rgb = std::move(decoded);
            return true;
        }
        // CMYK (Adobe files store it inverted) to RGB.
        const bool inverted = reader.info.saw_Adobe_marker;
        picture.rgb.resize(static_cast<std::size_t>(outWidth * outHeight * 3));
        for (std::size_t i = 0, o = 0; i < decoded.size(); i += 4, o += 3)
        {
            int c = decoded[i], m = decoded[i + 1], y = decoded[i + 2], k = decoded[i + 3];
            if (!inverted)
            {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            picture.rgb[o] = static_cast<unsigned char>(c * k / 255);
            picture.rgb[o + 1] = static_cast<unsigned char>(m * k / 255);
            picture.rgb[o + 2] = static_cast<unsigned char>(y * k / 255);
        }
        return true;
    }

    // Shrinks by area averaging: every target pixel is the mean of the source pixels its area covers,
    // each weighted by the part of it that lies inside (16.16 fixed point).
    Pixels shrink(const Pixels &source, const int width, const int height)
    {
        Pixels target{width, height, std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 3)};
        struct Span
        {
            int first;
            std::vector<std::uint32_t> weights; // of source pixels first, first + 1, ...
        };
        const auto spans = [](const int from, const int to)
        {
            std::vector<Span> result(static_cast<std::size_t>(to));
            const double ratio = static_cast<double>(from) / to;
            for (int t = 0; t < to; ++t)
            {
                const double begin = t * ratio;
                const double end = std::min<double>(from, (t + 1) * ratio);
                Span &span = result[static_cast<std::size_t>(t)];
                span.first = static_cast<int>(begin);
                for (int s = span.first; s < end; ++s)
                {
                    const double covered = std::min<double>(end, s + 1) - std::max<double>(begin, s);
                    span.weights.push_back(static_cast<std::uint32_t>(std::lround(covered / ratio * 65536.0)));
                }
            }
            return result;
        };
        const std::vector<Span> columns = spans(source.width, width);
        const std::vector<Span> rows = spans(source.height, height);
        std::vector<std::uint64_t> line(static_cast<std::size_t>(width) * 3);
        for (int y = 0; y < height; ++y)
        {
            std::fill(line.begin(), line.end(), 0);
            const Span &row = rows[static_cast<std::size_t>(y)];
            for (std::size_t r = 0; r < row.weights.size(); ++r)
            {
                const unsigned char *in =
                    source.rgb.data() + (static_cast<std::size_t>(row.first) + r) * source.width * 3;
                for (int x = 0; x < width; ++x)
                {
                    const Span &column = columns[static_cast<std::size_t>(x)];
                    std::uint64_t sum[3] = {0, 0, 0};
                    const unsigned char *p = in + static_cast<std::size_t>(column.first) * 3;
                    for (const std::uint32_t weight : column.weights)
                    {
                        sum[0] += std::uint64_t{p[0]} * weight;
                        sum[1] += std::uint64_t{p[1]} * weight;
                        sum[2] += std::uint64_t{p[2]} * weight;
                        p += 3;
                    }
                    for (int c = 0; c < 3; ++c)
                        line[static_cast<std::size_t>(x) * 3 + c] += (sum[c] >> 16) * row.weights[r];
                }
            }
            unsigned char *out = target.rgb.data() + static_cast<std::size_t>(y) * width * 3;
            for (std::size_t i = 0; i < line.size(); ++i)
                out[i] = static_cast<unsigned char>(std::min<std::uint64_t>(255, (line[i] + 32768) >> 16));
        }
        return target;
    }

    std::string encodeJpeg(const Pixels &picture)
    {
        jpeg_compress_struct info{};
        JpegError error{};
        jpegErrorSetup(error);
        unsigned char *out = nullptr;
        unsigned long outSize = 0;
        const bool done = jpegEncode(&info, &error, picture.rgb.data(), picture.width, picture.height,
                                     static_cast<std::size_t>(picture.width) * 3, &out, &outSize);
        jpeg_destroy_compress(&info);
        std::string bytes;
        if (done && out != nullptr) bytes.assign(reinterpret_cast<const char *>(out), outSize);
        std::free(out);
        return bytes;
    }
} // namespace

int OpenRegularFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void FitDimensions(const int w, const int h, const std::int32_t width, const std::int32_t height, int &fittedWidth,
                   int &fittedHeight)
{
    if (w <= 0 || h <= 0)
    {
        fittedWidth = std::max(w, 0);
        fittedHeight = std::max(h, 0);
        return;
    }
    const double sx = (width < w) ? static_cast<double>(width) / w : 1.0;
    const double sy = (height < h) ? static_cast<double>(height) / h : 1.0;
    const double s = std::min(sx, sy);
    // The tiny allowance keeps w * (W / w) from truncating to W - 1 through rounding.
    const auto side = [s](const int length) { return std::max(1, static_cast<int>(std::floor(length * s + 1e-9))); };
    fittedWidth = side(w);
    fittedHeight = side(h);
}

std::string JpegThumbnail(const std::string &path, const std::int32_t width, const std::int32_t height)
{
    Pixels picture;
    int fittedWidth = 0;
    int fittedHeight = 0;
    const bool decoded = decodeJpeg(path, width, height, picture, fittedWidth, fittedHeight);
    // The decoder's large buffers come from the calling thread's malloc arena, which keeps them after
    // they are freed; every connection thread would then hold on to one photo's worth of memory.
    // Give it back to the system at once.
    ::malloc_trim(0);
    if (!decoded) return {};
    // The picture may come decoded at a reduced scale; it is shrunk to the size that fitting the
    // whole picture gives, so the result is the same as decoding at full size first.
    if (picture.width != fittedWidth || picture.height != fittedHeight)
        picture = shrink(picture, fittedWidth, fittedHeight);
    return encodeJpeg(picture);
}
