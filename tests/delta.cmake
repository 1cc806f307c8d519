cm_test(delta_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delta_test.cpp
  LIBS cm_delta)

# The chunker's cut points against an independent reference written in Python.
add_executable(chunk_points ${CMAKE_CURRENT_LIST_DIR}/delta/chunk_points.cpp)
target_link_libraries(chunk_points PRIVATE cm_delta cm_platform)
cm_warnings(chunk_points)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME DeltaChunkerReference
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/delta/fastcdc_reference.py $<TARGET_FILE:chunk_points>)
set_tests_properties(DeltaChunkerReference PROPERTIES LABELS fast TIMEOUT 300)
