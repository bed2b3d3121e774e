# The npm packages (scripts/pack-npm.js packs them; nothing is fetched, npm only packs):
# - `npm_package`: @kestal-network/cli and the platform package of the platform being built
#   for, holding this build's kestal, in ${KESTAL_NPM_PACKAGE_DIR};
# - `npm_release`: the same for every portable executable under ${CMAKE_BINARY_DIR}/release
#   (scripts/release-binaries.sh writes them), packed into that folder.
set(KESTAL_NPM_OS "")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KESTAL_NPM_OS linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(KESTAL_NPM_OS darwin)
elseif(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  set(KESTAL_NPM_OS freebsd)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(KESTAL_NPM_OS win32)
endif()
set(KESTAL_NPM_CPU "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(KESTAL_NPM_CPU x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(KESTAL_NPM_CPU arm64)
endif()

find_program(KESTAL_NPM npm)
find_program(KESTAL_NODE node)
set(KESTAL_NPM_PACKAGE_DIR ${CMAKE_BINARY_DIR}/npm-package)
set(KESTAL_NPM_PACKAGE_TGZ "")
set(pack_npm ${CMAKE_SOURCE_DIR}/scripts/pack-npm.js)
file(GLOB npm_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/npm/cli/*.js*
     ${CMAKE_SOURCE_DIR}/npm/cli/lib/*.js ${CMAKE_SOURCE_DIR}/npm/cli/bin/*)

if(NOT KESTAL_NPM OR NOT KESTAL_NODE)
  message(STATUS "npm packages: npm or node not found, `make package` and `make release` are unavailable")
else()
  add_custom_target(npm_release
    COMMAND ${KESTAL_NODE} ${pack_npm} ${CMAKE_BINARY_DIR}/release ${KESTAL_VERSION}
            --from ${CMAKE_BINARY_DIR}/release
    COMMENT "Packing the npm packages of ${KESTAL_VERSION} into ${CMAKE_BINARY_DIR}/release"
    VERBATIM)
  if(KESTAL_NPM_OS STREQUAL "" OR KESTAL_NPM_CPU STREQUAL "")
    message(STATUS
      "npm package: no platform package for ${CMAKE_SYSTEM_NAME}/${CMAKE_SYSTEM_PROCESSOR}")
  else()
    set(platform ${KESTAL_NPM_OS}-${KESTAL_NPM_CPU})
    set(stripped ${KESTAL_NPM_PACKAGE_DIR}/kestal-stripped)
    # npm names a scoped package's archive <scope>-<name>-<version>.tgz.
    set(KESTAL_NPM_PACKAGE_TGZ
        ${KESTAL_NPM_PACKAGE_DIR}/kestal-network-cli-${platform}-${KESTAL_VERSION}.tgz)
    set(KESTAL_NPM_CLI_TGZ ${KESTAL_NPM_PACKAGE_DIR}/kestal-network-cli-${KESTAL_VERSION}.tgz)
    if(CMAKE_STRIP)
      set(strip_cmd ${CMAKE_STRIP} --strip-debug ${stripped})
    else()
      set(strip_cmd ${CMAKE_COMMAND} -E true)
    endif()
    add_custom_command(
      OUTPUT ${KESTAL_NPM_PACKAGE_TGZ} ${KESTAL_NPM_CLI_TGZ}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTAL_NPM_PACKAGE_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestal> ${stripped}
      COMMAND ${strip_cmd}
      COMMAND ${KESTAL_NODE} ${pack_npm} ${KESTAL_NPM_PACKAGE_DIR} ${KESTAL_VERSION}
              ${platform}=${stripped}
      DEPENDS kestal ${pack_npm} ${npm_sources}
      COMMENT "Packing @kestal-network/cli and its ${platform} package at ${KESTAL_VERSION}"
      VERBATIM)
    add_custom_target(npm_package DEPENDS ${KESTAL_NPM_PACKAGE_TGZ})
  endif()
endif()
