# The portable half of every window shell (the page's origin, the bridge, events both ways, the start
# hook, one run at a time), with or without a window shell in the build. tests/windows builds the same
# sources for Windows and runs them under Wine.
set(cm_shell_base_tests ${CMAKE_CURRENT_LIST_DIR}/shell_bridge_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_engine_base_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_event_queue_test.cpp)
cm_test(shell_base_test SOURCES ${cm_shell_base_tests} LIBS cm_shell_base)

if(TARGET cm_shell)
  include(${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake)

  cm_test(shell_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_embed_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_shortcuts_test.cpp
    LIBS cm_shell PkgConfig::CM_GTK)
  cm_embed_assets(shell_test FUNCTION shell_test_page DIR ${CMAKE_CURRENT_LIST_DIR}/fixtures/shell/page)
  target_compile_definitions(shell_test PRIVATE CM_SHELL_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures/shell")

  # The real window: every test process gets a virtual display of its own. GoogleTest's discovery and
  # CTest both run the executable through the target's emulator.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/fixtures/shell/with-xvfb.sh)
  cm_test(shell_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.cpp
    LIBS cm_shell X11
    LABELS gui
    TIMEOUT 180)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
  cm_embed_assets(shell_window_test FUNCTION shell_test_page DIR ${CMAKE_CURRENT_LIST_DIR}/fixtures/shell/page)
  cm_embed_assets(shell_window_test FUNCTION shell_test_icons DIR ${CMAKE_CURRENT_LIST_DIR}/fixtures/shell/icons)
  target_compile_definitions(shell_window_test PRIVATE CM_SHELL_ARTIFACTS="${CMAKE_CURRENT_BINARY_DIR}")
endif()

# Builds small CMake projects that embed a folder, so it takes a while.
cm_test(shell_embed_build_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_embed_build_test.cpp
  LABELS slow
  TIMEOUT 600)
target_compile_definitions(shell_embed_build_test PRIVATE CM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  CM_CMAKE="${CMAKE_COMMAND}" CM_CXX_COMPILER="${CMAKE_CXX_COMPILER}")
