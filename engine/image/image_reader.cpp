#include "image_reader.h"

#include <stdexcept>

namespace orvane {

Image read_image(const std::string& path, bool, bool, bool) {
    throw std::runtime_error("cannot open " + path);
}

Image read_fits(const std::vector<uint8_t>&, bool) { throw std::runtime_error("FITS: no END"); }

HeaderInfo header_text(const std::string&) { return {}; }

}  // namespace orvane
