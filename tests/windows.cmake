# The Windows suite, cross-built and run under Wine (the `windows` preset):
# the unit tests that need no POSIX shell, the tests of the Windows half of
# the platform layer (tests/platform/*_win32_test.cpp), and the message road
# through kiv.exe. GoogleTest is built from its Debian source package, which
# scripts/build-windows unpacks beside SQLite.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KIV_WINDOWS_DEPS}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB KIV_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/base/*_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/*/*_win32_test.cpp)
# The time tests run their probes through the POSIX support of the Linux
# suite (the local zone of a child); the clock's Windows half is tested by
# the program's road.
list(FILTER KIV_WINDOWS_TEST_SOURCES EXCLUDE REGEX "/base/time_test\\.cpp$")
add_executable(kiv_windows_tests ${CMAKE_CURRENT_LIST_DIR}/support/main_win32.cpp ${KIV_WINDOWS_TEST_SOURCES})
target_include_directories(kiv_windows_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kiv_windows_tests PRIVATE kivcore gmock nlohmann_json::nlohmann_json)
target_link_options(kiv_windows_tests PRIVATE -static)
target_compile_definitions(kiv_windows_tests PRIVATE KIV_BINARY="$<TARGET_FILE:kiv>")
add_dependencies(kiv_windows_tests kiv)
# One run of the whole program under Wine (the emulator of the toolchain
# file): each start of a program there costs far more than a test does.
add_test(NAME kiv_windows_tests COMMAND kiv_windows_tests)
# Wine turns a Windows file name into a Unix one through the character set of
# the Unix locale; under none (a fresh root, a CI container) that is ASCII, and
# a folder named "Zoë 中" cannot be made at all. C.UTF-8 is in every Debian.
set_tests_properties(kiv_windows_tests PROPERTIES TIMEOUT 900 ENVIRONMENT "LC_ALL=C.UTF-8")
