# The black-box suites as CTest tests.
#
# Each suite of the black-box program that needs a running service becomes
# three tests: blackbox.<Suite>.service-start (a fixture setup), blackbox.<Suite>
# (the suite, run with a gtest filter) and blackbox.<Suite>.service-stop (the
# fixture cleanup), so `ctest -R blackbox.<Suite>` runs one suite with its
# own fresh service. Suites that start services themselves are one test.
#
# Every such group of tests serves on the control port, 127.0.0.1:47890.
# Run by root, each group has a network namespace of its own
# (tests/port-group.sh: its own loopback, so its own port), and CTest runs
# the groups side by side; no group depends on another or on their order.
# Otherwise the groups take turns on the one port (a resource lock), and one
# group's service is stopped before the next one starts. QZ_PORT_GROUPS says
# which: ON, OFF, or AUTO (the default: ON where a network namespace can be
# made, which takes root).
#
# How the service is started and stopped (under qz-supervise on Linux, as a
# service of Wine's service control manager for the Windows build) is
# tests/blackbox/service-ctl.sh's business; ENVIRONMENT tells it, and the
# suites, which build is under test.

set(QZ_SERVICE_CTL ${PROJECT_SOURCE_DIR}/tests/blackbox/service-ctl.sh)
set(QZ_PORT_GROUP ${PROJECT_SOURCE_DIR}/tests/port-group.sh)

set(QZ_PORT_GROUPS AUTO CACHE STRING
    "Each group of tests on the control port in a network namespace of its own, side by side: ON, OFF or AUTO (ON where one can be made, as root)")
set_property(CACHE QZ_PORT_GROUPS PROPERTY STRINGS AUTO ON OFF)
if(QZ_PORT_GROUPS STREQUAL "AUTO")
  set(QZ_PORT_GROUPS_ON OFF)
  find_program(QZ_UNSHARE unshare)
  find_program(QZ_NSENTER nsenter)
  find_program(QZ_IP ip)
  if(QZ_UNSHARE AND QZ_NSENTER AND QZ_IP)
    execute_process(COMMAND ${QZ_UNSHARE} --net true RESULT_VARIABLE qz_unshared
                    OUTPUT_QUIET ERROR_QUIET)
    if(qz_unshared EQUAL 0)
      set(QZ_PORT_GROUPS_ON ON)
    endif()
  endif()
elseif(QZ_PORT_GROUPS)
  set(QZ_PORT_GROUPS_ON ON)
else()
  set(QZ_PORT_GROUPS_ON OFF)
endif()
if(QZ_PORT_GROUPS_ON)
  message(STATUS "Tests on the control port: side by side, each group in a network namespace of its own")
else()
  message(STATUS "Tests on the control port: one group at a time (no network namespaces without root)")
endif()

# qz_port_group_environment(<out> <key>): what a group's tests need besides
# the build's environment. The Windows build gives each group its own Wine
# prefix and log when groups run side by side (tests/port-group.sh).
function(qz_port_group_environment out key)
  set(environment "")
  if(QZ_PORT_GROUPS_ON AND QZ_WINEPREFIX)
    set(environment WINEPREFIX=${QZ_WINEPREFIX}-${key} QZ_WINE_LOG=${QZ_WINEPREFIX}-${key}.log)
  endif()
  set(${out} ${environment} PARENT_SCOPE)
endfunction()

# qz_port_test(<name> [SERVICE <key>] [GROUP <key>] COMMAND <command>...
#              ENVIRONMENT <VAR=value>... [PROPERTIES <property> <value>...])
# One test that serves on the control port. With SERVICE it has a fresh
# service of its own: <name>.service-start and <name>.service-stop around it
# (fixture service.<key>, state in blackbox/<key>), which get its
# environment too; without it, it is a group by itself (GROUP names its
# state, blackbox/<key>). In turns (no namespaces), it runs after the test
# named by `previous` in the caller, which it then sets to its own last
# test. Every test here also requires `fixture` of the caller (the Wine
# session), if any.
function(qz_port_test name)
  cmake_parse_arguments(arg "" "SERVICE;GROUP" "COMMAND;ENVIRONMENT;PROPERTIES" ${ARGN})
  set(key ${arg_SERVICE}${arg_GROUP})
  set(group_state ${CMAKE_BINARY_DIR}/blackbox/${key})
  qz_port_group_environment(group_environment ${key})
  set(environment ${arg_ENVIRONMENT} ${group_environment})
  set(tests ${name})
  set(first ${name})
  set(last ${name})
  if(QZ_PORT_GROUPS_ON)
    if(arg_SERVICE)
      set(start_command ${QZ_PORT_GROUP} open ${group_state} -- ${QZ_SERVICE_CTL} start ${group_state})
      set(command ${QZ_PORT_GROUP} run ${group_state} -- ${arg_COMMAND})
      set(stop_command ${QZ_PORT_GROUP} close ${group_state} -- ${QZ_SERVICE_CTL} stop ${group_state})
    else()
      set(command ${QZ_PORT_GROUP} once ${group_state} -- ${arg_COMMAND})
    endif()
  else()
    set(start_command ${QZ_SERVICE_CTL} start ${group_state})
    set(command ${arg_COMMAND})
    set(stop_command ${QZ_SERVICE_CTL} stop ${group_state})
  endif()
  if(arg_SERVICE)
    set(first ${name}.service-start)
    set(last ${name}.service-stop)
    add_test(NAME ${first} COMMAND ${start_command})
    set(tests ${first} ${name} ${last})
    list(APPEND environment QZ_BLACKBOX_STATE=${group_state})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(arg_SERVICE)
    add_test(NAME ${last} COMMAND ${stop_command})
    set_tests_properties(${first} PROPERTIES FIXTURES_SETUP service.${arg_SERVICE})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED service.${arg_SERVICE})
    set_tests_properties(${last} PROPERTIES FIXTURES_CLEANUP service.${arg_SERVICE})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT 900)
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
  set_property(TEST ${tests} PROPERTY ENVIRONMENT ${environment})
  set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED ${fixture})
  if(NOT QZ_PORT_GROUPS_ON)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK qz_control_port)
    if(previous)
      set_tests_properties(${first} PROPERTIES DEPENDS ${previous})
    endif()
    set(previous ${last} PARENT_SCOPE)
  endif()
endfunction()

# qz_add_blackbox_suites(BINARY <program> SERVICE_SUITES <suite>... OWN_SUITES <suite>...
#                        SKIPPED_SUITES <suite>... [FIXTURE <fixture>] ENVIRONMENT <VAR=value>...
#                        [SHIPPED_SUITES <suite>... SHIPPED_ENVIRONMENT <VAR=value>...]
#                        [SOAK <command>... SOAK_TIMEOUT <seconds>])
# Sets QZ_BLACKBOX_LAST_TEST in the caller: in turns, the last test that
# uses the port (empty when the groups run side by side).
# SKIPPED_SUITES are the program's suites that do not apply to this build;
# naming them lets blackbox.suite-list prove that no suite is forgotten.
# FIXTURE is one more fixture every test here requires (the Wine session).
# SHIPPED_SUITES run like SERVICE_SUITES, but against the service the build
# installs and packages: SHIPPED_ENVIRONMENT overrides ENVIRONMENT for them.
# SOAK is the soak driver's command line (tests/soak): it becomes the test
# "soak", with its own service like a suite (fixtures soak.service-start /
# -stop); in turns, it runs after the last suite.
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
    qz_port_test(blackbox.${suite} SERVICE ${suite}
                 COMMAND ${arg_BINARY} --gtest_filter=${suite}.*
                 ENVIRONMENT ${environment} PROPERTIES ${suite_run})
  endforeach()

  foreach(suite IN LISTS arg_OWN_SUITES)
    qz_port_test(blackbox.${suite} GROUP ${suite} COMMAND ${arg_BINARY} --gtest_filter=${suite}.*
                 ENVIRONMENT ${arg_ENVIRONMENT} PROPERTIES ${suite_run})
  endforeach()

  if(arg_SOAK)
    qz_port_test(soak SERVICE soak COMMAND ${arg_SOAK} ENVIRONMENT ${arg_ENVIRONMENT}
                 PROPERTIES TIMEOUT ${arg_SOAK_TIMEOUT})
  endif()

  # In turns, tests that use the control port after the suites order
  # themselves after this one.
  set(QZ_BLACKBOX_LAST_TEST ${previous} PARENT_SCOPE)

  add_test(NAME blackbox.suite-list
           COMMAND ${CMAKE_COMMAND} -DBINARY=${arg_BINARY}
                   "-DSUITES=${arg_SERVICE_SUITES};${arg_SHIPPED_SUITES};${arg_OWN_SUITES};${arg_SKIPPED_SUITES}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckSuiteList.cmake)
endfunction()
