if(TARGET veltra_ui_look)
  veltra_add_test(NAME ui_look_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/style_test.cc ${CMAKE_CURRENT_LIST_DIR}/icons_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/widgets_test.cc
    LIBS veltra_ui_look Qt6::Test)
endif()
