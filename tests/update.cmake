cm_test(paths_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
  LIBS cm_platform)

cm_test(fs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_test.cpp
  LIBS cm_platform)

cm_test(update_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manifest_test.cpp
  LIBS cm_update)
