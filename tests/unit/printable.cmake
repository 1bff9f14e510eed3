# The printable table checked against ICU's general categories. ICU is only
# needed here, to test the table; vorn itself does not use it.
include(GoogleTest)
find_package(ICU COMPONENTS uc data)
if(ICU_FOUND)
  add_executable(printable_test ${CMAKE_CURRENT_LIST_DIR}/printable_test.cpp)
  target_link_libraries(printable_test PRIVATE vorn_cmdline ICU::uc ICU::data GTest::gtest_main)
  gtest_discover_tests(printable_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
else()
  # Without ICU the check cannot run; say so in the test report instead of
  # leaving it out silently.
  message(STATUS "ICU (uc, data) not found: printable_test will report as skipped")
  add_test(NAME PrintableTableAgreesWithIcu
           COMMAND sh -c "echo 'ICU development files not installed'; exit 77")
  set_tests_properties(PrintableTableAgreesWithIcu PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
