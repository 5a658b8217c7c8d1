if(TARGET veltra_ui_look)
  veltra_add_test(NAME ui_look_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/style_test.cc ${CMAKE_CURRENT_LIST_DIR}/icons_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/widgets_test.cc
    LIBS veltra_ui_look Qt6::Test)
endif()
if(TARGET veltra_windows)
  # A client's QR code: the dialog (decoded with zbarimg) and the client
  # list's action; again at scale 2, where the code must stay as crisp.
  veltra_add_test(NAME qr_dialog_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qr_dialog_test.cc
    LIBS veltra_windows Qt6::Test)
  if(TARGET qr_dialog_test)
    add_test(NAME qr_dialog_test_at_scale_2 COMMAND qr_dialog_test)
    set_tests_properties(qr_dialog_test_at_scale_2 PROPERTIES LABELS gui TIMEOUT 120
      ENVIRONMENT "QT_SCALE_FACTOR=2")
  endif()
endif()
