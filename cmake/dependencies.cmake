# Debian 12 packages only (scripts/install-deps.sh). Small libraries are linked
# statically; libcurl and libarchive are opened lazily at run time (support/http,
# support/archive) so that commands which never use them do not pay for loading them.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Threads REQUIRED)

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
