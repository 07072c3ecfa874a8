#include "catalog.h"

namespace orvane {

RefCatalog read_catalog(const std::string&, double, double, double) { return {}; }

}  // namespace orvane
