# The black-box suites as CTest tests.
#
# Each suite of the black-box program that needs a running service becomes
# three tests: blackbox.<Suite>.service-start (a fixture setup), blackbox.<Suite>
# (the suite, run with a gtest filter) and blackbox.<Suite>.service-stop (the
# fixture cleanup), so `ctest -R blackbox.<Suite>` runs one suite with its
# own fresh service. Suites that start services themselves run alone. All
# of them own the control port: they run one after another, never beside
# each other, and one suite's service is stopped before the next one starts.
#
# How the service is started and stopped (under qz-supervise on Linux, as a
# service of Wine's service control manager for the Windows build) is
# tests/blackbox/service-ctl.sh's business; ENVIRONMENT tells it, and the
# suites, which build is under test.

set(QZ_SERVICE_CTL ${PROJECT_SOURCE_DIR}/tests/blackbox/service-ctl.sh)

# qz_add_blackbox_suites(BINARY <program> SERVICE_SUITES <suite>... OWN_SUITES <suite>...
#                        SKIPPED_SUITES <suite>... [FIXTURE <fixture>] ENVIRONMENT <VAR=value>...
#                        [SHIPPED_SUITES <suite>... SHIPPED_ENVIRONMENT <VAR=value>...]
#                        [SOAK <command>... SOAK_TIMEOUT <seconds>])
# Sets QZ_BLACKBOX_LAST_TEST in the caller: the last test that uses the port.
# SKIPPED_SUITES are the program's suites that do not apply to this build;
# naming them lets blackbox.suite-list prove that no suite is forgotten.
# FIXTURE is one more fixture every test here requires (the Wine session).
# SHIPPED_SUITES run like SERVICE_SUITES, but against the service the build
# installs and packages: SHIPPED_ENVIRONMENT overrides ENVIRONMENT for them.
# SOAK is the soak driver's command line (tests/soak): it becomes the test
# "soak", with its own service like a suite (fixtures soak.service-start /
# -stop), run after the last suite.
function(qz_add_blackbox_suites)
  cmake_parse_arguments(arg "" "BINARY;FIXTURE;SOAK_TIMEOUT"
                        "SERVICE_SUITES;OWN_SUITES;SKIPPED_SUITES;ENVIRONMENT;SOAK;SHIPPED_SUITES;SHIPPED_ENVIRONMENT"
                        ${ARGN})
  set(state ${CMAKE_BINARY_DIR}/blackbox)
  set(common RESOURCE_LOCK qz_control_port TIMEOUT 900)
  # A filter that selects nothing would pass without testing anything.
  set(suite_run FAIL_REGULAR_EXPRESSION "Running 0 tests")
  set(previous "")

  foreach(suite IN LISTS arg_SERVICE_SUITES arg_SHIPPED_SUITES)
    set(name blackbox.${suite})
    set(environment ${arg_ENVIRONMENT})
    if(suite IN_LIST arg_SHIPPED_SUITES)
      list(APPEND environment ${arg_SHIPPED_ENVIRONMENT})
    endif()
    add_test(NAME ${name}.service-start COMMAND ${QZ_SERVICE_CTL} start ${state}/${suite})
    add_test(NAME ${name} COMMAND ${arg_BINARY} --gtest_filter=${suite}.*)
    add_test(NAME ${name}.service-stop COMMAND ${QZ_SERVICE_CTL} stop ${state}/${suite})
    set_tests_properties(${name}.service-start ${name} ${name}.service-stop PROPERTIES ${common})
    set_tests_properties(${name}.service-start PROPERTIES FIXTURES_SETUP service.${suite})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED service.${suite} ${suite_run})
    set_tests_properties(${name}.service-stop PROPERTIES FIXTURES_CLEANUP service.${suite})
    set_property(TEST ${name}.service-start ${name} ${name}.service-stop
                 PROPERTY ENVIRONMENT ${environment} QZ_BLACKBOX_STATE=${state}/${suite})
    set_property(TEST ${name}.service-start ${name} ${name}.service-stop APPEND
                 PROPERTY FIXTURES_REQUIRED ${arg_FIXTURE})
    if(previous)
      set_tests_properties(${name}.service-start PROPERTIES DEPENDS ${previous})
    endif()
    set(previous ${name}.service-stop)
  endforeach()

  foreach(suite IN LISTS arg_OWN_SUITES)
    set(name blackbox.${suite})
    add_test(NAME ${name} COMMAND ${arg_BINARY} --gtest_filter=${suite}.*)
    set_tests_properties(${name} PROPERTIES ${common} ${suite_run})
    set_property(TEST ${name} PROPERTY ENVIRONMENT ${arg_ENVIRONMENT})
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED ${arg_FIXTURE})
    if(previous)
      set_tests_properties(${name} PROPERTIES DEPENDS ${previous})
    endif()
    set(previous ${name})
  endforeach()

  if(arg_SOAK)
    add_test(NAME soak.service-start COMMAND ${QZ_SERVICE_CTL} start ${state}/soak)
    add_test(NAME soak COMMAND ${arg_SOAK})
    add_test(NAME soak.service-stop COMMAND ${QZ_SERVICE_CTL} stop ${state}/soak)
    set_tests_properties(soak.service-start soak soak.service-stop PROPERTIES ${common})
    set_tests_properties(soak PROPERTIES FIXTURES_REQUIRED service.soak TIMEOUT ${arg_SOAK_TIMEOUT})
    set_tests_properties(soak.service-start PROPERTIES FIXTURES_SETUP service.soak)
    set_tests_properties(soak.service-stop PROPERTIES FIXTURES_CLEANUP service.soak)
    set_property(TEST soak.service-start soak soak.service-stop
                 PROPERTY ENVIRONMENT ${arg_ENVIRONMENT} QZ_BLACKBOX_STATE=${state}/soak)
    set_property(TEST soak.service-start soak soak.service-stop APPEND
                 PROPERTY FIXTURES_REQUIRED ${arg_FIXTURE})
    if(previous)
      set_tests_properties(soak.service-start PROPERTIES DEPENDS ${previous})
    endif()
    set(previous soak.service-stop)
  endif()

  # Tests that use the control port after the suites order themselves after this one.
  set(QZ_BLACKBOX_LAST_TEST ${previous} PARENT_SCOPE)

  add_test(NAME blackbox.suite-list
           COMMAND ${CMAKE_COMMAND} -DBINARY=${arg_BINARY}
                   "-DSUITES=${arg_SERVICE_SUITES};${arg_SHIPPED_SUITES};${arg_OWN_SUITES};${arg_SKIPPED_SUITES}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckSuiteList.cmake)
endfunction()
