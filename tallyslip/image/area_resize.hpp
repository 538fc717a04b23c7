#pragma once

#include "tallyslip/image/png_io.hpp"

namespace tallyslip {

// Resamples to exactly width x height by area averaging: each output pixel is
// the mean of the source area it covers, with partly covered pixels counted
// by the part covered (a box filter; enlarging repeats pixels and blends at
// their borders). Made for on-screen previews of receipts: fixed-point, a
// uniform area keeps its exact colour, and it is many times cheaper than
// resize_bicubic, whose exact bytes the receipt's own pictures need.
RgbImage resize_area(const RgbImage& source, int width, int height);

}  // namespace tallyslip
