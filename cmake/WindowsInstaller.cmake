# The Windows installer (MSI), built on Linux with wixl (package wixl) from
# packaging/windows/qz-helper-service.wxs, as part of the Windows build:
#
#   build/windows/qz-helper-service-<version>-x64.msi
#
# wixl cannot express the service's recovery actions, so msibuild (package
# msitools) adds them to the finished package: the MsiServiceConfigFailureActions
# table (restart after 5 s, 5 s, then 60 s; the count resets after a day)
# and the MsiConfigureServices action that applies it, between InstallServices
# (5800) and StartServices (5900), on Windows Vista and later.
find_program(QZ_WIXL wixl)
find_program(QZ_MSIBUILD msibuild)
if(NOT QZ_WIXL OR NOT QZ_MSIBUILD)
  message(FATAL_ERROR "wixl and msibuild not found (install wixl and msitools: scripts/setup-debian.sh)")
endif()

set(QZ_MSI ${CMAKE_BINARY_DIR}/qz-helper-service-${PROJECT_VERSION}-x64.msi)
set(QZ_MSI_SOURCES
    ${PROJECT_SOURCE_DIR}/packaging/windows/qz-helper-service.wxs
    ${PROJECT_SOURCE_DIR}/packaging/windows/MsiServiceConfigFailureActions.idt)
# Built under another name and renamed at the end, so a failed step never
# leaves a package that looks finished. wixl takes file sources relative to
# its working directory only (an absolute path is refused).
add_custom_command(
  OUTPUT ${QZ_MSI}
  COMMAND ${QZ_WIXL} -a x64 -D Version=${PROJECT_VERSION}
          -D ServiceExe=$<TARGET_FILE_NAME:qz-helper-service>
          -o ${QZ_MSI}.part ${PROJECT_SOURCE_DIR}/packaging/windows/qz-helper-service.wxs
  COMMAND ${QZ_MSIBUILD} ${QZ_MSI}.part
          -i ${PROJECT_SOURCE_DIR}/packaging/windows/MsiServiceConfigFailureActions.idt
          -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('MsiConfigureServices', 'VersionNT>=600', 5850)"
  COMMAND ${CMAKE_COMMAND} -E rename ${QZ_MSI}.part ${QZ_MSI}
  DEPENDS qz-helper-service ${QZ_MSI_SOURCES}
  WORKING_DIRECTORY $<TARGET_FILE_DIR:qz-helper-service>
  COMMENT "Building the Windows installer ${QZ_MSI}"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${QZ_MSI})
