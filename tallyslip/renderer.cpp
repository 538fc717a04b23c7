// Placeholder until the renderer lands.
#include "tallyslip/renderer.hpp"

#include <stdexcept>

namespace tallyslip {
std::string create_image(const std::string&, const Options&) { throw std::logic_error("create_image: not built yet"); }
}  // namespace tallyslip
