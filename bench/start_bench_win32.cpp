// The main job against its floor on Windows: how long the service takes
// from a client's POST /start of PROGRAM to its reply (the child
// launched), against the least any launcher could do with the same file,
// hashing it with BCrypt in 64 KiB reads and then starting it with
// CreateProcessW. The two alternate, so that both see the same machine.
// Run by bench/start-windows.sh, under Wine, with a service that permits
// PROGRAM; prints figures and asserts nothing.
//
//   qz-start-bench-win32.exe PROGRAM ROUNDS
//
// Prints the medians: the service's start, the floor's, their ratio, and
// the number of starts that failed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <bcrypt.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "start_bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::wstring widen(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The floor: hash, then create the process; the child is waited for after
// the clock stops.
bool floor_once(BCRYPT_ALG_HANDLE algorithm, const std::wstring& program, HANDLE* child) {
  HANDLE file = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    CloseHandle(file);
    return false;
  }
  std::vector<unsigned char> buffer(64 * 1024);
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0) {
    BCryptHashData(hash, buffer.data(), got, 0);
  }
  unsigned char digest[32];
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  BCryptDestroyHash(hash);
  CloseHandle(file);
  // Its output goes nowhere: the service's child writes into a pipe.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nowhere;
  startup.hStdOutput = nowhere;
  startup.hStdError = nowhere;
  std::wstring command_line = L"\"" + program + L"\" \"\"";
  PROCESS_INFORMATION process{};
  const bool created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process) != 0;
  CloseHandle(nowhere);
  if (!created) return false;
  CloseHandle(process.hThread);
  *child = process.hProcess;
  return true;
}

// The reply to `request` on a connection of its own, empty when there was
// no connection.
std::string exchange(const std::string& request) {
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const BOOL one = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(socket);
    return {};
  }
  send(socket, request.data(), static_cast<int>(request.size()), 0);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const int got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  closesocket(socket);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qz-start-bench-win32 PROGRAM ROUNDS\n");
    return 2;
  }
  const std::string program = argv[1];
  const std::wstring wide_program = widen(program);
  const int rounds = std::atoi(argv[2]);
  WSADATA winsock{};
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return 1;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return 1;
  const std::string request = start_bench::start_request(program);
  std::vector<double> floors, service;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    HANDLE child = nullptr;
    Clock::time_point began = Clock::now();
    if (floor_once(algorithm, wide_program, &child)) {
      floors.push_back(ms(Clock::now() - began));
      WaitForSingleObject(child, 10000);
      CloseHandle(child);
    } else {
      ++failures;
    }
    began = Clock::now();
    if (exchange(request).rfind("HTTP/1.1 200", 0) == 0) {
      service.push_back(ms(Clock::now() - began));
    } else {
      ++failures;
    }
    // The service's child exits at once; it is gone before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  WSACleanup();
  const double floor_ms = start_bench::median(floors), service_ms = start_bench::median(service);
  std::printf("%.2f %.2f %.2f %d\n", service_ms, floor_ms, floor_ms > 0 ? service_ms / floor_ms : 0,
              failures);
  return 0;
}
