#include "features/desktop_pointer/api/visual_proposal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

namespace native_visual_proposal {

namespace {
constexpr const char* kInvalidFrame = "Invalid host frame";
constexpr const char* kCannotFit = "Current frame cannot fit the image budget; no transmission";
constexpr const char* kDecode = "Host frame could not be decoded";
constexpr std::size_t kDecoderMemory = 8192ull * 8192ull * 3ull;

std::string hex(const unsigned char* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Triangle-filtered resize of packed RGB pixels (a tent whose support grows
// with the reduction, so a large frame is averaged rather than sampled).
std::vector<unsigned char> resize(const std::vector<unsigned char>& src, std::uint32_t sw, std::uint32_t sh,
                                  std::uint32_t dw, std::uint32_t dh) {
    auto weights = [](std::uint32_t in, std::uint32_t out) {
        struct Tap {
            std::uint32_t first;
            std::vector<float> w;
        };
        std::vector<Tap> taps(out);
        const double scale = static_cast<double>(in) / out;
        const double support = std::max(1.0, scale);
        for (std::uint32_t o = 0; o < out; ++o) {
            const double center = (o + 0.5) * scale;
            const auto lo = static_cast<std::int64_t>(std::floor(center - support));
            const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
            const std::uint32_t first = static_cast<std::uint32_t>(std::max<std::int64_t>(0, lo));
            const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::int64_t>(in - 1, hi));
            taps[o].first = first;
            double total = 0;
            for (std::uint32_t i = first; i <= last; ++i) {
                const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - center) / support));
                taps[o].w.push_back(static_cast<float>(w));
                total += w;
            }
            if (total <= 0) {
                taps[o].w.assign(1, 1.0f);
                taps[o].first = std::min(first, in - 1);
                total = 1;
            }
            for (auto& w : taps[o].w) w = static_cast<float>(w / total);
        }
        return taps;
    };
    const auto xs = weights(sw, dw);
    const auto ys = weights(sh, dh);
    std::vector<float> rows(static_cast<std::size_t>(dw) * sh * 3);
    for (std::uint32_t y = 0; y < sh; ++y)
        for (std::uint32_t x = 0; x < dw; ++x)
            for (int c = 0; c < 3; ++c) {
                float v = 0;
                for (std::size_t k = 0; k < xs[x].w.size(); ++k)
                    v += xs[x].w[k] * src[(static_cast<std::size_t>(y) * sw + xs[x].first + k) * 3 + c];
                rows[(static_cast<std::size_t>(y) * dw + x) * 3 + c] = v;
            }
    std::vector<unsigned char> out(static_cast<std::size_t>(dw) * dh * 3);
    for (std::uint32_t y = 0; y < dh; ++y)
        for (std::uint32_t x = 0; x < dw; ++x)
            for (int c = 0; c < 3; ++c) {
                float v = 0;
                for (std::size_t k = 0; k < ys[y].w.size(); ++k)
                    v += ys[y].w[k] * rows[((ys[y].first + k) * dw + x) * 3 + c];
                out[(static_cast<std::size_t>(y) * dw + x) * 3 + c] =
                    static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
            }
    return out;
}

std::uint32_t scaled(std::uint32_t side, double ratio) {
    return static_cast<std::uint32_t>(std::max<long>(1, std::lround(side * ratio)));
}
}  // namespace

Result<Frame> frame(std::string_view png, std::uint32_t width, std::uint32_t height) {
    if (width < 1 || height < 1 || width > 8192 || height > 8192) return base::fail(kInvalidFrame);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        png_image_free(&image);
        return base::fail(kDecode);
    }
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        return base::fail(kInvalidFrame);
    }
    image.format = PNG_FORMAT_RGB;
    const std::size_t size = PNG_IMAGE_SIZE(image);
    if (size > kDecoderMemory || size < static_cast<std::size_t>(width) * 3 * height) {
        png_image_free(&image);
        return base::fail(kInvalidFrame);
    }
    std::vector<unsigned char> pixels(size);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return base::fail(kDecode);
    }

    for (const std::uint32_t bound : {512u, 384u, 256u}) {
        const double ratio = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
        const std::uint32_t w = (width == bound && height == bound) ? width : scaled(width, ratio);
        const std::uint32_t h = (width == bound && height == bound) ? height : scaled(height, ratio);
        const auto reduced = (w == width && h == height) ? pixels : resize(pixels, width, height, w, h);
        png_image out{};
        out.version = PNG_IMAGE_VERSION;
        out.width = w;
        out.height = h;
        out.format = PNG_FORMAT_RGB;
        std::vector<unsigned char> encoded(kEncodedBudget);
        png_alloc_size_t encoded_size = kEncodedBudget;
        const int ok = png_image_write_to_memory(&out, encoded.data(), &encoded_size, 0, reduced.data(), 0, nullptr);
        png_image_free(&out);
        if (!ok || encoded_size > kEncodedBudget) continue;
        encoded.resize(encoded_size);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(encoded.data(), encoded.size(), digest);
        return Frame{"data:image/png;base64," + base64(encoded), w, h, hex(digest, sizeof digest)};
    }
    return base::fail(kCannotFit);
}

}  // namespace native_visual_proposal
