# The Windows shell's plain rules (geometry, styles, runtime versions and locations, the page's origin
# and messages), built from the shell's own sources on every host.
find_package(nlohmann_json 3 REQUIRED)

set(cm_shell_windows_dir ${PROJECT_SOURCE_DIR}/src/shell/windows)
cm_test(shell_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_windows_rules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_windows_channel_test.cpp
          ${cm_shell_windows_dir}/window_rules.cpp ${cm_shell_windows_dir}/runtime_rules.cpp
          ${cm_shell_windows_dir}/page_channel.cpp
  LIBS cm_core nlohmann_json::nlohmann_json)
target_include_directories(shell_windows_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
