// The dorv executable: hands the process's arguments to the library's entry point.
extern "C" [[noreturn]] void dorvmain(int argc, char** argv);

int main(int argc, char** argv) {
  dorvmain(argc, argv);
}
