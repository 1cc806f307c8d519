cm_test(serveraddr_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serveraddr_test.cpp
  LIBS cm_serveraddr cm_test_support)

# Probes that run into the 3-second limit.
cm_test(serveraddr_slow_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serveraddr_slow_test.cpp
  LIBS cm_serveraddr cm_test_support
  LABELS slow TIMEOUT 180)
