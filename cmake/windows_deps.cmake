# The libraries of the Windows build, from the folder KIV_WINDOWS_DEPS that
# scripts/build-windows fills from Debian's packages: nlohmann-json, CLI11 and
# {fmt} headers under include/, SQLite's amalgamation under sqlite/ (made from
# the source package of the version the Linux build links) and GoogleTest's
# sources under googletest/.
if(NOT KIV_WINDOWS_DEPS OR NOT EXISTS ${KIV_WINDOWS_DEPS}/sqlite/sqlite3.c)
  message(FATAL_ERROR "KIV_WINDOWS_DEPS names no dependency folder: build with scripts/build-windows")
endif()

add_library(kiv_windows_headers INTERFACE)
target_include_directories(kiv_windows_headers SYSTEM INTERFACE ${KIV_WINDOWS_DEPS}/include)
add_library(nlohmann_json::nlohmann_json ALIAS kiv_windows_headers)
add_library(CLI11::CLI11 ALIAS kiv_windows_headers)
add_library(fmt::fmt ALIAS kiv_windows_headers)

enable_language(C)
add_library(kiv_sqlite3 STATIC ${KIV_WINDOWS_DEPS}/sqlite/sqlite3.c)
target_include_directories(kiv_sqlite3 SYSTEM PUBLIC ${KIV_WINDOWS_DEPS}/sqlite)
# The library's own code is not this program's: its warnings are not ours
# to fix. Threads on, extension loading off, as the program uses it.
target_compile_options(kiv_sqlite3 PRIVATE -w)
target_compile_definitions(kiv_sqlite3 PUBLIC SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                           SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_ENABLE_COLUMN_METADATA)
