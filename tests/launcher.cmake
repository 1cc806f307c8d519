cm_test(launcher_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/base_url_test.cpp
  LIBS cm_launcher_base cm_platform)
