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

# _qz_port_test(<name> SERVICE <key> COMMAND <command>... ENVIRONMENT <VAR=value>...
#               [PROPERTIES <property> <value>...])
# One test that owns the control port, run after the test named by
# `previous` in the caller, which it then sets to its own last test. With
# SERVICE it has a fresh service of its own: <name>.service-start and
# <name>.service-stop around it (fixture service.<key>, state in
# blackbox/<key>), which get its environment and ordering too. Every test
# here also requires `fixture` of the caller (the Wine session), if any.
function(_qz_port_test name)
  cmake_parse_arguments(arg "" "SERVICE" "COMMAND;ENVIRONMENT;PROPERTIES" ${ARGN})
  set(tests ${name})
  set(environment ${arg_ENVIRONMENT})
  set(first ${name})
  set(last ${name})
  if(arg_SERVICE)
    set(service_state ${CMAKE_BINARY_DIR}/blackbox/${arg_SERVICE})
    set(first ${name}.service-start)
    set(last ${name}.service-stop)
    add_test(NAME ${first} COMMAND ${QZ_SERVICE_CTL} start ${service_state})
    set(tests ${first} ${name} ${last})
    list(APPEND environment QZ_BLACKBOX_STATE=${service_state})
  endif()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  if(arg_SERVICE)
    add_test(NAME ${last} COMMAND ${QZ_SERVICE_CTL} stop ${service_state})
    set_tests_properties(${first} PROPERTIES FIXTURES_SETUP service.${arg_SERVICE})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED service.${arg_SERVICE})
    set_tests_properties(${last} PROPERTIES FIXTURES_CLEANUP service.${arg_SERVICE})
  endif()
  set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK qz_control_port TIMEOUT 900)
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
  set_property(TEST ${tests} PROPERTY ENVIRONMENT ${environment})
  set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED ${fixture})
  if(previous)
    set_tests_properties(${first} PROPERTIES DEPENDS ${previous})
  endif()
  set(previous ${last} PARENT_SCOPE)
endfunction()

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
  # A filter that selects nothing would pass without testing anything.
  set(suite_run FAIL_REGULAR_EXPRESSION "Running 0 tests")
  set(fixture ${arg_FIXTURE})
  set(previous "")

  foreach(suite IN LISTS arg_SERVICE_SUITES arg_SHIPPED_SUITES)
    set(environment ${arg_ENVIRONMENT})
    if(suite IN_LIST arg_SHIPPED_SUITES)
      list(APPEND environment ${arg_SHIPPED_ENVIRONMENT})
    endif()
    _qz_port_test(blackbox.${suite} SERVICE ${suite}
                  COMMAND ${arg_BINARY} --gtest_filter=${suite}.*
                  ENVIRONMENT ${environment} PROPERTIES ${suite_run})
  endforeach()

  foreach(suite IN LISTS arg_OWN_SUITES)
    _qz_port_test(blackbox.${suite} COMMAND ${arg_BINARY} --gtest_filter=${suite}.*
                  ENVIRONMENT ${arg_ENVIRONMENT} PROPERTIES ${suite_run})
  endforeach()

  if(arg_SOAK)
    _qz_port_test(soak SERVICE soak COMMAND ${arg_SOAK} ENVIRONMENT ${arg_ENVIRONMENT}
                  PROPERTIES TIMEOUT ${arg_SOAK_TIMEOUT})
  endif()

  # Tests that use the control port after the suites order themselves after this one.
  set(QZ_BLACKBOX_LAST_TEST ${previous} PARENT_SCOPE)

  add_test(NAME blackbox.suite-list
           COMMAND ${CMAKE_COMMAND} -DBINARY=${arg_BINARY}
                   "-DSUITES=${arg_SERVICE_SUITES};${arg_SHIPPED_SUITES};${arg_OWN_SUITES};${arg_SKIPPED_SUITES}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckSuiteList.cmake)
endfunction()
