# The exact pixels of receipts and QR bands, pinned across speed work.
tallyslip_test(test_receipt_pixels SOURCES test_receipt_pixels.cpp)
tallyslip_test(test_image_ops SOURCES test_image_ops.cpp)
tallyslip_test(test_area_resize SOURCES test_area_resize.cpp)
