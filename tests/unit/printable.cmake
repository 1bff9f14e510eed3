# The printable table checked against ICU's general categories. ICU is only
# needed here, to test the table; vorn itself does not use it.
include(GoogleTest)
find_package(ICU COMPONENTS uc data)
if(ICU_FOUND)
  add_executable(printable_test ${CMAKE_CURRENT_LIST_DIR}/printable_test.cpp)
  target_link_libraries(printable_test PRIVATE vorn_cmdline ICU::uc ICU::data GTest::gtest_main)
  gtest_discover_tests(printable_test)
else()
  message(STATUS "ICU (uc, data) not found: skipping printable_test")
endif()
