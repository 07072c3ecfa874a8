// SBIG camera files. Until this reader is written, every file that is not FITS by its
// name is refused here with a clear message.
#include <stdexcept>

#include "image_reader.h"

namespace orvane {

Image read_sbig(const std::vector<uint8_t>&, bool) {
    throw std::runtime_error("SBIG: format not supported yet");
}

HeaderInfo sbig_header_text(const std::vector<uint8_t>&) { return {}; }

}  // namespace orvane
