cm_test(crypto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
  LIBS cm_crypto)
