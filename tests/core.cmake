cm_test(core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scope_guard_test.cpp
  LIBS cm_core)
