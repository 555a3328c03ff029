// demo-child: the program a default build permits, a stand-in for a real
// one. Its one argument is a script that can only write to its standard
// error and output, wait and exit (demo_script.h lists the commands); any
// other argument is echoed back. Whatever a client sends, it can do
// nothing else, whoever the service runs it as.
#include "demo_script.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  return demo::run_program("demo-child", argc, argv, demo::demo_commands());
}
#else
int main(int argc, char** argv) {
  return demo::run_program("demo-child", argc, argv, demo::demo_commands());
}
#endif
