cm_test(net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp ${CMAKE_CURRENT_LIST_DIR}/net_url_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/net_curl_option_test.cpp ${CMAKE_CURRENT_LIST_DIR}/net_flow_test.cpp
  LIBS cm_net cm_curl cm_platform cm_test_support)

# The proxy is read from the environment once per process, so the proxy tests get a process of their own.
cm_test(net_proxy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_proxy_test.cpp
  LIBS cm_net cm_test_support)

# The test server itself, seen through the curl tool, which shows its bytes undecoded.
cm_test(test_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_server_test.cpp
  LIBS cm_test_support)
