cm_test(log_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_file_test.cpp ${CMAKE_CURRENT_LIST_DIR}/redact_test.cpp
  LIBS cm_platform)

if(TARGET cm_launcher)
  cm_test(phase_log_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/phase_log_test.cpp
    LIBS cm_launcher)
endif()

if(TARGET cm_launcher)
  cm_test(self_update_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_update_test.cpp
    LIBS cm_launcher cm_served_release)
endif()
# Authenticode signing with a throw-away certificate (a small cross-compiled program is signed).
find_program(CM_OSSLSIGNCODE osslsigncode)
find_program(CM_MINGW_GCC x86_64-w64-mingw32-gcc)
if(CM_OSSLSIGNCODE AND CM_MINGW_GCC)
  add_test(NAME windows_sign_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows/sign_test.sh)
  set_tests_properties(windows_sign_test PROPERTIES LABELS "packaging" TIMEOUT 120)
endif()

# The launcher replacing itself with a newer build served by nginx: see tests/e2e/self_update.sh.
if(TARGET CindermarkLauncher-test-next AND TARGET client-release)
  add_test(NAME self_update_e2e
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/self_update.sh $<TARGET_FILE:CindermarkLauncher-test>
            $<TARGET_FILE:CindermarkLauncher-test-next> $<TARGET_FILE:client-release> ${CINDERMARK_TEST_RELEASE_KEY}
            ${CMAKE_BINARY_DIR}/artifacts/self-update)
  set_tests_properties(self_update_e2e PROPERTIES LABELS "gui;nginx" TIMEOUT 300 RUN_SERIAL TRUE)
endif()
