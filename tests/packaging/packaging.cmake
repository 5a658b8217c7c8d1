# The Debian package installs and removes cleanly (root; builds the package).
add_test(NAME package_dpkg
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_dpkg_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package_dpkg PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77
  ENVIRONMENT "VELTRA_EXPECTED_VERSION=${PROJECT_VERSION}" RUN_SERIAL TRUE)
