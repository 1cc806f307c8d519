cm_test(launcher_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/base_url_test.cpp
  LIBS cm_launcher_base cm_platform)

if(TARGET cm_launcher)
  cm_test(controller_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp
    LIBS cm_launcher cm_release_builder cm_test_support
    LABELS integration TIMEOUT 180)
endif()
