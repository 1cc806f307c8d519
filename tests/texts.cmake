cm_test(texts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texts_test.cpp
  LIBS cm_texts cm_platform)
# The page's catalogs are read from the source tree, to check that both sides start a run alike.
target_compile_definitions(texts_test PRIVATE CM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
