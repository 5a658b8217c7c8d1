# The product's own files written as root into folders others may write to:
# every kind of file, with a link or a file planted beside it first.
if(TARGET veltra_auth)
  veltra_add_test(NAME planted_files_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/planted_files_test.cc
    LIBS veltra_auth ostrel_core ostrel_wireguard veltra_qr)
endif()
