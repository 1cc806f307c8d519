cm_test(transfer_scheduler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_scheduler_test.cpp
  LIBS cm_transfer)
