/*
 * Reads the file whole and checks its UTF-8 before the JSON parser sees the text.
 */
#include "tallyslip/order/order_file.hpp"

#include "tallyslip/system/whole_file.hpp"

namespace tallyslip {

Value load_order_file(const std::string& file) {
    std::string text = read_whole_file(file, "cannot read order file '" + file + "'");
    check_utf8(text);
    return parse_json(text);
}

}  // namespace tallyslip
