# `npm_package`: the npm platform package of the platform being built for,
# @kestal-network/cli-<os>-<cpu>, holding package.json and bin/kestal, packed with
# `npm pack` into ${KESTAL_NPM_PACKAGE_DIR}. Nothing is fetched: npm only packs.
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
set(KESTAL_NPM_PACKAGE_DIR ${CMAKE_BINARY_DIR}/npm-package)
set(KESTAL_NPM_PACKAGE_TGZ "")

if(KESTAL_NPM_OS STREQUAL "" OR KESTAL_NPM_CPU STREQUAL "")
  message(STATUS
    "npm package: no platform package for ${CMAKE_SYSTEM_NAME}/${CMAKE_SYSTEM_PROCESSOR}")
elseif(NOT KESTAL_NPM)
  message(STATUS "npm package: npm not found, `make package` is unavailable")
else()
  set(KESTAL_NPM_PACKAGE_NAME "@kestal-network/cli-${KESTAL_NPM_OS}-${KESTAL_NPM_CPU}")
  set(stage ${KESTAL_NPM_PACKAGE_DIR}/stage)
  # npm names a scoped package's archive <scope>-<name>-<version>.tgz.
  set(KESTAL_NPM_PACKAGE_TGZ ${KESTAL_NPM_PACKAGE_DIR}/kestal-network-cli-${KESTAL_NPM_OS})
  string(APPEND KESTAL_NPM_PACKAGE_TGZ "-${KESTAL_NPM_CPU}-${KESTAL_VERSION}.tgz")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/npm-package.json.in ${stage}/package.json @ONLY)
  if(CMAKE_STRIP)
    set(strip_cmd ${CMAKE_STRIP} --strip-debug ${stage}/bin/kestal)
  else()
    set(strip_cmd ${CMAKE_COMMAND} -E true)
  endif()
  add_custom_command(
    OUTPUT ${KESTAL_NPM_PACKAGE_TGZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/bin
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestal> ${stage}/bin/kestal
    COMMAND ${strip_cmd}
    # A private npm cache keeps the user's ~/.npm out of the build; npm checks nothing online.
    COMMAND ${CMAKE_COMMAND} -E env npm_config_cache=${KESTAL_NPM_PACKAGE_DIR}/npm-cache
            npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
            ${KESTAL_NPM} pack --silent --pack-destination ${KESTAL_NPM_PACKAGE_DIR}
    WORKING_DIRECTORY ${stage}
    DEPENDS kestal ${stage}/package.json
    COMMENT "Packing ${KESTAL_NPM_PACKAGE_NAME}@${KESTAL_VERSION}"
    VERBATIM)
  add_custom_target(npm_package DEPENDS ${KESTAL_NPM_PACKAGE_TGZ})
endif()
