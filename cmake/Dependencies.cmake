# Third-party code, the same way for the native and the cross build.
#
# Header-only asio and llhttp's C sources come from Debian packages under
# /usr. The cross compiler must never see the host's /usr/include, so the
# headers it needs are copied into the build tree and only that copy is put
# on the include path.

set(ASIO_INCLUDE_SOURCE /usr/include CACHE PATH "Directory holding asio.hpp and asio/")
set(LLHTTP_SOURCE_DIR /usr/share/llhttp CACHE PATH "Directory holding llhttp's C sources")
set(LLHTTP_INCLUDE_SOURCE /usr/share/include/llhttp CACHE PATH "Directory holding llhttp.h")

set(QZ_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
if(NOT EXISTS ${ASIO_INCLUDE_SOURCE}/asio.hpp)
  message(FATAL_ERROR "asio not found in ${ASIO_INCLUDE_SOURCE} (install libasio-dev)")
endif()
if(NOT EXISTS ${LLHTTP_SOURCE_DIR}/llhttp.c)
  message(FATAL_ERROR "llhttp sources not found in ${LLHTTP_SOURCE_DIR} (install node-llhttp)")
endif()
file(COPY ${ASIO_INCLUDE_SOURCE}/asio.hpp ${ASIO_INCLUDE_SOURCE}/asio
     DESTINATION ${QZ_THIRD_PARTY_INCLUDE})
file(COPY ${LLHTTP_INCLUDE_SOURCE}/llhttp.h DESTINATION ${QZ_THIRD_PARTY_INCLUDE})

find_package(Threads REQUIRED)

add_library(qz_llhttp STATIC
  ${LLHTTP_SOURCE_DIR}/llhttp.c ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c)
target_include_directories(qz_llhttp SYSTEM PUBLIC ${QZ_THIRD_PARTY_INCLUDE})
# Generated C: its warnings are not ours to fix. Its files each define the
# same internal names, so they are compiled one by one.
target_compile_options(qz_llhttp PRIVATE -w)
set_target_properties(qz_llhttp PROPERTIES UNITY_BUILD OFF)

add_library(qz_asio INTERFACE)
target_include_directories(qz_asio SYSTEM INTERFACE ${QZ_THIRD_PARTY_INCLUDE})
# ASIO_DISABLE_STD_ALIGNED_ALLOC: this asio chooses between aligned_alloc
# and operator new by a macro of the standard library's that is defined
# only once a standard header came first, so two files with their includes
# in another order allocate one way and free the other (AddressSanitizer:
# alloc-dealloc-mismatch in cancellation states). One way for all.
target_compile_definitions(qz_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                             ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # This asio looks for clang's coroutines in <experimental/coroutine>, which
  # libstdc++ lacks; clang 14 has the C++20 ones of <coroutine>, as GCC has.
  target_compile_definitions(qz_asio INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
target_link_libraries(qz_asio INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(qz_asio INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(qz_asio INTERFACE ws2_32 mswsock)
endif()

if(WIN32)
  # Debian ships no MinGW build of nghttp2: it is built from Debian's own
  # source package (scripts/build-nghttp2-mingw.sh), once per machine, and
  # installed under NGHTTP2_ROOT. A configure that finds none there builds it.
  set(NGHTTP2_ROOT ${PROJECT_SOURCE_DIR}/build/deps/nghttp2-mingw CACHE PATH
      "Install prefix of the MinGW build of nghttp2")
  if(NOT EXISTS ${NGHTTP2_ROOT}/include/nghttp2/nghttp2.h)
    message(STATUS "Building nghttp2 for MinGW into ${NGHTTP2_ROOT}")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-nghttp2-mingw.sh ${NGHTTP2_ROOT}
                    RESULT_VARIABLE QZ_NGHTTP2_BUILT)
    if(NOT QZ_NGHTTP2_BUILT EQUAL 0)
      message(FATAL_ERROR "scripts/build-nghttp2-mingw.sh failed; see its output above")
    endif()
  endif()
  add_library(qz_nghttp2 INTERFACE)
  target_include_directories(qz_nghttp2 SYSTEM INTERFACE ${NGHTTP2_ROOT}/include)
  target_link_libraries(qz_nghttp2 INTERFACE ${NGHTTP2_ROOT}/lib/libnghttp2.a)
  target_compile_definitions(qz_nghttp2 INTERFACE NGHTTP2_STATICLIB)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  add_library(qz_nghttp2 INTERFACE)
  target_link_libraries(qz_nghttp2 INTERFACE PkgConfig::NGHTTP2)
endif()

# What the platform layer links: the system libraries behind it.
add_library(qz_deps_platform INTERFACE)
target_link_libraries(qz_deps_platform INTERFACE qz_asio)
if(WIN32)
  target_link_libraries(qz_deps_platform INTERFACE bcrypt advapi32 iphlpapi)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(qz_deps_platform INTERFACE OpenSSL::Crypto)
endif()

# What the Control API links.
add_library(qz_deps_http INTERFACE)
target_link_libraries(qz_deps_http INTERFACE qz_asio qz_llhttp qz_nghttp2)
