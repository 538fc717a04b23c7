#pragma once

// From an Order export file to printed receipts: the module's public face.
// Each job lives in a file of its own; callers include this one.

#include "tallyslip/batch_printing.hpp"
#include "tallyslip/order/order_file.hpp"
#include "tallyslip/receipt_blocks.hpp"
#include "tallyslip/order/receipt_text.hpp"
