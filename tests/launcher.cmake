cm_test(launcher_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
  LIBS cm_launcher_base cm_platform)

if(TARGET cm_launcher)
  cm_test(configuracoes_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuracoes_test.cpp
    LIBS cm_launcher nlohmann_json::nlohmann_json)
  cm_test(controller_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp
    LIBS cm_launcher cm_release_builder cm_test_support nlohmann_json::nlohmann_json
    LABELS integration TIMEOUT 180)
endif()

# The real window on a virtual display, served by nginx: see tests/e2e/launcher_window.sh.
if(TARGET CindermarkLauncher-test AND TARGET client-release)
  add_test(NAME launcher_window_e2e
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/launcher_window.sh $<TARGET_FILE:CindermarkLauncher-test>
            $<TARGET_FILE:client-release> ${CINDERMARK_TEST_RELEASE_KEY} ${CMAKE_BINARY_DIR}/artifacts/e2e)
  set_tests_properties(launcher_window_e2e PROPERTIES LABELS "gui;nginx" TIMEOUT 240 RUN_SERIAL TRUE)
endif()

# The player's controls in the real window, against a rate-limited nginx: see tests/e2e/launcher_controls.sh.
if(TARGET CindermarkLauncher-test AND TARGET client-release)
  add_test(NAME launcher_controls_e2e
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/launcher_controls.sh $<TARGET_FILE:CindermarkLauncher-test>
            $<TARGET_FILE:client-release> ${CINDERMARK_TEST_RELEASE_KEY} ${CMAKE_BINARY_DIR}/artifacts/e2e-controls)
  set_tests_properties(launcher_controls_e2e PROPERTIES LABELS "gui;nginx" TIMEOUT 300 RUN_SERIAL TRUE)
endif()
