veltra_add_test(NAME token_cipher_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_cipher_test.cc)
