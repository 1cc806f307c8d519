# The launcher page in Debian's Chromium, driven by playwright-core through Node's test runner, and
# the format facts of the page's artwork, the icons and the click sound.
# The browser tests need the Node modules of the repository root: `npm ci` (with
# PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1) installs them from the lock file.

find_program(CM_NODE node)
if(NOT CM_NODE)
  message(WARNING "node not found: the page's tests are not registered")
  return()
endif()

add_test(NAME ui_assets
  COMMAND ${CM_NODE} --test tests/browser/assets.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(ui_assets PROPERTIES LABELS fast TIMEOUT 60)

add_test(NAME browser
  COMMAND ${CM_NODE} --test tests/browser/
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(browser PROPERTIES LABELS browser TIMEOUT 600 RUN_SERIAL TRUE
  ENVIRONMENT "CM_SCREENS_DIR=${CMAKE_BINARY_DIR}/artifacts/screens")
