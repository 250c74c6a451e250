#include <zbar.h>

#include <memory>

#include "kit/app/qr_code_renderer.hpp"

namespace veltrimora::QRCodeRenderer {
namespace {

using namespace zbar;  // the C interface, which the header puts in a namespace for C++

struct ScannerDestroy {
    void operator()(zbar_image_scanner_t* scanner) const { zbar_image_scanner_destroy(scanner); }
};
struct ImageDestroy {
    void operator()(zbar_image_t* image) const { zbar_image_destroy(image); }
};

}  // namespace

std::vector<std::string> read(const GrayImage& image) {
    std::vector<std::string> messages;
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() !=
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
        return messages;
    }
    std::unique_ptr<zbar_image_scanner_t, ScannerDestroy> scanner(zbar_image_scanner_create());
    std::unique_ptr<zbar_image_t, ImageDestroy> frame(zbar_image_create());
    if (!scanner || !frame) return messages;
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The message's own bytes, not a guess at their character set.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);

    zbar_image_set_format(frame.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(frame.get(), static_cast<unsigned>(image.width),
                        static_cast<unsigned>(image.height));
    // zbar only reads the pixels and the frame dies before the image.
    zbar_image_set_data(frame.get(), image.pixels.data(), image.pixels.size(), nullptr);
    if (zbar_scan_image(scanner.get(), frame.get()) <= 0) return messages;
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(frame.get()); symbol != nullptr;
         symbol = zbar_symbol_next(symbol)) {
        if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) continue;
        messages.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
    }
    return messages;
}

}  // namespace veltrimora::QRCodeRenderer
