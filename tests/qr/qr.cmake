# QR codes decoded back with zbarimg (Debian's zbar-tools).
veltra_add_test(NAME qr_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qr_test.cc
  LIBS veltra_qr)
