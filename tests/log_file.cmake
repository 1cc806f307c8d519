cm_test(log_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_file_test.cpp ${CMAKE_CURRENT_LIST_DIR}/redact_test.cpp
  LIBS cm_platform)

if(TARGET cm_launcher)
  cm_test(phase_log_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/phase_log_test.cpp
    LIBS cm_launcher)
endif()
