// gtest's output in binary mode: in text mode the C runtime writes "\r\n",
// and CTest's test discovery would read test names with a carriage return
// at their end (names that then select no test at all).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const int kStandardOutputBinary = _setmode(_fileno(stdout), _O_BINARY);

}  // namespace
