# Receipt images: PNG files, text bands, rules, QR bands and stacking.
find_package(PNG REQUIRED)

tallyslip_test(test_png_io SOURCES test_png_io.cpp LIBS PNG::PNG)
tallyslip_test(test_helper_thread SOURCES test_helper_thread.cpp)
tallyslip_test(test_allocator_tuning SOURCES test_allocator_tuning.cpp)
tallyslip_test(test_qrcode SOURCES test_qrcode.cpp)
tallyslip_test(test_renderer SOURCES test_renderer.cpp)
tallyslip_test(test_receipt_wrapping SOURCES test_receipt_wrapping.cpp)
