# Printing: the ESC/POS driver, its transports, the virtual printer and the
# print module. TALLYSLIP_LOOPBACK_ONLY keeps every test connection on
# 127.0.0.0/8 even if a test's settings went wrong.
tallyslip_test(test_escpos SOURCES test_escpos.cpp ENV TALLYSLIP_LOOPBACK_ONLY=1)
tallyslip_test(test_usb SOURCES test_usb.cpp ENV TALLYSLIP_LOOPBACK_ONLY=1)
tallyslip_test(test_virtual_printer SOURCES test_virtual_printer.cpp LIBS virtual_paper ENV TALLYSLIP_LOOPBACK_ONLY=1)
tallyslip_test(test_print SOURCES test_print.cpp ENV TALLYSLIP_LOOPBACK_ONLY=1)
# The tests start the real virtual printer.
foreach(t IN ITEMS test_escpos test_virtual_printer test_print)
  add_dependencies(${t} virtual-printer)
endforeach()
