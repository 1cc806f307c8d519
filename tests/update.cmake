cm_test(paths_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
  LIBS cm_platform)

cm_test(fs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_test.cpp
  LIBS cm_platform)

cm_test(update_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manifest_test.cpp
  LIBS cm_update)

# Signed releases made up by the tests, served by the in-process HTTPS server.
find_package(nlohmann_json 3 REQUIRED)
add_library(cm_release_builder STATIC ${CMAKE_CURRENT_LIST_DIR}/support/release_builder.cpp)
target_link_libraries(cm_release_builder PUBLIC cm_crypto cm_test_support PRIVATE nlohmann_json::nlohmann_json)
cm_warnings(cm_release_builder)

# The update tests' common fixture: that release on the test server, a directory of the test's own and
# an updater of it with short limits.
add_library(cm_served_release STATIC ${CMAKE_CURRENT_LIST_DIR}/support/served_release.cpp)
target_link_libraries(cm_served_release PUBLIC cm_release_builder cm_update cm_net GTest::gtest)
cm_warnings(cm_served_release)

cm_test(update_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_server_test.cpp
  LIBS cm_update cm_net cm_delta cm_crypto cm_served_release)

# Several files at once; also built and run under ThreadSanitizer by scripts/test-tsan.sh.
cm_test(update_transfers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_transfers_test.cpp
  LIBS cm_update cm_net cm_delta cm_crypto cm_served_release)

# Where the requests of a release's files go: the origin and the manifest's mirrors.
cm_test(update_mirrors_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_mirrors_test.cpp
  LIBS cm_update cm_net cm_served_release)

cm_test(update_uninstall_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_uninstall_test.cpp
  LIBS cm_update)

cm_test(update_move_folder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_move_folder_test.cpp
  LIBS cm_update)
