# Authenticode signing with a throw-away certificate (a small cross-compiled program is signed).
find_program(CM_OSSLSIGNCODE osslsigncode)
find_program(CM_MINGW_GCC x86_64-w64-mingw32-gcc)
if(CM_OSSLSIGNCODE AND CM_MINGW_GCC)
  add_test(NAME windows_sign_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows/sign_test.sh)
  set_tests_properties(windows_sign_test PROPERTIES LABELS "packaging" TIMEOUT 120)
endif()
