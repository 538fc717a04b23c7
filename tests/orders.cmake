# Order export files, the JSON value type, the receipt text and the block list.
tallyslip_test(test_value SOURCES test_value.cpp)
tallyslip_test(test_order_decoder SOURCES test_order_decoder.cpp)
tallyslip_test(test_decode_order SOURCES test_decode_order.cpp)
tallyslip_test(test_balance SOURCES test_balance.cpp)
tallyslip_test(test_order_file SOURCES test_order_file.cpp)
tallyslip_test(test_order_to_blocks SOURCES test_order_to_blocks.cpp)
