# The release tool and the headless updater, run as their users run them.
if(NOT TARGET cm_tools_common)
  return()
endif()

if(TARGET client-release)
  add_library(cm_tools_test_run STATIC ${CMAKE_CURRENT_LIST_DIR}/tools/run.cpp)
  target_include_directories(cm_tools_test_run PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  cm_warnings(cm_tools_test_run)

  find_package(nlohmann_json 3 REQUIRED)
  cm_test(tools_release_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_release_test.cpp
    LIBS cm_tools_test_run cm_release cm_crypto cm_update cm_net cm_test_support nlohmann_json::nlohmann_json)
  target_compile_definitions(tools_release_test PRIVATE CM_CLIENT_RELEASE="$<TARGET_FILE:client-release>")
  add_dependencies(tools_release_test client-release)
endif()

if(TARGET client-release AND TARGET cindermark-update)
  # The same program with no built-in key, as an unconfigured build makes it.
  cm_update_executable(cindermark-update-sem-chave "")
  find_package(nlohmann_json 3 REQUIRED)
  # A rename the system refuses, for the tools run as root: preloaded, without sanitizers of its own.
  add_library(cm_rename_fault SHARED ${CMAKE_CURRENT_LIST_DIR}/tools/rename_fault.c)
  target_compile_options(cm_rename_fault PRIVATE -fno-sanitize=all)
  target_link_options(cm_rename_fault PRIVATE -fno-sanitize=all)
  target_link_libraries(cm_rename_fault PRIVATE ${CMAKE_DL_LIBS})
  cm_test(tools_nginx_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_nginx_test.cpp
    LIBS cm_tools_test_run cm_release cm_update cm_net cm_crypto nlohmann_json::nlohmann_json
    LABELS nginx TIMEOUT 300)
  target_compile_definitions(tools_nginx_test PRIVATE
    CM_CLIENT_RELEASE="$<TARGET_FILE:client-release>"
    CM_CINDERMARK_UPDATE="$<TARGET_FILE:cindermark-update>"
    CM_CINDERMARK_UPDATE_SEM_CHAVE="$<TARGET_FILE:cindermark-update-sem-chave>"
    CM_RENAME_FAULT="$<TARGET_FILE:cm_rename_fault>"
    CM_NGINX_SH="${PROJECT_SOURCE_DIR}/scripts/lib/nginx.sh")
  add_dependencies(tools_nginx_test client-release cindermark-update cindermark-update-sem-chave cm_rename_fault)
endif()

cm_test(headless_painel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_painel_test.cpp
  LIBS cm_headless)
