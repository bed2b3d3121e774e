# Debian 12 packages only (scripts/install-deps.sh). Small libraries are linked
# statically; libcurl and libarchive are opened lazily at run time (support/http,
# support/archive) so that commands which never use them do not pay for loading them.
#
# A release build (KESTAL_RELEASE_DEPS set to the prefix scripts/release-deps.sh prints)
# links everything, libcurl and libarchive included, into one static executable that
# needs nothing on the machine but the kernel.
set(KESTAL_RELEASE_DEPS "" CACHE PATH "Static library prefix of a release build")
find_package(Threads REQUIRED)

if(KESTAL_RELEASE_DEPS)
  set(lib_hints HINTS ${KESTAL_RELEASE_DEPS}/lib NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
  foreach(lib curl ssl crypto archive z re2 yaml-cpp)
    string(TOUPPER "${lib}" var)
    string(REPLACE "-" "" var "${var}")
    find_library(${var}_STATIC lib${lib}.a ${lib_hints} REQUIRED)
  endforeach()
  find_path(JSON_INCLUDE nlohmann/json.hpp HINTS ${KESTAL_RELEASE_DEPS}/include REQUIRED)
  add_library(kestal_deps INTERFACE)
  target_include_directories(kestal_deps BEFORE INTERFACE ${KESTAL_RELEASE_DEPS}/include)
  target_include_directories(kestal_deps INTERFACE ${JSON_INCLUDE})
  target_link_libraries(kestal_deps INTERFACE
    ${CURL_STATIC} ${SSL_STATIC} ${ARCHIVE_STATIC} ${CRYPTO_STATIC} ${Z_STATIC}
    ${RE2_STATIC} ${YAMLCPP_STATIC} Threads::Threads)
  target_compile_definitions(kestal_deps INTERFACE CURL_DISABLE_TYPECHECK)
  set_source_files_properties(src/support/http.cpp src/support/archive.cpp
    PROPERTIES COMPILE_DEFINITIONS KESTAL_LINKED_NETWORK_LIBS)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)

find_library(RE2_STATIC libre2.a REQUIRED)
find_library(YAMLCPP_STATIC libyaml-cpp.a REQUIRED)
find_library(CRYPTO_STATIC libcrypto.a REQUIRED)
find_library(GMP_STATIC libgmp.a REQUIRED)
find_path(CURL_INCLUDE curl/curl.h REQUIRED)
find_path(ARCHIVE_INCLUDE archive.h REQUIRED)

add_library(kestal_deps INTERFACE)
target_include_directories(kestal_deps INTERFACE ${CURL_INCLUDE} ${ARCHIVE_INCLUDE})
target_link_libraries(kestal_deps INTERFACE
  nlohmann_json::nlohmann_json
  ${RE2_STATIC} ${YAMLCPP_STATIC} ${CRYPTO_STATIC} ${GMP_STATIC}
  Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(kestal_deps INTERFACE CURL_DISABLE_TYPECHECK)
