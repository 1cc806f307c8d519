cm_test(transfer_scheduler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_scheduler_test.cpp
  LIBS cm_transfer)

# How many requests a run keeps in flight, and the gate that holds the transfers to it.
cm_test(transfer_inflight_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_inflight_test.cpp
  LIBS cm_transfer)
